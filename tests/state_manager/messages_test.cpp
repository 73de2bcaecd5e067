// The texts the state manager shows, as the user reads them (CRLF between lines).
#include <gtest/gtest.h>

#include "platform/ui/scripted_ui.h"
#include "state_manager/messages.h"

namespace zeta::state {
namespace {

// Compares each message builder's result with the full expected text, then checks how an error box
// is presented. The builders return strings, so the first test needs no user interface. The second
// installs a scripted one, calls `show_error` and inspects the message it recorded.
TEST(StateManagerMessages, TextsAsShown) {
    struct Case {
        std::string got;
        std::string want;
    };
    // In the restore mismatch the saved model and version come before the connected ones; swapping
    // the pairs would still compile, but the text would be wrong. "STATE 1" must keep the caller's
    // capitals.
    const Case cases[] = {
        {capture_failed_text("No instrument"),
         "Failed to Capture State from the Instrument\r\nError Details:\r\n\r\nNo instrument"},
        {restore_mismatch_text("K2602B", "A.03.05", "K2601B", "A.03.04"),
         "The saved state is for the K2602B, version A.03.05.\r\n"
         "The currently connected instrument is the K2601B, version A.03.04.\r\nCannot restore state."},
        {restore_failed_text("Timeout"), "Failed to reset instrument to saved state\r\nError Details:\r\n\r\nTimeout"},
        {export_failed_text("Disk full"), "Failed to Export state to a file, Error = Disk full"},
        {import_mismatch_text("K2611", "B.01.00"),
         "The imported state is for the K2611, version B.01.00\r\nCannot import state file."},
        {invalid_state_file_text("/tmp/x.st1"), "/tmp/x.st1 does not appear to be a valid state file"},
        {import_error_text("No list"), "Error No list"},
        {import_duplicate_text("State 1"), "Imported State \"State 1\" is already in the list.\r\nYou must rename it."},
        {name_in_use_text("STATE 1"), "STATE 1 is already a Captured State"},
    };
    // Non-fatal, so one wrong text does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StateManagerMessages, ShownAsCriticalErrorBoxes) {
    ui::ScriptedUi user;
    // Declared after `user`, so it is destroyed first and `user` outlives it.
    ui::ScopedUi installed(user);
    show_error("text");
    // Fatal, because the checks below index the first message.
    ASSERT_EQ(user.messages().size(), 1u);
    EXPECT_EQ(user.messages()[0].title, "Error");
    EXPECT_EQ(user.messages()[0].icon, ui::MessageBoxIcon::Critical);
    EXPECT_EQ(user.messages()[0].buttons, ui::MessageBoxButtons::Ok);
}

}  // namespace
}  // namespace zeta::state
