// The scripted user: answers every message box, modal form and file dialog from
// queues set up in advance, shows the busy cursor as a counter, and keeps a record
// of everything it was shown, in order. Tests install it to drive presenters as a
// user would and to check what the user saw; the command line installs it with the
// answers its options give.
//
//   ScriptedUi user;
//   ScopedUi installed(user);
//   user.expect_form("frmEditName", {set_text("nameTextBox", "Bias sweep"), press("OK")});
//   user.answer_file("/tmp/state.sta");
//   user.answer_message(MessageBoxResult::Yes);
//   ... drive the presenter ...
//   EXPECT_EQ(user.forms().at(0).caption, "Capture New State");
//   EXPECT_FALSE(user.busy());
//
// Forms are answered by their kind; a form shown without a script left for its kind
// is cancelled (run_modal presses its cancel button). Steps that cannot be carried out
// (a missing part, a disabled button) are skipped and noted in problems(). A file
// dialog without a queued answer is cancelled; a message box without one gets its
// first button.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/busy_cursor.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/modal.h"
#include "platform/ui/presenter.h"

namespace zeta::ui {

/// One thing the scripted user does to a form.
struct ScriptStep {
    std::string describe;                  ///< for problems() and the log
    std::function<bool(Presenter&)> apply;  ///< false: the step could not be done
};

ScriptStep set_text(std::string part, std::string text);
ScriptStep set_checked(std::string part, bool checked);
/// Selects the row or item at index (of a ListView or ListBox).
ScriptStep select(std::string part, std::size_t index);
ScriptStep press(std::string part);
/// Presses the form's default button (Enter) or cancel button (Escape).
ScriptStep press_default();
ScriptStep press_cancel();
/// Anything else; return false when it could not be done.
ScriptStep custom(std::string describe, std::function<bool(Presenter&)> fn);

using FormScript = std::vector<ScriptStep>;

/// A form as it was shown and left.
struct ShownForm {
    std::string kind;
    std::string caption;
    /// Text fields' texts and check boxes' states ("1"/"0") by part name, when shown
    /// and when left.
    std::map<std::string, std::string> fields_shown;
    std::map<std::string, std::string> fields_left;
    std::vector<std::string> focus_moves;  ///< focus moves while shown
    bool scripted = false;                 ///< a script was there for it
};

struct FileAnswer {
    std::optional<std::string> file_name;  ///< none: cancel
    bool confirm_overwrite = true;         ///< the answer to an overwrite prompt
    std::size_t filter_index = 0;
};

class ScriptedUi final : public IMessageBox, public IModalRunner, public IFileDialog, public IBusyIndicator {
public:
    // ---- answers -------------------------------------------------------------
    void answer_message(MessageBoxResult result);
    void expect_form(const std::string& kind, FormScript script);
    void answer_file(std::string file_name, std::size_t filter_index = 0);
    void answer_file(FileAnswer answer);
    void cancel_file();

    // ---- record --------------------------------------------------------------
    std::vector<MessageBoxRequest> messages() const;
    /// Texts of the message boxes, in order.
    std::vector<std::string> message_texts() const;
    std::vector<ShownForm> forms() const;
    std::vector<FileDialogRequest> file_requests() const;
    /// Everything in order: "message: TEXT", "form: KIND CAPTION", "file: open|save TITLE",
    /// "busy", "normal".
    std::vector<std::string> log() const;
    /// Steps and answers that could not be carried out.
    std::vector<std::string> problems() const;
    /// Answers queued but not used (forms by kind, files, messages).
    std::size_t unused_answers() const;
    void clear_record();

    // ---- busy cursor ---------------------------------------------------------
    bool busy() const;
    int busy_depth() const;
    int busy_shows() const;  ///< how many times the busy cursor came up from normal

    // ---- implementations -----------------------------------------------------
    MessageBoxResult show(const MessageBoxRequest& request) noexcept override;
    void run(Presenter& form) noexcept override;
    FileDialogResult show(const FileDialogRequest& request) noexcept override;
    void begin() noexcept override;
    void end() noexcept override;

private:
    void note(std::string line);
    void problem(std::string line);

    mutable std::mutex mutex_;
    std::deque<MessageBoxResult> message_answers_;
    std::map<std::string, std::deque<FormScript>> form_scripts_;
    std::deque<FileAnswer> file_answers_;
    std::vector<MessageBoxRequest> messages_;
    std::vector<ShownForm> forms_;
    std::vector<FileDialogRequest> file_requests_;
    std::vector<std::string> log_;
    std::vector<std::string> problems_;
    int busy_depth_ = 0;
    int busy_shows_ = 0;
};

/// Installs ui as message box, modal runner, file dialog and busy indicator for the
/// lifetime of this object, then puts back the ones before.
class ScopedUi {
public:
    explicit ScopedUi(ScriptedUi& ui) noexcept;
    ~ScopedUi();
    ScopedUi(const ScopedUi&) = delete;
    ScopedUi& operator=(const ScopedUi&) = delete;

private:
    IMessageBox* box_;
    IModalRunner* runner_;
    IFileDialog* files_;
    IBusyIndicator* busy_;
};

}  // namespace zeta::ui
