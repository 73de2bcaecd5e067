// InstrumentState: the state manager control. It shows the states of one StateInfo in
// a two-column list (name, description) and captures, restores, renames, removes,
// exports and imports them. All instrument traffic goes through the StateInfo's
// SetupInterface, all file traffic through the host utilities ("hostutil.VCUtilities")
// and, for older-product files, through the setup interface.
//
// The control is a presenter (platform/ui/presenter.h): the view draws its list and
// buttons and forwards clicks to press(); what the control asks of the user goes
// through the message box, file dialog, modal runner and busy cursor in force.
//
// Invariants: the entry at list position i shows the item at position i of Items; the
// buttons Restore, Edit Name..., Remove and Export... are enabled exactly when the list
// has entries. At most one entry carries the current-state marker (the icon
// kCurrentStateIcon): the one last captured or restored here.
#pragma once

#include <optional>
#include <string>

#include "platform/automation/object.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/presenter.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

inline constexpr std::string_view kCurrentStateIcon = "CurrentScopeSetup";
inline constexpr std::string_view kStateFileFilter = "Tessaro State Files (*.sta)|*.sta";

class CInstrumentState final : public automation::Object<CInstrumentState, automation::DispatchImpl<_InstrumentState>>,
                               public ui::Presenter {
public:
    CInstrumentState();

    // _InstrumentState
    HRESULT get_InstrumentStateInfo(IDispatch** pVal) override;
    HRESULT put_InstrumentStateInfo(IDispatch* newVal) override;
    HRESULT ClearSelectedIcon() override;

    // The buttons' actions.
    void capture();
    void restore();
    void edit_name();
    void remove();
    void export_state();
    void import_state();

    /// The first free name "State 1" ... "State 1000" (letter case aside); nothing when
    /// all are taken.
    std::optional<std::string> next_free_state_name() const;

    ui::ListView stateListView{"stateListView", ""};
    ui::Label stateFrame{"stateFrame", "Instrument State"};
    ui::Button captureButton{"cmdCapture", "Capture New..."};
    ui::Button restoreButton{"cmdRestore", "Restore"};
    ui::Button editNameButton{"cmdEditName", "Edit Name..."};
    ui::Button removeButton{"cmdRemove", "Remove"};
    ui::Label optionalFrame{"optionalFrame", "Optional"};
    ui::Button importButton{"cmdImport", "Import..."};
    ui::Button exportButton{"cmdExport", "Export..."};

    /// The request the file dialog was last shown with (one dialog for the control's
    /// lifetime: the folder chosen last is where the next one starts).
    const ui::FileDialogRequest& open_save_dialog() const { return open_save_dialog_; }

private:
    void enable_state_buttons(bool enabled);
    void clear_markers();
    void append_entry(const std::string& name, const std::string& description);
    ComPtr<_Collection> items() const;
    ComPtr<ISetupInterface> setup() const;
    ComPtr<_ItemStateInfo> item_named(const std::string& name) const;
    ComPtr<_ItemStateInfo> selected_item() const;
    std::optional<std::string> choose_file(ui::FileDialogKind kind, std::string title, std::string filter,
                                           std::string proposed);

    ComPtr<_StateInfo> state_info_;
    ui::FileDialogRequest open_save_dialog_;
};

HRESULT create_instrument_state(IUnknown* outer, const Guid& riid, void** out) noexcept;

}  // namespace zeta::state
