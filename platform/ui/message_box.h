// Message boxes: the one way components show a modal message to the user. A
// component calls show_message_box; what the user sees depends on the implementation
// installed for the process (the desktop app installs one that draws a dialog). The
// default implementation writes the message to standard error and answers with the
// first button, so libraries and command-line tools never block on a missing display.
// Tests install a CapturingMessageBox to see what was shown and to choose the answer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::ui {

enum class MessageBoxButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class MessageBoxIcon { None, Critical, Question, Exclamation, Information };
enum class MessageBoxResult { Ok, Cancel, Yes, No, Retry, Abort, Ignore };

/// One message box as asked for. Texts are UTF-8.
struct MessageBoxRequest {
    std::string text;
    std::string title;
    MessageBoxButtons buttons = MessageBoxButtons::Ok;
    MessageBoxIcon icon = MessageBoxIcon::None;
    /// Stays above every other window (a box with no owner window that must not be
    /// lost behind the host application).
    bool topmost = false;
};

/// Shows message boxes. show blocks until the user answers and returns the button
/// pressed; it must not throw.
class IMessageBox {
public:
    virtual ~IMessageBox() = default;
    virtual MessageBoxResult show(const MessageBoxRequest& request) noexcept = 0;
};

/// The answer of a box's first button (Ok, Ok, Yes, Yes, Retry, Abort).
MessageBoxResult first_button(MessageBoxButtons buttons) noexcept;

/// Installs the process-wide implementation; null restores the default. The caller
/// keeps ownership and keeps it alive while installed. Returns the one installed
/// before (null for the default).
IMessageBox* set_message_box(IMessageBox* implementation) noexcept;
/// The implementation in force (the default one when none is installed).
IMessageBox& message_box() noexcept;

/// Shows a message box through the implementation in force.
MessageBoxResult show_message_box(std::string_view text, std::string_view title,
                                  MessageBoxButtons buttons = MessageBoxButtons::Ok,
                                  MessageBoxIcon icon = MessageBoxIcon::None) noexcept;
/// Shows a message box as described by request.
MessageBoxResult show_message_box(const MessageBoxRequest& request) noexcept;

/// Records every box it is asked to show and answers with a fixed result (the first
/// button's when none is set). Thread-safe.
class CapturingMessageBox final : public IMessageBox {
public:
    MessageBoxResult show(const MessageBoxRequest& request) noexcept override;

    /// Answer every later box with result.
    void answer_with(MessageBoxResult result);
    std::vector<MessageBoxRequest> shown() const;
    std::size_t count() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<MessageBoxRequest> shown_;
    bool fixed_answer_ = false;
    MessageBoxResult answer_ = MessageBoxResult::Ok;
};

/// Installs an implementation for the lifetime of this object, then puts the one
/// before back.
class ScopedMessageBox {
public:
    explicit ScopedMessageBox(IMessageBox& implementation) noexcept : previous_(set_message_box(&implementation)) {}
    ~ScopedMessageBox() { set_message_box(previous_); }
    ScopedMessageBox(const ScopedMessageBox&) = delete;
    ScopedMessageBox& operator=(const ScopedMessageBox&) = delete;

private:
    IMessageBox* previous_;
};

}  // namespace zeta::ui
