#include "platform/ui/message_box.h"

#include <atomic>
#include <cstdio>

namespace zeta::ui {

namespace {

// Without a desktop the message still reaches a person who watches the terminal or
// a log; the call returns at once so that nothing waits for an answer nobody gives.
class StandardErrorMessageBox final : public IMessageBox {
public:
    MessageBoxResult show(const MessageBoxRequest& request) noexcept override {
        std::fprintf(stderr, "[%s] %s\n", request.title.c_str(), request.text.c_str());
        std::fflush(stderr);
        return first_button(request.buttons);
    }
};

StandardErrorMessageBox g_default;
std::atomic<IMessageBox*> g_installed{nullptr};

}  // namespace

MessageBoxResult first_button(MessageBoxButtons buttons) noexcept {
    switch (buttons) {
        case MessageBoxButtons::Ok:
        case MessageBoxButtons::OkCancel:
            return MessageBoxResult::Ok;
        case MessageBoxButtons::YesNo:
        case MessageBoxButtons::YesNoCancel:
            return MessageBoxResult::Yes;
        case MessageBoxButtons::RetryCancel:
            return MessageBoxResult::Retry;
        case MessageBoxButtons::AbortRetryIgnore:
            return MessageBoxResult::Abort;
    }
    return MessageBoxResult::Ok;
}

IMessageBox* set_message_box(IMessageBox* implementation) noexcept { return g_installed.exchange(implementation); }

IMessageBox& message_box() noexcept {
    IMessageBox* p = g_installed.load();
    return p ? *p : g_default;
}

MessageBoxResult show_message_box(std::string_view text, std::string_view title, MessageBoxButtons buttons,
                                  MessageBoxIcon icon) noexcept {
    try {
        MessageBoxRequest request{std::string(text), std::string(title), buttons, icon};
        return message_box().show(request);
    } catch (...) {
        // Only the copies of the texts can fail; the box is then not shown.
        return first_button(buttons);
    }
}

MessageBoxResult show_message_box(const MessageBoxRequest& request) noexcept { return message_box().show(request); }

MessageBoxResult CapturingMessageBox::show(const MessageBoxRequest& request) noexcept {
    std::lock_guard lock(mutex_);
    try {
        shown_.push_back(request);
    } catch (...) {
        // No memory to keep the request: it is answered all the same.
    }
    return fixed_answer_ ? answer_ : first_button(request.buttons);
}

void CapturingMessageBox::answer_with(MessageBoxResult result) {
    std::lock_guard lock(mutex_);
    fixed_answer_ = true;
    answer_ = result;
}

std::vector<MessageBoxRequest> CapturingMessageBox::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::size_t CapturingMessageBox::count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
}

void CapturingMessageBox::clear() {
    std::lock_guard lock(mutex_);
    shown_.clear();
}

}  // namespace zeta::ui
