// The state manager control driven through its presenter by a scripted user, over the
// real analyzer server and a simulated analyzer: capture, restore, rename, remove,
// export and import with their messages, the marker, the buttons, the name dialog, the
// limits, and the files the host utilities write (read back by olefile).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/storage/compound_file.h"
#include "state_manager/edit_name_form.h"
#include "state_manager/messages.h"
#include "tests/state_manager/state_fixture.h"

namespace zeta::state::testing {
namespace {

using namespace automation;
using ui::press;
using ui::press_cancel;
using ui::set_text;

// Runs a shell command and returns what it wrote to standard output. If the pipe cannot be opened
// the result is an empty string, and unique_ptr then skips pclose because the pointer is null. The
// exit status is dropped, so a caller has to judge success from the text alone.
std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return out;
}

// Gives the probe script's JSON report on a state file. The third argument of parse turns
// exceptions off, so empty or malformed output yields a discarded value instead of a throw.
// Callers must check is_object() before they index the result.
nlohmann::json olefile_view(const std::string& path) {
    const std::string out = run("/usr/bin/python3 " ZETA_STA_PROBE " '" + path + "'");
    return nlohmann::json::parse(out, nullptr, false);
}

// Two lowercase digits per byte, high half first, so 0xFE becomes "fe". The result is compared as
// a string with the probe's bag_hex, so case and order both matter.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Helpers over the scripted user, the analyzer and its setup interface that StateManagerTest
// provides. Answers for dialogs are queued before the button is pressed, because the press runs
// through the whole dialog before it returns.
class InstrumentStateTest : public StateManagerTest {
protected:
    /// Captures a state through the control, named and described by the scripted user.
    void capture(CInstrumentState& control, const std::string& name = "", const std::string& description = "") {
        ui::FormScript script;
        // An empty name leaves the text box alone, so the name proposed by the dialog is accepted.
        // A test that wants a state with an empty name has to script the form itself.
        if (!name.empty()) script.push_back(set_text("nameTextBox", name));
        if (!description.empty()) script.push_back(set_text("descriptionText", description));
        script.push_back(press("OK"));
        user.expect_form("frmEditName", std::move(script));
        // A failed ASSERT leaves only this helper, not the test that called it, so the test runs
        // on with whatever the list then holds.
        ASSERT_TRUE(control.press("cmdCapture"));
    }
    // Rows count from 0 here, while item_at counts positions from 1: row 0 and position 1 are the
    // same entry.
    void select(CInstrumentState& control, std::size_t row) { control.stateListView.selected = row; }

    ComPtr<_ItemStateInfo> item_at(_StateInfo* info, std::int32_t position) {
        ComPtr<_Collection> items;
        info->get_Items(items.put());
        Variant v;
        // EXPECT rather than ASSERT, since the fatal form returns without a value and does not
        // compile in a function that returns one.
        EXPECT_EQ(items->Item(Variant::i4(position), &v), S_OK);
        return ComPtr<IUnknown>(v.as_unknown()).try_query<_ItemStateInfo>();
    }
    /// Every box shown was an "Error" box with the critical icon; their texts.
    std::vector<std::string> errors() {
        // The record covers everything since the last clear_record(), so tests that loop over
        // cases clear it first to see only the boxes of the current case.
        for (const auto& m : user.messages()) {
            EXPECT_EQ(m.title, "Error");
            EXPECT_EQ(m.icon, ui::MessageBoxIcon::Critical);
        }
        return user.message_texts();
    }
    // Queues the file answer, exports the given row and returns the path as it was answered.
    // Success is not checked here, which lets the failure test use the same helper. The control
    // may add an extension, so a caller that answers without one has to append it to the returned
    // path.
    std::string export_to(CInstrumentState& control, std::size_t row, const std::string& file) {
        select(control, row);
        user.answer_file(path(file));
        control.press("cmdExport");
        return path(file);
    }
};

TEST_F(InstrumentStateTest, NextFreeStateNameIsTheFirstUnusedOfStateOneToAThousand) {
    struct Case {
        std::vector<std::string> present;
        std::optional<std::string> next;
    };
    std::vector<std::string> all;
    for (int i = 1; i <= 1000; ++i) all.push_back("State " + std::to_string(i));
    // The lowest gap wins: with 1 and 3 present the answer is 2, and names that do not follow the
    // pattern, such as "Bias", take no number. Case is ignored, so "state 1" and "STATE 2" block
    // both numbers and 3 is next. With all thousand taken there is no name at all, and the search
    // does not go on to 1001.
    const Case cases[] = {
        {{}, "State 1"},
        {{"State 1", "State 3"}, "State 2"},
        {{"state 1", "STATE 2"}, "State 3"},
        {{"State 2", "Bias"}, "State 1"},
        {all, std::nullopt},
    };
    for (const Case& c : cases) {
        ComPtr<_StateInfo> info = make_info();
        for (const auto& n : c.present) add(info.get(), item(n).get());
        auto control = make_control(info);
        EXPECT_EQ(control->next_free_state_name(), c.next) << c.present.size() << " present";
    }
}

TEST_F(InstrumentStateTest, CaptureTakesTheStateUnderTheBusyCursorAndMarksTheNewEntry) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    // With nothing in the list the buttons that act on a state are off, while capture and import
    // stay available because they are the ways to fill it.
    EXPECT_FALSE(state_buttons_enabled(*control));
    EXPECT_TRUE(control->captureButton.enabled && control->importButton.enabled);

    capture(*control, "", "wide span");
    // An entry reads as the name, then " | " and the description if there is one, then " *" if it
    // carries the marker. The second capture below must take the marker away from "State 1".
    EXPECT_EQ(entries(*control), (std::vector<std::string>{"State 1 | wide span *"}));
    capture(*control, "Narrow");
    EXPECT_EQ(entries(*control), (std::vector<std::string>{"State 1 | wide span", "Narrow *"}));
    EXPECT_EQ(names(info.get()), (std::vector<std::string>{"State 1", "Narrow"}));
    EXPECT_EQ(control->stateListView.selected, 1u);
    EXPECT_TRUE(state_buttons_enabled(*control));

    const auto forms = user.forms();
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0].caption, "Capture New State");
    // fields_shown keeps what the dialog proposed, not what the user typed. The second form
    // therefore shows "State 2", the first free name once "State 1" exists, although "Narrow" was
    // entered.
    EXPECT_EQ(forms[0].fields_shown.at("nameTextBox"), "State 1");
    EXPECT_EQ(forms[1].fields_shown.at("nameTextBox"), "State 2");

    // Model and version of the analyzer, its state data as the server read it.
    ComPtr<_ItemStateInfo> first = item_at(info.get(), 1);
    Bstr model, version, inst_model, inst_version;
    first->get_Model(&model);
    first->get_Version(&version);
    setup->get_Model(&inst_model);
    setup->get_Version(&inst_version);
    EXPECT_EQ(model.str(), inst_model.str());
    EXPECT_EQ(version.str(), inst_version.str());
    Variant data;
    first->get_data(&data);
    EXPECT_FALSE(bytes_of(data).empty());
    // One read per capture. The busy cursor has to be on during the transfer and off again once
    // the control returns.
    EXPECT_EQ(setup->reads, 2);
    EXPECT_TRUE(setup->busy_during_io);
    EXPECT_FALSE(user.busy());
    EXPECT_TRUE(errors().empty());
    EXPECT_TRUE(user.problems().empty());
}

TEST_F(InstrumentStateTest, CancelledCaptureChangesNothingAndTalksToNoAnalyzer) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    // A name is typed before Cancel, so the test also shows that entered text is dropped and not
    // stored.
    user.expect_form("frmEditName", {set_text("nameTextBox", "Never"), press("Cancel")});
    control->press("cmdCapture");
    EXPECT_TRUE(entries(*control).empty());
    EXPECT_TRUE(names(info.get()).empty());
    // The dialog comes before the transfer, so cancelling leaves both the read counter and the
    // recorded state traffic empty.
    EXPECT_EQ(setup->reads, 0);
    EXPECT_TRUE(state_traffic().empty());
    EXPECT_FALSE(state_buttons_enabled(*control));
}

TEST_F(InstrumentStateTest, CaptureFailuresShowTheCaptureMessage) {
    connect_analyzer();
    struct Case {
        const char* what;
        int states;            // "State 1" ... present before
        bool disconnect;       // the analyzer connection closed
        std::string expected;  // the message (empty: only its first line is checked)
    };
    // The case that closes the connection has to stay last, because the analyzer is connected once
    // before the loop and is not connected again for a later case.
    const Case cases[] = {
        {"every default name taken", 1000, false, capture_failed_text(no_free_name_text())},
        {"the analyzer gone", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user.clear_record();
        ComPtr<_StateInfo> info = make_info();
        for (int i = 1; i <= c.states; ++i) add(info.get(), item("State " + std::to_string(i)).get());
        auto control = make_control(info);
        // Only this case queues a form: the name dialog still opens without a connection, and the
        // failure comes after OK. With every default name taken, the control gives up before the
        // dialog is shown.
        if (c.disconnect) {
            ez->Close();
            user.expect_form("frmEditName", {press("OK")});
        }
        control->press("cmdCapture");
        const auto shown = errors();
        ASSERT_EQ(shown.size(), 1u);
        if (!c.expected.empty()) {
            EXPECT_EQ(shown[0], c.expected);
            EXPECT_TRUE(user.forms().empty());
        } else {
            // rfind with position 0 tests for a prefix. The text built from an empty description
            // is the fixed part of the message, and the size check then proves that some
            // description follows it.
            EXPECT_EQ(shown[0].rfind(capture_failed_text(""), 0), 0u) << shown[0];
            EXPECT_GT(shown[0].size(), capture_failed_text("").size());  // with the description
        }
        // A failed capture must leave no half-made entry, neither in the stored list nor in the
        // rows shown.
        EXPECT_EQ(static_cast<int>(names(info.get()).size()), c.states);
        EXPECT_EQ(control->stateListView.rows.size(), static_cast<std::size_t>(c.states));
        EXPECT_FALSE(user.busy());
    }
}

TEST_F(InstrumentStateTest, AFullListRefusesCaptureAndImportAndKeepsEveryState) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    ComPtr<_Collection> items;
    info->get_Items(items.put());
    // One item object is added again and again under the keys "k1", "k2" and so on. The keys are
    // what must differ in the collection; the entries all share the name "x".
    ComPtr<_ItemStateInfo> shared = item("x");
    for (int i = 1; i <= kMaxStates; ++i)
        ASSERT_EQ(items->Add(Variant::dispatch(static_cast<IDispatch*>(shared.get())),
                             Variant::bstr(Bstr::from_utf8("k" + std::to_string(i))), Variant::missing(),
                             Variant::missing()),
                  S_OK);
    auto control = make_control(info);
    control->press("cmdCapture");
    control->press("cmdImport");
    EXPECT_EQ(errors(), (std::vector<std::string>{capture_failed_text(too_many_states_text()),
                                                  import_error_text(too_many_states_text())}));
    // The limit is checked before any dialog, so the user is not asked for a name or a file that
    // could not be used, and the analyzer is not read.
    EXPECT_TRUE(user.forms().empty());
    EXPECT_TRUE(user.file_requests().empty());
    EXPECT_EQ(setup->reads, 0);
    std::int32_t n = 0;
    items->Count(&n);
    EXPECT_EQ(n, kMaxStates);
    // What is stored is still written whole.
    auto bag = make_object<PropertyBag>();
    EXPECT_EQ(info->WriteProperties(bag.get()), S_OK);
    // The count is stored as a 16-bit signed value, so kMaxStates cannot be raised above 32767
    // without changing how it is written.
    EXPECT_EQ(bag->read(u"StateinfoNumStates").as_i2(), kMaxStates);
}

TEST_F(InstrumentStateTest, NameDialogRefusesNamesInUseWithoutRegardToCase) {
    struct Case {
        std::string entered;
        bool refused;
        std::vector<std::string> after;  // the list afterwards
    };
    // The entry being edited is "State 1". Typing exactly that passes as no change, but "STATE 1"
    // is refused although it clashes only with the entry's own name. "Fresh" shows that a real
    // rename moves the entry to the end: State 1, Other becomes Other, Fresh.
    const Case cases[] = {
        {"STATE 1", true, {"State 1", "Other"}},
        {"other", true, {"State 1", "Other"}},
        {"State 1", false, {"State 1", "Other"}},
        {"Fresh", false, {"Other", "Fresh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entered);
        user.clear_record();
        ComPtr<_StateInfo> info = make_info();
        add(info.get(), item("State 1").get());
        add(info.get(), item("Other").get());
        auto control = make_control(info);
        select(*control, 0);
        ui::FormScript script = {set_text("nameTextBox", c.entered), press("OK")};
        // After a refusal the dialog stays open, so the script needs a second press to close it.
        // Cancelling then leaves the list as it was.
        if (c.refused) script.push_back(press_cancel());
        user.expect_form("frmEditName", script);
        control->press("cmdEditName");

        const auto forms = user.forms();
        ASSERT_EQ(forms.size(), 1u);
        EXPECT_EQ(forms[0].caption, "Edit State Name State 1");
        if (c.refused) {
            EXPECT_EQ(errors(), std::vector<std::string>{name_in_use_text(c.entered)});
            // The refusal puts the focus back on the name box, once.
            EXPECT_EQ(forms[0].focus_moves, std::vector<std::string>{"nameTextBox"});
        } else {
            EXPECT_TRUE(errors().empty());
        }
        EXPECT_TRUE(user.problems().empty());
        EXPECT_EQ(names(info.get()), c.after);
        // The names in the first column must match the stored list in content and order, since a
        // row number is what selects the state.
        std::vector<std::string> shown;
        for (const auto& r : control->stateListView.rows) shown.push_back(r.cells.at(0));
        EXPECT_EQ(shown, c.after);
    }
}

TEST_F(InstrumentStateTest, RestoreGivesTheAnalyzerItsSettingsBackAndMovesTheMarker) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    ASSERT_EQ(ez->put_StartFrequency(100e6), S_OK);
    ASSERT_EQ(ez->put_StopFrequency(900e6), S_OK);
    capture(*control, "Wide");
    ASSERT_EQ(ez->put_StartFrequency(400e6), S_OK);
    ASSERT_EQ(ez->put_StopFrequency(500e6), S_OK);
    capture(*control, "Narrow");
    EXPECT_EQ(entries(*control), (std::vector<std::string>{"Wide", "Narrow *"}));

    struct Step {
        std::size_t row;
        double start, stop;
        std::vector<std::string> entries;
    };
    // The second capture left the analyzer at 400 to 500 MHz, so the first step has to change both
    // frequencies to pass, and the second has to change them back. Restoring does not reorder the
    // list; only the marker moves.
    const Step steps[] = {
        {0, 100e6, 900e6, {"Wide *", "Narrow"}},
        {1, 400e6, 500e6, {"Wide", "Narrow *"}},
    };
    for (const Step& s : steps) {
        select(*control, s.row);
        control->press("cmdRestore");
        double start = 0, stop = 0;
        ASSERT_EQ(ez->get_StartFrequency(&start), S_OK);
        ASSERT_EQ(ez->get_StopFrequency(&stop), S_OK);
        EXPECT_DOUBLE_EQ(start, s.start);
        EXPECT_DOUBLE_EQ(stop, s.stop);
        EXPECT_EQ(entries(*control), s.entries);
    }
    // Clearing takes away the marker alone; both states stay in the list.
    EXPECT_EQ(control->ClearSelectedIcon(), S_OK);
    EXPECT_EQ(entries(*control), (std::vector<std::string>{"Wide", "Narrow"}));
    EXPECT_EQ(setup->writes, 2);
    EXPECT_TRUE(setup->busy_during_io);
    EXPECT_FALSE(user.busy());
    EXPECT_TRUE(errors().empty());
}

TEST_F(InstrumentStateTest, RestoreOnAnotherModelOrVersionShowsBothAndSendsNothing) {
    connect_analyzer();  // K2602B, A.03.05
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "Taken");
    struct Case {
        const char* what;
        sim::InstrumentConfig config;
        std::string message;
    };
    // The message names the model and version stored with the state first, then those of the
    // connected analyzer. Both must be equal: the second case differs only in firmware, A.03.05
    // against A.03.04, and is refused too.
    const Case cases[] = {
        {"another model", sim::config_for_model("K2601B"),
         restore_mismatch_text("K2602B", "A.03.05", "K2601B", "A.03.05")},
        {"another firmware", sim::config_for_model("K2602B", "A.03.04"),
         restore_mismatch_text("K2602B", "A.03.05", "K2602B", "A.03.04")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user.clear_record();
        connect_analyzer(c.config);
        // The list goes on using the interface it was given earlier, so after each new connection
        // it must be handed the new one, or the check would be made against the previous analyzer.
        info->put_SetupInterface(setup.get());
        select(*control, 0);
        control->press("cmdRestore");
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
        // The comparison comes before the transfer, so a mismatch sends no state data at all.
        EXPECT_EQ(setup->writes, 0);
        EXPECT_TRUE(state_traffic().empty());
        EXPECT_FALSE(user.busy());
        EXPECT_EQ(entries(*control), std::vector<std::string>{"Taken *"});  // the marker stays where it was
    }
}

TEST_F(InstrumentStateTest, RestoreFailureShowsTheRestoreMessage) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    // The entry gets the analyzer's own model and version so that the mismatch check passes and
    // the failure comes from writing a state without data.
    Bstr m, v;
    setup->get_Model(&m);
    setup->get_Version(&v);
    add(info.get(), item("Empty", m.utf8(), v.utf8()).get());  // never captured: no data
    auto control = make_control(info);
    select(*control, 0);
    control->press("cmdRestore");
    const auto shown = errors();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind(restore_failed_text(""), 0), 0u) << shown[0];
    // The name of the failing call has to reach the user inside the message, after the fixed first
    // part. The entry gets no marker, because the restore did not succeed.
    EXPECT_NE(shown[0].find("WriteStateData"), std::string::npos) << shown[0];
    EXPECT_EQ(entries(*control), std::vector<std::string>{"Empty"});
    EXPECT_FALSE(user.busy());
}

TEST_F(InstrumentStateTest, RenameKeepsTheMarkerOnlyOnTheMarkedEntry) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "A");
    capture(*control, "B");  // B carries the marker
    struct Step {
        std::size_t row;
        std::string new_name;
        std::vector<std::string> entries;
    };
    // A renamed entry goes to the end of the list. B is already last, so B2 stays in row 1;
    // renaming A then moves it behind B2, which slides up to row 0 and keeps the marker.
    const Step steps[] = {
        {1, "B2", {"A", "B2 *"}},
        {0, "A2", {"B2 *", "A2"}},
        {0, "B2", {"A2", "B2 *"}},  // unchanged name: same place, marker kept
    };
    for (const Step& s : steps) {
        select(*control, s.row);
        user.expect_form("frmEditName", {set_text("nameTextBox", s.new_name), press("OK")});
        control->press("cmdEditName");
        if (s.new_name == "B2" && s.row == 0) {
            // B2 at row 0 was opened as B2: no conflict, nothing moves.
            EXPECT_EQ(entries(*control), (std::vector<std::string>{"B2 *", "A2"}));
        } else {
            EXPECT_EQ(entries(*control), s.entries);
        }
    }
    EXPECT_EQ(names(info.get()), (std::vector<std::string>{"B2", "A2"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(InstrumentStateTest, AStateWithoutANameIsStillRestoredRenamedAndExported) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    // The box is emptied on purpose, since the capture helper would leave the proposed name in
    // place. The entry then shows as " *", an empty name followed by the marker.
    user.expect_form("frmEditName", {set_text("nameTextBox", ""), press("OK")});
    control->press("cmdCapture");
    ASSERT_EQ(entries(*control), std::vector<std::string>{" *"});
    control->press("cmdRestore");
    EXPECT_EQ(setup->writes, 1);
    user.expect_form("frmEditName", {set_text("nameTextBox", "Named"), press("OK")});
    control->press("cmdEditName");
    EXPECT_EQ(entries(*control), std::vector<std::string>{"Named *"});
    EXPECT_EQ(names(info.get()), std::vector<std::string>{"Named"});
    export_to(*control, 0, "named.sta");
    EXPECT_TRUE(std::filesystem::exists(path("named.sta")));
    EXPECT_TRUE(errors().empty());
}

TEST_F(InstrumentStateTest, AssigningAListAgainShowsThatListOnly) {
    ComPtr<_StateInfo> first = make_info();
    add(first.get(), item("A").get());
    add(first.get(), item("B").get());
    ComPtr<_StateInfo> second = make_info();
    auto control = make_control(first);
    // Assigning a list replaces the rows instead of adding to them: the empty list clears A and B,
    // and assigning the first one again shows each of them once.
    ASSERT_EQ(control->put_InstrumentStateInfo(second.get()), S_OK);
    EXPECT_TRUE(entries(*control).empty());
    EXPECT_FALSE(state_buttons_enabled(*control));
    ASSERT_EQ(control->put_InstrumentStateInfo(first.get()), S_OK);
    EXPECT_EQ(entries(*control), (std::vector<std::string>{"A", "B"}));
}

TEST_F(InstrumentStateTest, RemoveSelectsTheFirstEntryAndDisablesTheButtonsWhenTheListIsEmpty) {
    struct Case {
        int entries;
        std::size_t removed;
        std::vector<std::string> after;
        bool enabled;
    };
    // After a removal the selection goes to row 0, not to a neighbour: taking out row 2 of three
    // selects S1, not S2. Removing the only entry turns the state buttons off.
    const Case cases[] = {
        {1, 0, {}, false},
        {3, 1, {"S1", "S3"}, true},
        {3, 2, {"S1", "S2"}, true},
    };
    for (const Case& c : cases) {
        ComPtr<_StateInfo> info = make_info();
        for (int i = 1; i <= c.entries; ++i) add(info.get(), item("S" + std::to_string(i)).get());
        auto control = make_control(info);
        EXPECT_TRUE(state_buttons_enabled(*control));
        EXPECT_EQ(control->stateListView.selected, 0u);  // the first counts as selected
        select(*control, c.removed);
        control->press("cmdRemove");
        EXPECT_EQ(names(info.get()), c.after);
        EXPECT_EQ(entries(*control), c.after);
        EXPECT_EQ(state_buttons_enabled(*control), c.enabled);
        if (c.enabled) {
            EXPECT_EQ(control->stateListView.selected, 0u);
        }
    }
    EXPECT_TRUE(errors().empty());  // no confirmation asked
}

TEST_F(InstrumentStateTest, ExportWritesACompoundFileOlefileReadsAndImportBringsTheStateBack) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "Bias", "line one\r\nline two");
    const std::string file = export_to(*control, 0, "bias") + ".sta";  // the extension is added

    const auto requests = user.file_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, ui::FileDialogKind::Save);
    EXPECT_EQ(requests[0].title, "Export \"Bias\" To");
    EXPECT_EQ(requests[0].filters, (std::vector<ui::FileFilter>{{"Tessaro State Files (*.sta)", "*.sta"}}));
    EXPECT_EQ(requests[0].file_name, "Bias");
    EXPECT_TRUE(requests[0].has(ui::FileDialogOverwritePrompt));
    EXPECT_TRUE(requests[0].has(ui::FileDialogPathMustExist));

    Variant bag;
    // The expected content is what the item itself writes as a property bag. The probe's count and
    // bytes must equal it exactly, so the file carries the bag unchanged.
    item_at(info.get(), 1).try_query<PropertyBagHack>()->WritePropertiesToVariant(&bag);
    const nlohmann::json view = olefile_view(file);
    ASSERT_TRUE(view.is_object()) << "olefile could not be run";
    EXPECT_TRUE(view["is_ole"].get<bool>());
    EXPECT_NE(std::find(view["entries"].begin(), view["entries"].end(), "Object"), view["entries"].end());
    EXPECT_EQ(view["count"].get<std::size_t>(), bytes_of(bag).size());
    EXPECT_EQ(view["bag_hex"].get<std::string>(), hex(bytes_of(bag)));

    // Into another list, with an older-product filter of its own.
    ComPtr<_StateInfo> other = make_info();
    // The mask is one string, description and pattern parted by "|". The open dialog must show it
    // as a second filter after the control's own.
    other->put_LegacyLodestarFileMask(Variant::bstr(Bstr(u"Lodestar States (*.st1)|*.st1")));
    auto second = make_control(other);
    user.answer_file(file);
    second->press("cmdImport");
    const auto open = user.file_requests().back();
    EXPECT_EQ(open.kind, ui::FileDialogKind::Open);
    EXPECT_EQ(open.title, "Import previously stored state file");
    EXPECT_EQ(open.filters, (std::vector<ui::FileFilter>{{"Tessaro State Files (*.sta)", "*.sta"},
                                                         {"Lodestar States (*.st1)", "*.st1"}}));
    EXPECT_EQ(entries(*second), std::vector<std::string>{"Bias | line one\r\nline two"});
    EXPECT_EQ(second->stateListView.selected, 0u);
    EXPECT_TRUE(state_buttons_enabled(*second));
    Variant a, b;
    item_at(info.get(), 1)->get_data(&a);
    item_at(other.get(), 1)->get_data(&b);
    // The captured data survives export and import byte for byte. A valid ".sta" file is read
    // directly, without asking the older-product reader.
    EXPECT_EQ(bytes_of(a), bytes_of(b));
    EXPECT_EQ(setup->legacy_reads, 0);
    EXPECT_TRUE(errors().empty());

    // A cancelled dialog does nothing and says nothing.
    user.cancel_file();
    second->press("cmdImport");
    select(*control, 0);
    user.cancel_file();
    control->press("cmdExport");
    EXPECT_EQ(names(other.get()).size(), 1u);
    EXPECT_TRUE(errors().empty());
}

TEST_F(InstrumentStateTest, ImportOfANameInTheListAsksForAnotherOne) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "Bias");
    const std::string file = export_to(*control, 0, "bias.sta");
    struct Case {
        const char* what;
        ui::FormScript script;
        std::vector<std::string> after;
    };
    // The file holds "Bias" and the list "bias", which clash because case is ignored. Cancelling
    // the name dialog drops the import; OK accepts the proposed "State 1" and adds the state under
    // that name.
    const Case cases[] = {
        {"cancelled", {press("Cancel")}, {"bias"}},
        {"the proposed name taken", {press("OK")}, {"bias", "State 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user.clear_record();
        ComPtr<_StateInfo> other = make_info();
        add(other.get(), item("bias").get());
        auto second = make_control(other);
        user.answer_file(file);
        user.expect_form("frmEditName", c.script);
        second->press("cmdImport");
        EXPECT_EQ(errors(), std::vector<std::string>{import_duplicate_text("Bias")});
        ASSERT_EQ(user.forms().size(), 1u);
        EXPECT_EQ(user.forms()[0].fields_shown.at("nameTextBox"), "State 1");
        EXPECT_EQ(names(other.get()), c.after);
        EXPECT_EQ(second->stateListView.rows.size(), c.after.size());
    }
}

TEST_F(InstrumentStateTest, OlderProductFilesGetTheNextFreeNameAndTheAnalyzersVersion) {
    connect_analyzer();
    // The zero in the middle and the 0xFE at the end would be lost or altered if the data were
    // handled as text on the way.
    const std::vector<std::uint8_t> data = {'S', 'T', 'A', 0, 1, 2, 3, 0xFE};
    Bstr version;
    setup->get_Version(&version);
    struct Case {
        const char* file;
        std::string model_line;
        std::vector<std::string> errors;
        std::vector<std::string> after;
    };
    // "State 1" is present beforehand, so an accepted file becomes "State 2" without a dialog. The
    // last file names K2601B while the analyzer is a K2602B, so it is refused and the list keeps
    // its one entry.
    const Case cases[] = {
        {"old.st1", "Tessaro K2602B", {}, {"State 1", "State 2"}},
        {"OLD.STA", "Tessaro K2602B", {}, {"State 1", "State 2"}},  // ".STA" is no ".sta"
        {"other.st1", "Tessaro K2601B", {import_mismatch_text("K2601B", version.utf8())}, {"State 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        user.clear_record();
        ComPtr<_StateInfo> info = make_info();
        add(info.get(), item("State 1").get());
        auto control = make_control(info);
        user.answer_file(write_file(c.file, legacy_file(c.model_line, data)));
        control->press("cmdImport");
        EXPECT_EQ(errors(), c.errors);
        EXPECT_TRUE(user.forms().empty());  // no name dialog
        EXPECT_EQ(names(info.get()), c.after);
        // Only accepted files leave a second entry to look at. Its version is the one the analyzer
        // reports, and its model is the model line without the leading "Tessaro ".
        if (c.after.size() == 2) {
            ComPtr<_ItemStateInfo> it = item_at(info.get(), 2);
            Bstr v, m;
            it->get_Version(&v);
            it->get_Model(&m);
            EXPECT_EQ(v.str(), version.str());
            EXPECT_EQ(m.str(), u"K2602B");
            Variant d;
            it->get_data(&d);
            EXPECT_EQ(bytes_of(d), data);
        }
    }
}

TEST_F(InstrumentStateTest, FilesThatAreNoStateFilesAreRefusedWhateverTheirExtension) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "Good");
    const std::string good = export_to(*control, 0, "good.sta");
    std::vector<std::uint8_t> whole;
    {
        std::ifstream in(good, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Half of more than 1024 bytes is at least 512, the size of a compound file header. The
    // truncated case therefore still begins with a whole header and fails further in.
    ASSERT_GT(whole.size(), 1024u);
    // Four count bytes, low byte first, then ten bytes of content: 0xE8 + 0x03 * 256 = 1000 bytes
    // promised. The reader must compare the count with what is there before it copies.
    std::vector<std::uint8_t> short_object(4 + 10, 'x');
    short_object[0] = 0xE8;  // a count of 1000 ...
    short_object[1] = 0x03;
    short_object[2] = short_object[3] = 0;  // ... over 10 bytes
    const storage::StreamEntry streams[] = {{"Object", short_object}};
    std::vector<std::uint8_t> short_cfb;
    ASSERT_TRUE(storage::build_compound_file(streams, &short_cfb).ok());
    // A well-formed compound file whose only stream has another name, so it is the lookup of
    // "Object" that fails and not the parsing.
    const storage::StreamEntry other_streams[] = {{"Contents", {1, 2, 3}}};
    std::vector<std::uint8_t> no_object;
    ASSERT_TRUE(storage::build_compound_file(other_streams, &no_object).ok());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> content;
        int legacy_reads;  // the older-product reader was asked
    };
    const Case cases[] = {
        {"short.sta", std::vector<std::uint8_t>(99, '#'), 1},
        {"short.st1", std::vector<std::uint8_t>(99, '#'), 1},
        {"text.sta", std::vector<std::uint8_t>(300, 'a'), 1},
        {"text.st1", std::vector<std::uint8_t>(300, 'a'), 1},
        {"truncated.sta", std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2), 1},
        {"short-object.sta", short_cfb, 1},
        {"no-object.sta", no_object, 1},
        {"GOOD.STA", whole, 1},  // a state file, but ".STA" is taken for an older-product file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user.clear_record();
        // The analyzer stays connected through the loop and its counter keeps growing, so each
        // case is measured by the difference.
        const int before = setup->legacy_reads;
        const std::string file = write_file(c.name, c.content);
        user.answer_file(file);
        control->press("cmdImport");
        EXPECT_EQ(errors(), std::vector<std::string>{invalid_state_file_text(file)});
        EXPECT_EQ(setup->legacy_reads - before, c.legacy_reads);
        EXPECT_EQ(names(info.get()), std::vector<std::string>{"Good"});
    }
}

TEST_F(InstrumentStateTest, ExportAndImportFailuresShowTheirMessages) {
    connect_analyzer();
    ComPtr<_StateInfo> info = make_info();
    auto control = make_control(info);
    capture(*control, "Good");
    const std::string good = export_to(*control, 0, "good.sta");
    ASSERT_TRUE(errors().empty());

    // A directory where the file should go.
    std::filesystem::create_directory(path("taken.sta"));
    // The target path is already a directory, so the file cannot be created. The message must give
    // a cause after its fixed first part.
    export_to(*control, 0, "taken.sta");
    auto shown = errors();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind(export_failed_text(""), 0), 0u) << shown[0];
    EXPECT_GT(shown[0].size(), export_failed_text("").size());

    // The instrument cannot say its model for the check.
    user.clear_record();
    // The file itself is good, so the failure can only come from asking the analyzer for its
    // model. The flag is switched off again before the next part, which needs the model check to
    // work.
    setup->fail_model = true;
    user.answer_file(good);
    control->press("cmdImport");
    EXPECT_EQ(errors(), std::vector<std::string>{import_error_text("The instrument did not say its model")});
    EXPECT_EQ(names(info.get()), std::vector<std::string>{"Good"});

    // An imported state of another model (a .sta file).
    user.clear_record();
    setup->fail_model = false;
    // The foreign state is exported from a list of its own, which raises no message although its
    // model is not the analyzer's. The model is compared when the file is imported, and that
    // refusal is the one message expected.
    ComPtr<_StateInfo> foreign = make_info();
    add(foreign.get(), item("Foreign", "K2611", "B.01.00").get());
    auto third = make_control(foreign);
    export_to(*third, 0, "foreign.sta");
    user.answer_file(path("foreign.sta"));
    control->press("cmdImport");
    EXPECT_EQ(errors(), std::vector<std::string>{import_mismatch_text("K2611", "B.01.00")});
}

}  // namespace
}  // namespace zeta::state::testing
