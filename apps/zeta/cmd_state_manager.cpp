// `zeta state capture|list|restore|rename|remove|export|import --in BOOK`: the captured
// instrument states kept in a workbook or document, managed as the toolbar's
// Capture/Restore Settings dialog manages them. The toolbar control embedded in the
// file runs that dialog (DoSetup); its buttons are pressed for the user, and the file
// is saved with the control's new list.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "apps/zeta/addin.h"
#include "apps/zeta/cli.h"
#include "apps/zeta/commands.h"
#include "platform/automation/module.h"
#include "state_manager/instrument_state.h"
#include "toolbar/control_dialogs.h"
#include "toolbar/host_calls.h"

namespace zeta::cli {

namespace {

namespace fs = std::filesystem;
using automation::ComPtr;
using automation::IDispatch;

// One shape serves all seven subcommands: each binds only the options it takes, so the other
// strings stay empty.
struct ManagedArgs {
    std::string book;
    std::string name;
    std::string new_name;
    std::string description;
    std::string file;
};

// Folds A to Z only. Any other byte, such as those of an accented letter in UTF-8, passes
// unchanged, so names that differ in the case of such a letter stay different.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

/// The entry named name in the dialog's list, selected; a usage error when none is.
void select_state(state::CInstrumentState& states, const std::string& name) {
    // The first match wins, and case is ignored: "setup a" selects a row named "Setup A". A row
    // without cells is skipped before its first cell is read.
    for (std::size_t i = 0; i < states.stateListView.rows.size(); ++i)
        if (!states.stateListView.rows[i].cells.empty() &&
            lower(states.stateListView.rows[i].cells[0]) == lower(name)) {
            states.stateListView.selected = i;
            return;
        }
    // This is thrown while the dialog is up; managed() catches it there and raises it again once
    // DoSetup has returned.
    throw CliError(kExitUsage, "no state named '" + name + "' in the file");
}

// Instrument makes managed() connect the add-in to the analyzer before the dialog runs; Nothing
// leaves it unconnected, so those commands work on the file alone.
enum class Needs { Instrument, Nothing };

/// Opens the file with its control, runs the Capture/Restore dialog with step done in
/// it, and saves the file when save.
void managed(Context& ctx, const ManagedArgs& args, Needs needs, bool save,
             const std::function<void(AddIn&, state::CInstrumentState&)>& step) {
    // Lowercased first, so that "Book.XLSM" is taken as a workbook too. The result also picks the
    // host application, its collection and the way the control is embedded.
    const std::string ext = lower(fs::path(args.book).extension().string());
    const bool sheet = ext == ".xlsx" || ext == ".xlsm";
    if (!sheet && ext != ".docx") throw CliError(kExitUsage, "--in: '" + args.book + "' is no workbook or document");
    const bool exists = fs::exists(args.book);
    // A missing file is accepted when the command saves, because capture and import may start a
    // new one. Rename and remove get past this test as well, but a name that is not in the new
    // file's list makes select_state throw, and nothing is written.
    if (!exists && !save) throw CliError(kExitUsage, "--in: '" + args.book + "' does not exist");

    ctx.unconnected_ez();  // the modules are registered on first use
    AddIn addin;
    automation::HRESULT hr = automation::S_OK;
    auto app = automation::create<IDispatch>(
        std::string_view(sheet ? "ZetaOffice.SpreadsheetApplication" : "ZetaOffice.DocumentApplication"), &hr);
    if (!app) throw CliError(kExitFailure, "cannot start the office host: " + automation::hresult_message(hr));
    // Ends the office host on every way out of managed(), including the throws below. It is
    // declared after app and before file, so the file reference is released first, then Quit is
    // called, then app itself goes. Errors are swallowed because an exception leaving a destructor
    // would terminate the program.
    struct Quit {
        IDispatch* app;
        ~Quit() {
            try {
                toolbar::call(app, u"Quit");
            } catch (...) {
            }
        }
    } quit{app.get()};
    ComPtr<IDispatch> file;
    try {
        auto list = toolbar::object(app.get(), sheet ? u"Workbooks" : u"Documents");
        file = exists ? toolbar::object(list.get(), u"Open", {toolbar::text(args.book)}) : toolbar::object(list.get(), u"Add");
    } catch (const automation::HResultError& e) {
        throw CliError(kExitFailure, "cannot open " + args.book + ": " + e.what());
    }
    toolbar::IToolbarSupport* control = addin.embed(app.get(), file.get(), sheet);
    // Connecting comes after the control is embedded and before DoSetup, so that the dialog's step
    // finds the analyzer already connected.
    if (needs == Needs::Instrument) addin.connect(ctx);

    bool done = false;
    std::string failure;
    // The script for the dialog is laid down before DoSetup is called, since that call runs the
    // dialog to its end. The step goes first and closeButton second, so the step works on a form
    // that is still open.
    addin.user.expect_form("FrmSetup", {ui::custom("manage the states",
                                                   [&](ui::Presenter& p) {
                                                       auto& form = static_cast<toolbar::FrmSetup&>(p);
                                                       auto* states = dynamic_cast<state::CInstrumentState*>(
                                                           form.InstrumentState1.get());
                                                       // With no state control of the expected type the
                                                       // step is not run and done stays false, which the
                                                       // checks after DoSetup turn into an error.
                                                       if (!states) return false;
                                                       try {
                                                           step(addin, *states);
                                                           done = true;
                                                       } catch (const CliError& e) {
                                                           // Only the text is carried out of the dialog, so
                                                           // that the exception does not unwind through the
                                                           // control's DoSetup, which reports by HRESULT. It is
                                                           // raised again below as a usage error.
                                                           failure = e.what();
                                                       }
                                                       return true;
                                                   }),
                                        ui::press("closeButton")});
    if (automation::failed(control->DoSetup())) throw CliError(kExitFailure, "state management failed");
    // Tested before done: a step that threw leaves done false too, and an unknown state name would
    // otherwise be reported as a dialog that did not open.
    if (!failure.empty()) throw CliError(kExitUsage, failure);
    addin.throw_messages(kExitFailure);
    if (!done) throw CliError(kExitFailure, "the Capture/Restore Settings dialog did not open");
    // Reached only when all the checks above have passed, so after a failed step this function
    // does not write the file.
    if (save) {
        try {
            // SaveAs with the path serves both cases: a file made by Add has not been given
            // args.book until now, and an opened one is written back to where it came from.
            toolbar::call(file.get(), u"SaveAs", {toolbar::text(args.book)});
        } catch (const automation::HResultError& e) {
            throw CliError(kExitFailure, "cannot save " + args.book + ": " + e.what());
        }
    }
}

}  // namespace

// The callbacks run during parsing, after this function has returned. They keep ctx by reference,
// so it must outlive the parse.
void add_managed_state_commands(CLI::App& state_cmd, Context& ctx) {
    auto add = [&](const char* name, const char* help) {
        // Shared ownership keeps the strings alive: the parser writes into them later, and each
        // callback holds its own copy of the pointer.
        auto args = std::make_shared<ManagedArgs>();
        CLI::App* cmd = state_cmd.add_subcommand(name, help);
        cmd->add_option("--in", args->book, "The workbook or document that keeps the states")
            ->required()
            ->option_text("BOOK.xlsx|DOC.docx");
        return std::make_pair(cmd, args);
    };

    auto [capture, capture_args] = add("capture", "Capture the analyzer's state into the file under NAME");
    capture->add_option("NAME", capture_args->name, "The new state's name")->required();
    capture->add_option("--description", capture_args->description, "Its description")->option_text("TEXT");
    capture->callback([&ctx, a = capture_args] {
        managed(ctx, *a, Needs::Instrument, true, [a](AddIn& addin, state::CInstrumentState& states) {
            // The answers for the name form are queued before the button is pressed, because the
            // press is what brings the form up. Without --description the description is set to an
            // empty text.
            addin.user.expect_form("frmEditName", {ui::set_text("nameTextBox", a->name),
                                                   ui::set_text("descriptionText", a->description), ui::press("OK")});
            states.press("cmdCapture");
        });
    });

    auto [list, list_args] = add("list", "The states the file keeps: name and description, one a line");
    list->callback([&ctx, a = list_args] {
        managed(ctx, *a, Needs::Nothing, false, [&ctx](AddIn&, state::CInstrumentState& states) {
            for (const auto& row : states.stateListView.rows) {
                // A row without cells still gives an empty line. The tab is written only before a
                // description that is not empty, so a state without one prints as its bare name.
                ctx.out() << (row.cells.empty() ? "" : row.cells[0]);
                if (row.cells.size() > 1 && !row.cells[1].empty()) ctx.out() << "\t" << row.cells[1];
                ctx.out() << "\n";
            }
        });
    });

    auto [restore, restore_args] = add("restore", "Send the state NAME of the file to the analyzer");
    restore->add_option("NAME", restore_args->name, "The state's name")->required();
    restore->callback([&ctx, a = restore_args] {
        managed(ctx, *a, Needs::Instrument, false, [a](AddIn&, state::CInstrumentState& states) {
            // The button carries no name, so the row has to be selected first; an unknown name
            // throws here and nothing is sent.
            select_state(states, a->name);
            states.press("cmdRestore");
        });
    });

    auto [rename, rename_args] = add("rename", "Give the state OLD the name NEW");
    rename->add_option("OLD", rename_args->name, "The state's name")->required();
    rename->add_option("NEW", rename_args->new_name, "Its new name")->required();
    rename->callback([&ctx, a = rename_args] {
        managed(ctx, *a, Needs::Nothing, true, [a](AddIn& addin, state::CInstrumentState& states) {
            // Selecting before the form is expected means that an unknown OLD leaves no answers
            // queued for a form that would not open.
            select_state(states, a->name);
            addin.user.expect_form("frmEditName", {ui::set_text("nameTextBox", a->new_name), ui::press("OK")});
            states.press("cmdEditName");
        });
    });

    auto [remove, remove_args] = add("remove", "Remove the state NAME from the file");
    remove->add_option("NAME", remove_args->name, "The state's name")->required();
    remove->callback([&ctx, a = remove_args] {
        managed(ctx, *a, Needs::Nothing, true, [a](AddIn&, state::CInstrumentState& states) {
            // If the name is not found this throws before the press, and the list is left as it
            // was.
            select_state(states, a->name);
            states.press("cmdRemove");
        });
    });

    auto [exported, export_args] = add("export", "Write the state NAME to a state file (.sta)");
    exported->add_option("NAME", export_args->name, "The state's name")->required();
    exported->add_option("-o,--output", export_args->file, "The state file")->required()->option_text("FILE.sta");
    exported->callback([&ctx, a = export_args] {
        managed(ctx, *a, Needs::Nothing, false, [a](AddIn& addin, state::CInstrumentState& states) {
            select_state(states, a->name);
            // The answer to the file dialog is queued before the press and made absolute, so that
            // it names the same file whatever directory the dialog starts from.
            addin.user.answer_file(fs::absolute(a->file).string());
            states.press("cmdExport");
        });
    });

    auto [imported, import_args] = add("import", "Add the state of a state file (.sta) to the file");
    imported->add_option("FILE", import_args->file, "The state file")->required();
    imported->callback([&ctx, a = import_args] {
        // Checked ahead of managed(), so a mistyped path fails before the office host is started
        // or the analyzer connected.
        if (!fs::exists(a->file)) throw CliError(kExitUsage, "FILE: '" + a->file + "' does not exist");
        // Unlike export, import connects the analyzer, and it saves the file because the list has
        // grown.
        managed(ctx, *a, Needs::Instrument, true, [a](AddIn& addin, state::CInstrumentState& states) {
            addin.user.answer_file(fs::absolute(a->file).string());
            states.press("cmdImport");
        });
    });
}

}  // namespace zeta::cli
