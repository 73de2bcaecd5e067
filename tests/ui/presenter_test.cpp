/*
 * Checks forms, file dialogs and the busy cursor with a ScriptedUi in the user's place, and the
 * splitting of file filter text. A test queues answers with expect_form or answer_file, and a
 * ScopedUi puts the script in force for its scope; run_modal and show_file_dialog then use the
 * answers up in order. Steps that cannot be carried out are collected in problems() and do not
 * throw, so the tests have to read it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "platform/ui/busy_cursor.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/modal.h"
#include "platform/ui/scripted_ui.h"

namespace zeta::ui {
namespace {

// A small form: a name that must not be empty, OK and Cancel.
class NameForm : public Presenter {
public:
    // The handlers capture this, so a form has to stay where it was constructed; a copy's buttons
    // would still act on the first object.
    NameForm() : Presenter("NameForm") {
        add(name);
        add(ok);
        add(cancel);
        ok.is_default = true;
        cancel.is_cancel = true;
        ok.on_press = [this] {
            // Returning without close() keeps the form open, so the user can correct the name and
            // press OK again.
            if (name.text.empty()) {
                show_message_box("A name is needed", "Error");
                set_focus("name");
                return;
            }
            accepted = true;
            close(DialogResult::Ok);
        };
        cancel.on_press = [this] {
            // Tells a press of the button apart from a form that was merely closed with the Cancel
            // result.
            cancelled_by_button = true;
            close(DialogResult::Cancel);
        };
    }
    TextField name{"name", "Name:"};
    Button ok{"OK", "OK"};
    Button cancel{"Cancel", "Cancel"};
    bool accepted = false;
    bool cancelled_by_button = false;
};

// No ScopedUi is installed here. The flag proves that the button's handler ran, so cleanup placed
// in such a handler is not skipped.
TEST(UiModalRunner, WithoutAnyoneToAnswerAFormIsCancelledThroughItsCancelButton) {
    NameForm form;
    EXPECT_EQ(run_modal(form), DialogResult::Cancel);
    EXPECT_TRUE(form.cancelled_by_button);
}

TEST(UiModalRunner, ScriptFillsPressesAndRecordsWhatTheUserSaw) {
    ScriptedUi user;
    ScopedUi installed(user);
    // The first OK meets an empty name, which gives the message and the focus move. The name is
    // then filled in, and press_default() reaches OK through is_default and is accepted.
    user.expect_form("NameForm", {press("OK"), set_text("name", "Sweep 1"), press_default()});
    NameForm form;
    form.set_caption("Name It");
    form.name.text = "";
    EXPECT_EQ(run_modal(form), DialogResult::Ok);
    EXPECT_TRUE(form.accepted);
    EXPECT_EQ(form.name.text, "Sweep 1");
    ASSERT_EQ(user.forms().size(), 1u);
    const ShownForm shown = user.forms()[0];
    EXPECT_EQ(shown.caption, "Name It");
    // fields_shown holds the values at opening and fields_left those at closing, so the same field
    // gives "" and "Sweep 1".
    EXPECT_EQ(shown.fields_shown.at("name"), "");
    EXPECT_EQ(shown.fields_left.at("name"), "Sweep 1");
    EXPECT_EQ(shown.focus_moves, std::vector<std::string>{"name"});
    EXPECT_EQ(user.log(), (std::vector<std::string>{"form: NameForm Name It", "message: A name is needed"}));
    EXPECT_TRUE(user.problems().empty());
    EXPECT_EQ(user.unused_answers(), 0u);
}

TEST(UiModalRunner, StepsOnDisabledOrMissingPartsAreNotedAndTheFormIsCancelled) {
    ScriptedUi user;
    ScopedUi installed(user);
    NameForm form;
    form.ok.enabled = false;
    // Both steps fail, one on a disabled button and one on an unknown field, giving two problems.
    // The script then ends with the form still open, and it is cancelled.
    user.expect_form("NameForm", {press("OK"), set_text("nothere", "x")});
    EXPECT_EQ(run_modal(form), DialogResult::Cancel);
    EXPECT_FALSE(form.accepted);
    EXPECT_EQ(user.problems().size(), 2u);
    // The second show of the same kind has no script left: cancelled.
    form.ok.enabled = true;
    EXPECT_EQ(run_modal(form), DialogResult::Cancel);
    EXPECT_FALSE(user.forms()[1].scripted);
}

TEST(UiFileFilter, ClassicTextSplitsIntoEntriesAndBack) {
    struct Case {
        std::string text;
        std::vector<FileFilter> entries;
    };
    // Bars separate captions and patterns in turn, while a semicolon stays inside one pattern:
    // "B|*.b;*.c" is a single entry.
    const Case cases[] = {
        {"", {}},
        {"State Files (*.sta)|*.sta", {{"State Files (*.sta)", "*.sta"}}},
        {"A|*.a|B|*.b;*.c", {{"A", "*.a"}, {"B", "*.b;*.c"}}},
        {"A|*.a|Lonely", {{"A", "*.a"}, {"Lonely", ""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_file_filter(c.text), c.entries) << c.text;
        // A last caption without a pattern gets an empty one. The entry no longer tells whether a
        // bar followed it, so the way back is not checked.
        if (c.text != "A|*.a|Lonely") {
            EXPECT_EQ(format_file_filter(c.entries), c.text);
        }
    }
}

class UiFileDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to the literal, because mkdtemp writes the final name into
        // it.
        char tmpl[] = "/tmp/zeta-ui-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(UiFileDialogTest, ScriptedAnswersWithDefaultExtensionFlagsAndOverwritePrompt) {
    ScriptedUi user;
    ScopedUi installed(user);
    std::ofstream(dir + "/old.sta") << "x";
    FileDialogRequest save;
    save.kind = FileDialogKind::Save;
    save.title = "Export";
    save.default_extension = "sta";
    save.flags = FileDialogOverwritePrompt | FileDialogPathMustExist;

    user.answer_file(dir + "/new");                      // extension added
    user.answer_file(dir + "/missing/dir/new.sta");      // path must exist: refused
    user.answer_file(FileAnswer{dir + "/old.sta", false, 0});  // overwrite declined
    user.answer_file(dir + "/old.sta");                  // overwrite confirmed
    // The answers come out in the order queued. "new" has no extension and gets ".sta", while
    // "old.sta" already has one and keeps its name.
    EXPECT_EQ(show_file_dialog(save).file_name, dir + "/new.sta");
    EXPECT_FALSE(show_file_dialog(save).accepted());
    EXPECT_FALSE(show_file_dialog(save).accepted());
    EXPECT_EQ(show_file_dialog(save).file_name, dir + "/old.sta");
    EXPECT_FALSE(show_file_dialog(save).accepted());  // nothing queued: cancelled
    // Refused, declined and cancelled requests are counted along with the accepted ones.
    EXPECT_EQ(user.file_requests().size(), 5u);
    EXPECT_EQ(user.problems().size(), 1u);

    FileDialogRequest open;
    open.flags = FileDialogFileMustExist;
    user.answer_file(dir + "/absent.sta");
    EXPECT_FALSE(show_file_dialog(open).accepted());
}

TEST(UiBusyCursor, NormalAgainOnEveryPathAndOnlyAfterTheOutermostGuard) {
    ScriptedUi user;
    ScopedUi installed(user);
    try {
        // The depth goes 1, 2, then back to 1 when inner ends, so the cursor is still busy. The
        // exception unwinds outer and brings it to 0.
        BusyCursor outer;
        {
            BusyCursor inner;
            EXPECT_EQ(user.busy_depth(), 2);
        }
        EXPECT_TRUE(user.busy());
        throw std::runtime_error("instrument gone");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(user.busy());
    {
        BusyCursor early;
        // After an early restore the destructor must not end the busy state a second time;
        // problems() would show an end without a beginning.
        early.restore();
        EXPECT_FALSE(user.busy());
    }
    // Only the step from idle to busy counts as a show: outer and early make two, and the nested
    // inner adds none.
    EXPECT_EQ(user.busy_shows(), 2);
    EXPECT_TRUE(user.problems().empty());  // no end without its begin
}

}  // namespace
}  // namespace zeta::ui
