// The command line as the host add-in: it embeds the toolbar control ZetaControl in a
// workbook or document through the host utilities (once; a file that holds one gets it
// back, loaded from its saved settings and reconnected), hands it the host application
// and calls its toolbar commands. The control's dialogs are answered by a scripted
// user; what it shows in a message box becomes the command's error.
#pragma once

#include <memory>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "apps/zeta/cli.h"
#include "platform/ui/scripted_ui.h"
#include "toolbar/zeta_control.h"

namespace zeta::cli {

class AddIn {
public:
    /// Enters the control, the host utilities and the state manager as local classes.
    AddIn();
    ~AddIn();
    AddIn(const AddIn&) = delete;
    AddIn& operator=(const AddIn&) = delete;

    /// The control in file (a workbook when sheet, else a document) of app, embedded
    /// when the file holds none; it is handed app as its host application.
    toolbar::IToolbarSupport* embed(automation::IDispatch* app, automation::IDispatch* file, bool sheet);
    toolbar::CZetaControl* control() const { return impl_; }
    /// The file held a control with Get Data settings (its dialogs open with them).
    bool loaded_settings() const { return loaded_settings_; }

    /// Connects the control: to the instrument of -a/--simulate through the connect
    /// dialog, or, without them, to the instrument its file saved (a usage error when
    /// there is none that answers).
    void connect(Context& ctx);

    /// The message boxes shown since the last call, as one error (nothing when none).
    void throw_messages(int exit_code);

    ui::ScriptedUi user;

private:
    struct Classes;
    std::unique_ptr<Classes> classes_;
    ui::ScopedUi installed_{user};
    automation::ComPtr<toolbar::IToolbarSupport> control_;
    toolbar::CZetaControl* impl_ = nullptr;
    bool loaded_settings_ = false;
    automation::ComPtr<automation::IDispatch> app_;
};

/// The state commands kept in a workbook or document (capture, list, restore, rename,
/// remove, export, import), added to the "state" command.
void add_managed_state_commands(CLI::App& state_cmd, Context& ctx);

}  // namespace zeta::cli
