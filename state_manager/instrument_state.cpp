/*
 * Drives the list of saved instrument states: the buttons capture, restore, rename, remove, export
 * and import states, keeping the visible rows in step with the Items collection of the assigned
 * StateInfo. Row i shows the item at position i + 1, and each state is added under its name as
 * key, so a change to one side has to be matched on the other. Helpers turn failed automation
 * calls into StepFailure exceptions, and each button handler catches them itself, either showing a
 * message or dropping the failure quietly.
 */
#include "state_manager/instrument_state.h"

#include <filesystem>
#include <stdexcept>

#include "host_utilities/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/ui/busy_cursor.h"
#include "platform/ui/modal.h"
#include "state_manager/edit_name_form.h"
#include "state_manager/item_state_info.h"
#include "state_manager/messages.h"

namespace zeta::state {

using namespace automation;

namespace {

constexpr std::string_view kVcUtilitiesProgId = "hostutil.VCUtilities";

// A failed step of an operation, with the description the operation's message shows.
class StepFailure : public std::runtime_error {
public:
    // Deriving from std::runtime_error lets the handlers' catch of std::exception show this
    // description through what().
    explicit StepFailure(const std::string& description) : std::runtime_error(description) {}
};

// The description a failure left (its error information), or the code's message.
std::string describe(HRESULT hr) {
    const ErrorFields f = read_error_fields(take_error_info().get());
    std::string text = f.description.utf8();
    return text.empty() ? hresult_message(hr) : text;
}

// Apply it directly to the result of a call: the description comes from the error information,
// which another automation call in between could replace.
void check(HRESULT hr) {
    if (failed(hr)) throw StepFailure(describe(hr));
}

std::string text_of(const Bstr& b) { return b.utf8(); }

/// A text property of an automation object, its failure thrown.
template <class T>
std::string text_property(T* object, HRESULT (T::*getter)(Bstr*)) {
    Bstr v;
    // T is deduced from both arguments, so the getter has to be declared in the very interface the
    // pointer has; one inherited from a base interface would not compile without a cast.
    check((object->*getter)(&v));
    return text_of(v);
}

std::string get_name(_ItemStateInfo* item) { return text_property(item, &_ItemStateInfo::get_Name); }
std::string get_description(_ItemStateInfo* item) { return text_property(item, &_ItemStateInfo::get_Description); }
std::string get_model(_ItemStateInfo* item) { return text_property(item, &_ItemStateInfo::get_Model); }
std::string get_version(_ItemStateInfo* item) { return text_property(item, &_ItemStateInfo::get_Version); }
std::string instrument_model(ISetupInterface* setup) { return text_property(setup, &ISetupInterface::get_Model); }
std::string instrument_version(ISetupInterface* setup) { return text_property(setup, &ISetupInterface::get_Version); }

std::int32_t count_of(_Collection* items) {
    std::int32_t n = 0;
    check(items->Count(&n));
    return n;
}

// States go into the collection as IDispatch variants; the readers below take them out with
// as_unknown and query for _ItemStateInfo again.
Variant as_item(_ItemStateInfo* item) { return Variant::dispatch(static_cast<IDispatch*>(item)); }

ComPtr<hostutil::IVCUtilities> make_vc_utilities() {
    HRESULT hr = S_OK;
    ComPtr<hostutil::IVCUtilities> util = create<hostutil::IVCUtilities>(kVcUtilitiesProgId, &hr);
    // hr carries the reason for the missing object into the message.
    if (!util) throw StepFailure(describe(hr));
    return util;
}

}  // namespace

CInstrumentState::CInstrumentState() : Presenter("InstrumentState") {
    add(stateListView);
    add(stateFrame);
    add(captureButton);
    add(restoreButton);
    add(editNameButton);
    add(removeButton);
    add(optionalFrame);
    add(importButton);
    add(exportButton);
    stateListView.columns = {{"Name", 0.33}, {"Description", 0.67}};
    captureButton.on_press = [this] { capture(); };
    restoreButton.on_press = [this] { restore(); };
    editNameButton.on_press = [this] { edit_name(); };
    removeButton.on_press = [this] { remove(); };
    importButton.on_press = [this] { import_state(); };
    exportButton.on_press = [this] { export_state(); };
    // Capture and import stay enabled, since they also work on an empty list; the other four act
    // on a selected state.
    enable_state_buttons(false);
}

// ---- automation members ----------------------------------------------------------

HRESULT CInstrumentState::get_InstrumentStateInfo(IDispatch** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    // No list assigned is a valid answer: null with S_OK.
    if (!state_info_) return S_OK;
    *pVal = static_cast<IDispatch*>(state_info_.get());
    (*pVal)->AddRef();
    return S_OK;
}

HRESULT CInstrumentState::put_InstrumentStateInfo(IDispatch* newVal) {
    ZETA_AUTOMATION_TRY {
        ComPtr<_StateInfo> info;
        if (newVal) {
            // The query comes before state_info_ is touched, so an object of the wrong kind is
            // refused and the present list stays as it was. A null newVal is accepted and empties
            // the list.
            info = ComPtr<IDispatch>(newVal).try_query<_StateInfo>();
            if (!info)
                return report_error(E_NOINTERFACE, _InstrumentState::iid, u"NvlInstrumentState.InstrumentState",
                                    u"The object given is no list of states");
        }
        state_info_ = info;
        // The list shows this StateInfo only, however often one is assigned.
        stateListView.rows.clear();
        stateListView.selected.reset();
        enable_state_buttons(false);
        if (!state_info_) return S_OK;
        ComPtr<_Collection> list;
        check(state_info_->get_Items(list.put()));
        if (!list) return S_OK;
        const std::int32_t n = count_of(list.get());
        for (std::int32_t i = 1; i <= n; ++i) {
            // Positions count from 1 and rows from 0: with three items i runs from 1 to 3 and
            // fills rows 0 to 2. An element that is no state stops the loop, because skipping it
            // would shift every later row against its position.
            Variant v;
            check(list->Item(Variant::i4(i), &v));
            ComPtr<_ItemStateInfo> item;
            if (IUnknown* u = v.as_unknown()) item = ComPtr<IUnknown>(u).try_query<_ItemStateInfo>();
            if (!item) throw StepFailure("The list holds something that is no saved state");
            append_entry(get_name(item.get()), get_description(item.get()));
        }
        if (!stateListView.rows.empty()) {
            // Reached only when the whole list has been read, so the buttons stay disabled after a
            // failure in the loop.
            enable_state_buttons(true);
            stateListView.selected = 0;
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_InstrumentState::iid, u"NvlInstrumentState.InstrumentState")
}

// Takes the current-state marker off the rows; the selection and the states stay as they are.
HRESULT CInstrumentState::ClearSelectedIcon() {
    clear_markers();
    return S_OK;
}

// ---- helpers -----------------------------------------------------------------------

void CInstrumentState::enable_state_buttons(bool enabled) {
    removeButton.enabled = enabled;
    editNameButton.enabled = enabled;
    exportButton.enabled = enabled;
    restoreButton.enabled = enabled;
}

// Capture and restore call this before they mark a row, so at most one row carries the marker.
void CInstrumentState::clear_markers() {
    for (auto& row : stateListView.rows) row.icon.clear();
}

// The new row has no marker. Callers that want it selected or marked do so afterwards, through the
// last index.
void CInstrumentState::append_entry(const std::string& name, const std::string& description) {
    stateListView.rows.push_back({{name, description}, ""});
}

// Throws rather than returning null, so callers use the result without a test.
ComPtr<_Collection> CInstrumentState::items() const {
    if (!state_info_) throw StepFailure("No list of states is set");
    ComPtr<_Collection> list;
    check(state_info_->get_Items(list.put()));
    if (!list) throw StepFailure("The list of states holds no collection of states");
    return list;
}

// Like items(), it never returns null; a StateInfo without an instrument counts as a failed step.
ComPtr<ISetupInterface> CInstrumentState::setup() const {
    if (!state_info_) throw StepFailure("No list of states is set");
    ComPtr<ISetupInterface> s;
    check(state_info_->get_SetupInterface(s.put()));
    if (!s) throw StepFailure("No instrument is connected to the state manager");
    return s;
}

ComPtr<_ItemStateInfo> CInstrumentState::selected_item() const {
    if (!stateListView.selected || *stateListView.selected >= stateListView.rows.size())
        throw StepFailure("No state is selected");
    // The entry at position i shows the item at position i; an item whose name does
    // not match (the collection changed behind the list's back) is looked up by name.
    ComPtr<_Collection> list = items();
    // With row 2 selected, position 3 is asked for, and its item is returned only if its name
    // equals the text of the row. The comparison is exact, letter case included.
    Variant v;
    if (succeeded(list->Item(Variant::i4(static_cast<std::int32_t>(*stateListView.selected) + 1), &v))) {
        ComPtr<_ItemStateInfo> item;
        if (IUnknown* u = v.as_unknown()) item = ComPtr<IUnknown>(u).try_query<_ItemStateInfo>();
        if (item && get_name(item.get()) == stateListView.selected_text()) return item;
    }
    // The attempt by position may have left error information, which must not be taken for the
    // description of a later failure.
    clear_error_info();
    return item_named(stateListView.selected_text());
}

// The string variant makes this a lookup by key, where an integer would mean a position. It
// therefore finds a state by the name it was added under.
ComPtr<_ItemStateInfo> CInstrumentState::item_named(const std::string& name) const {
    ComPtr<_Collection> list = items();
    Variant v;
    check(list->Item(Variant::bstr(Bstr::from_utf8(name)), &v));
    ComPtr<_ItemStateInfo> item;
    if (IUnknown* u = v.as_unknown()) item = ComPtr<IUnknown>(u).try_query<_ItemStateInfo>();
    if (!item) throw StepFailure("The list holds something that is no saved state");
    return item;
}

// Gives the lowest unused number, so gaps are filled: with "State 1" and "State 3" present the
// result is "State 2". Keys ignore letter case, so "state 2" would block that name too. After 1000
// taken names it gives up with nullopt, which callers have to handle.
std::optional<std::string> CInstrumentState::next_free_state_name() const {
    ComPtr<_Collection> list = items();
    for (int i = 1; i <= 1000; ++i) {
        std::string name = "State " + std::to_string(i);
        if (!collection_has(list.get(), Bstr::from_utf8(name))) return name;
    }
    return std::nullopt;
}

// Returns nullopt when no file was chosen, which callers treat as a quiet cancel.
std::optional<std::string> CInstrumentState::choose_file(ui::FileDialogKind kind, std::string title,
                                                         std::string filter, std::string proposed) {
    open_save_dialog_.kind = kind;
    open_save_dialog_.title = std::move(title);
    open_save_dialog_.filters = ui::parse_file_filter(filter);
    open_save_dialog_.filter_index = 0;
    open_save_dialog_.file_name = std::move(proposed);
    if (kind == ui::FileDialogKind::Save) {
        open_save_dialog_.flags = ui::FileDialogOverwritePrompt | ui::FileDialogPathMustExist;
        // A name typed without an extension still makes a file that import takes as a
        // state file.
        open_save_dialog_.default_extension = "sta";
    } else {
        // The dialog settings are a member used for both kinds, so flags and extension are reset
        // here; otherwise those of an earlier export would still apply to an import.
        open_save_dialog_.flags = ui::FileDialogNone;
        open_save_dialog_.default_extension.clear();
    }
    ui::FileDialogResult r = ui::show_file_dialog(open_save_dialog_);
    if (!r.file_name || r.file_name->empty()) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(*r.file_name).parent_path();
    // The next dialog, export or import, opens in this folder: choosing /data/run1.sta leaves
    // /data. A cancelled dialog returns earlier and keeps the previous folder.
    if (!dir.empty()) open_save_dialog_.initial_directory = dir.string();
    return r.file_name;
}

// ---- Capture New... ----------------------------------------------------------------

void CInstrumentState::capture() {
    try {
        ComPtr<_Collection> list = items();
        // Checked before the dialog, so nobody types a name for a state that cannot be kept.
        if (count_of(list.get()) >= kMaxStates) throw StepFailure(too_many_states_text());
        ComPtr<ISetupInterface> instrument = setup();
        ComPtr<_ItemStateInfo> item = make_item_state_info();
        check(item->Init(instrument.get()));
        std::optional<std::string> name = next_free_state_name();
        if (!name) throw StepFailure(no_free_name_text());
        // The name is set before the form's Init, which reads it as the opening name and shows it
        // as the proposal.
        check(item->put_Name(Bstr::from_utf8(*name)));

        EditNameForm form;
        form.set_caption("Capture New State");
        check(form.Init(item.get(), list.get()));
        ui::run_modal(form);
        // So far only the local item has been changed, so cancelling drops it and leaves rows and
        // collection untouched.
        if (!form.okSelected) return;

        // Created after the dialog has closed, so the busy cursor covers only the reading of the
        // instrument. The setup is read only now, so a cancelled capture never asks the instrument
        // for it.
        ui::BusyCursor busy;
        Variant data;
        check(instrument->get_SetupValue(&data));
        check(item->put_data(data));

        // Read back from the item, because the dialog may have replaced the proposed name.
        const std::string final_name = get_name(item.get());
        append_entry(final_name, get_description(item.get()));
        stateListView.selected = stateListView.rows.size() - 1;
        clear_markers();
        stateListView.rows.back().icon = std::string(kCurrentStateIcon);

        // The key is the name shown in the row. Rename removes by that text and selected_item
        // falls back on it, so the two must be equal.
        const HRESULT hr =
            list->Add(as_item(item.get()), Variant::bstr(Bstr::from_utf8(final_name)), Variant::missing(),
                      Variant::missing());
        if (failed(hr)) {
            // Keep the list and Items in step: the entry goes again.
            stateListView.rows.pop_back();
            stateListView.selected = stateListView.rows.empty() ? std::nullopt : std::optional<std::size_t>(0);
            // Throws into the handler below, which shows the message; the row has to be gone
            // before this, as nothing after it runs.
            check(hr);
        }
        enable_state_buttons(true);
    } catch (const std::exception& e) {
        show_error(capture_failed_text(e.what()));
    } catch (...) {
        show_error(capture_failed_text("Unknown error"));
    }
}

// ---- Restore -----------------------------------------------------------------------

void CInstrumentState::restore() {
    try {
        ui::BusyCursor busy;
        ComPtr<_ItemStateInfo> item = selected_item();
        // selected_item throws when nothing is selected, so the optional holds a value from here
        // on.
        const std::size_t selected = *stateListView.selected;
        ComPtr<ISetupInterface> instrument = setup();
        const std::string model = get_model(item.get());
        const std::string version = get_version(item.get());
        const std::string inst_model = instrument_model(instrument.get());
        const std::string inst_version = instrument_version(instrument.get());
        // Both texts must match exactly: a state saved with version "1.0" is refused by an
        // instrument that reports "1.00".
        if (model != inst_model || version != inst_version) {
            // Ends the busy cursor before the message waits for the user.
            busy.restore();
            show_error(restore_mismatch_text(model, version, inst_model, inst_version));
            return;
        }
        Variant data;
        check(item->get_data(&data));
        check(instrument->put_SetupValue(data));
        // The marker moves only after the instrument has taken the setup; a failure before this
        // leaves it on the old row.
        clear_markers();
        if (selected < stateListView.rows.size()) stateListView.rows[selected].icon = std::string(kCurrentStateIcon);
    } catch (const std::exception& e) {
        show_error(restore_failed_text(e.what()));
    } catch (...) {
        show_error(restore_failed_text("Unknown error"));
    }
}

// ---- Edit Name... ------------------------------------------------------------------

void CInstrumentState::edit_name() {
    // Renaming reports no failures of its own.
    try {
        if (!stateListView.selected) return;
        const std::size_t selected = *stateListView.selected;
        const std::string text = stateListView.selected_text();
        ComPtr<_Collection> list = items();
        // Besides finding the item, this throws if the selected row is out of range, which the use
        // of rows[selected] below relies on.
        ComPtr<_ItemStateInfo> item = selected_item();

        EditNameForm form;
        form.set_caption("Edit State Name " + text);
        check(form.Init(item.get(), list.get()));
        ui::run_modal(form);
        if (!form.okSelected) return;

        // The row whose description is refreshed at the end; it changes if the rename moves the
        // state.
        std::size_t entry = selected;
        const std::string new_name = get_name(item.get());
        // The form has already put the new name on the item, but the collection still holds it
        // under the old key. Renaming therefore removes it and adds it again at the end, and the
        // row moves likewise: renaming A to D turns A, B, C into B, C, D on both sides.
        if (new_name != text) {
            const bool marked = !stateListView.rows[selected].icon.empty();
            const std::int32_t position = static_cast<std::int32_t>(selected) + 1;
            // By its key, as it was added; a state without a name has none and goes by
            // its position.
            check(list->Remove(text.empty() ? Variant::i4(position) : Variant::bstr(Bstr::from_utf8(text))));
            const HRESULT hr =
                list->Add(as_item(item.get()), Variant::bstr(Bstr::from_utf8(new_name)), Variant::missing(),
                          Variant::missing());
            if (failed(hr)) {
                // Never lose the state: put it back where it was, under its old name.
                item->put_Name(Bstr::from_utf8(text));
                // The count is taken after the removal. Of three states, the second goes back
                // before position 2, since two remain; the third has position 3 with nothing left
                // to stand before, so it is appended.
                const std::int32_t n = count_of(list.get());
                if (position <= n)
                    list->Add(as_item(item.get()), Variant::bstr(Bstr::from_utf8(text)), Variant::i4(position),
                              Variant::missing());
                else
                    list->Add(as_item(item.get()), Variant::bstr(Bstr::from_utf8(text)), Variant::missing(),
                              Variant::missing());
                clear_error_info();
                return;
            }
            // Runs only once the collection has accepted the new key, so a refused rename leaves
            // the rows as they were.
            stateListView.rows.erase(stateListView.rows.begin() + static_cast<std::ptrdiff_t>(selected));
            append_entry(new_name, "");
            entry = stateListView.rows.size() - 1;
            stateListView.selected = entry;
            // The marker was noted before its row was erased and is carried over, since the state
            // is still the current one.
            if (marked) stateListView.rows[entry].icon = std::string(kCurrentStateIcon);
        }
        stateListView.rows[entry].cells.resize(2);
        // Done whether or not the name changed; for a moved row it also replaces the empty
        // description given above.
        stateListView.rows[entry].cells[1] = get_description(item.get());
    } catch (...) {
        clear_error_info();
    }
}

// ---- Remove ------------------------------------------------------------------------

void CInstrumentState::remove() {
    try {
        if (!stateListView.selected || *stateListView.selected >= stateListView.rows.size()) return;
        const std::size_t selected = *stateListView.selected;
        ComPtr<_Collection> list = items();
        // Comes before the row is erased: if the collection refuses, check throws and the row
        // stays.
        check(list->Remove(Variant::i4(static_cast<std::int32_t>(selected) + 1)));
        stateListView.rows.erase(stateListView.rows.begin() + static_cast<std::ptrdiff_t>(selected));
        if (stateListView.rows.empty()) {
            enable_state_buttons(false);
            stateListView.selected.reset();
        } else {
            // Erasing a row shifts the later ones, so the selection goes to the first row instead
            // of keeping an old index.
            stateListView.selected = 0;
        }
    } catch (...) {
        clear_error_info();
    }
}

// ---- Export... ---------------------------------------------------------------------

void CInstrumentState::export_state() {
    try {
        ComPtr<_ItemStateInfo> item = selected_item();
        const std::string text = stateListView.selected_text();
        const std::string name = get_name(item.get());
        // The row's text is proposed as the file name.
        std::optional<std::string> file =
            choose_file(ui::FileDialogKind::Save, "Export \"" + name + "\" To", std::string(kStateFileFilter), text);
        if (!file) return;
        ComPtr<hostutil::IVCUtilities> util = make_vc_utilities();
        check(util->WriteObjectToFile(static_cast<IDispatch*>(item.get()), Bstr::from_utf8(*file)));
    } catch (const std::exception& e) {
        show_error(export_failed_text(e.what()));
    } catch (...) {
        show_error(export_failed_text("Unknown error"));
    }
}

// ---- Import... ---------------------------------------------------------------------

void CInstrumentState::import_state() {
    // These carry results from one stage to the next; each stage has a try block of its own
    // because its failures are reported differently.
    ComPtr<_Collection> list;
    ComPtr<ISetupInterface> instrument;
    ComPtr<hostutil::IVCUtilities> util;
    std::string file;
    std::string suffix;
    // Preparing the dialog and taking the extension.
    try {
        list = items();
        if (count_of(list.get()) >= kMaxStates) throw StepFailure(too_many_states_text());
        std::string filter(kStateFileFilter);
        Variant mask;
        check(state_info_->get_LegacyLodestarFileMask(&mask));
        Bstr mask_text;
        // The mask is optional. When it has text, it is joined to the standard filter with "|", as
        // a further part of the same filter string.
        if (!mask.is_empty()) check(to_bstr(mask, &mask_text));
        if (!mask_text.str().empty()) filter += "|" + mask_text.utf8();
        std::optional<std::string> chosen =
            choose_file(ui::FileDialogKind::Open, "Import previously stored state file", filter, "");
        if (!chosen) return;
        file = *chosen;
        util = make_vc_utilities();
        Bstr s;
        check(util->FileSuffix(Bstr::from_utf8(file), &s));
        suffix = s.utf8();
    } catch (const std::exception& e) {
        show_error(import_error_text(e.what()));
        return;
    } catch (...) {
        show_error(import_error_text("Unknown error"));
        return;
    }

    // Reading the file: a state file, else an older-product file.
    ComPtr<_ItemStateInfo> item;
    // The suffix is compared exactly, with its dot. A .sta file that cannot be read, or holds no
    // state, is not reported here: item stays null and the file is tried as an older one below.
    if (suffix == ".sta") {
        ComPtr<IDispatch> obj;
        if (succeeded(util->ReadObjectFromFile(Bstr(kItemStateInfoProgId), Bstr::from_utf8(file), obj.put())) && obj)
            item = obj.try_query<_ItemStateInfo>();
        clear_error_info();
    }
    if (!item) {
        try {
            instrument = setup();
            ComPtr<IDispatch> obj;
            check(instrument->GetLegacyTessaroFileInfo(Bstr::from_utf8(file), Bstr(kItemStateInfoProgId), obj.put()));
            if (obj) item = obj.try_query<_ItemStateInfo>();
            if (!item) throw StepFailure("no state file");
            // The item from an older file is given a free name, so it does not run into the
            // duplicate check further down.
            std::optional<std::string> name = next_free_state_name();
            if (!name) throw StepFailure(no_free_name_text());
            check(item->put_Name(Bstr::from_utf8(*name)));
            // A version of "*" stands for whatever the instrument reports: with an instrument at
            // "3.2" the item becomes "3.2" and passes the version check below. The model is still
            // compared.
            if (get_version(item.get()) == "*")
                check(item->put_Version(Bstr::from_utf8(instrument_version(instrument.get()))));
        } catch (...) {
            clear_error_info();
            show_error(invalid_state_file_text(file));
            return;
        }
    }

    // The model and version check.
    try {
        // Still null when a .sta file was read directly; the older-file path has already fetched
        // it.
        if (!instrument) instrument = setup();
        const std::string model = get_model(item.get());
        const std::string version = get_version(item.get());
        if (model != instrument_model(instrument.get()) || version != instrument_version(instrument.get())) {
            show_error(import_mismatch_text(model, version));
            return;
        }
    } catch (const std::exception& e) {
        show_error(import_error_text(e.what()));
        return;
    } catch (...) {
        show_error(import_error_text("Unknown error"));
        return;
    }

    // The name check and the adding report no failures of their own.
    try {
        const std::string name = get_name(item.get());
        if (collection_has(list.get(), Bstr::from_utf8(name))) {
            show_error(import_duplicate_text(name));
            // The free name goes on the item before Init, so the dialog opens with a name that OK
            // accepts unchanged. Without it the opening name would be the duplicate itself, which
            // the form does not check.
            if (std::optional<std::string> free = next_free_state_name())
                item->put_Name(Bstr::from_utf8(*free));
            EditNameForm form;
            if (succeeded(form.Init(item.get(), list.get()))) {
                ui::run_modal(form);
                // Cancelling gives up the import; nothing has been added yet.
                if (!form.okSelected) return;
            }
        }
    } catch (...) {
        clear_error_info();
    }
    try {
        // Read again, since the duplicate check may have given the item another name.
        const std::string name = get_name(item.get());
        // An entry only for a state that is in Items: the two stay in step.
        check(list->Add(as_item(item.get()), Variant::bstr(Bstr::from_utf8(name)), Variant::missing(),
                        Variant::missing()));
        append_entry(name, get_description(item.get()));
        enable_state_buttons(true);
        stateListView.selected = stateListView.rows.size() - 1;
    } catch (...) {
        clear_error_info();
    }
}

HRESULT create_instrument_state(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CInstrumentState>(outer, riid, out);
}

}  // namespace zeta::state
