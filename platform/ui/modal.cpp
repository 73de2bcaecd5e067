/*
 * Hands a presenter to the installed runner, or to a default that returns at once, and sees to it
 * that the form comes back closed.
 */
#include "platform/ui/modal.h"

#include <atomic>

namespace zeta::ui {

namespace {

class NobodyAnswers final : public IModalRunner {
public:
    void run(Presenter&) noexcept override {}
};

NobodyAnswers g_default;
std::atomic<IModalRunner*> g_installed{nullptr};

}  // namespace

IModalRunner* set_modal_runner(IModalRunner* implementation) noexcept { return g_installed.exchange(implementation); }

IModalRunner& modal_runner() noexcept {
    IModalRunner* p = g_installed.load();
    return p ? *p : g_default;
}

DialogResult run_modal(Presenter& form) noexcept {
    // A form shown a second time still carries its last result, which would make it count as
    // closed already.
    form.reopen();
    modal_runner().run(form);
    if (!form.closed()) {
        try {
            if (Button* cancel = form.cancel_button()) form.press(cancel->name);
        } catch (...) {
            // A cancel action that fails still leaves the form cancelled.
        }
        // A result the cancel action set itself is kept.
        if (!form.closed()) form.close(DialogResult::Cancel);
    }
    return form.result();
}

}  // namespace zeta::ui
