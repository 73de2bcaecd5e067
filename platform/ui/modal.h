// The modal runner: shows a presenter (presenter.h) as a modal dialog and returns
// when one of its actions closed it. The desktop app installs a runner that draws the
// form; tests and the command line install the scripted one (scripted_ui.h). Without
// any, nobody can answer: the form is cancelled at once, as if the user had pressed
// its cancel button.
#pragma once

#include "platform/ui/presenter.h"

namespace zeta::ui {

/// Shows forms modally. run returns once the presenter is closed or the user gave
/// up on it (the window closed); it must not throw.
class IModalRunner {
public:
    virtual ~IModalRunner() = default;
    virtual void run(Presenter& form) noexcept = 0;
};

/// Installs the process-wide runner; null restores the default. The caller keeps
/// ownership. Returns the one installed before (null for the default).
IModalRunner* set_modal_runner(IModalRunner* implementation) noexcept;
IModalRunner& modal_runner() noexcept;

/// Shows form modally through the runner in force and returns how it was closed. A
/// form the runner leaves open is cancelled the way a user cancels it: its cancel
/// button is pressed, and it is closed with Cancel if that did not close it.
DialogResult run_modal(Presenter& form) noexcept;

}  // namespace zeta::ui
