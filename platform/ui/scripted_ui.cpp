/*
 * Plays the user from queues: each message box, form or file dialog takes the next answer from the
 * front of its queue and leaves an entry in the record. Scripts are lists of steps, each a
 * description and a function that reports whether it could act on the form. The queues, the record
 * and the busy counters share one mutex, which is released while the steps of a form run, because
 * a step may open further dialogs that come back into the same object.
 */
#include "platform/ui/scripted_ui.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace zeta::ui {

namespace {

// Snapshot of the editable values by part name; parts of other types are left out, and of two
// fields with the same name the later one wins.
std::map<std::string, std::string> field_values(const Presenter& form) {
    std::map<std::string, std::string> out;
    for (const Part* p : form.parts()) {
        if (auto* t = dynamic_cast<const TextField*>(p)) out[t->name] = t->text;
        if (auto* c = dynamic_cast<const CheckBox*>(p)) out[c->name] = c->checked ? "1" : "0";
    }
    return out;
}

// Accepts null, so the result of a find can be passed in unchecked.
bool usable(const Part* p) { return p && p->enabled && p->visible; }

}  // namespace

ScriptStep set_text(std::string part, std::string text) {
    // The description is built before part and text are moved into the lambda; afterwards they
    // could no longer be relied on.
    std::string what = "set " + part + " to \"" + text + "\"";
    return {std::move(what), [part = std::move(part), text = std::move(text)](Presenter& f) {
                auto* t = f.find<TextField>(part);
                if (!usable(t)) return false;
                t->text = text;
                return true;
            }};
}

ScriptStep set_checked(std::string part, bool checked) {
    std::string what = (checked ? "check " : "uncheck ") + part;
    return {std::move(what), [part = std::move(part), checked](Presenter& f) {
                auto* c = f.find<CheckBox>(part);
                if (!usable(c)) return false;
                c->checked = checked;
                return true;
            }};
}

ScriptStep select(std::string part, std::size_t index) {
    std::string what = "select row " + std::to_string(index) + " of " + part;
    return {std::move(what), [part = std::move(part), index](Presenter& f) {
                // A name that belongs to a list box gives null here and falls through to the
                // second lookup. With three rows, index 2 is the last one accepted; index 3 leaves
                // the selection as it was and fails the step.
                if (auto* v = f.find<ListView>(part); usable(v) && index < v->rows.size()) {
                    v->selected = index;
                    return true;
                }
                if (auto* b = f.find<ListBox>(part); usable(b) && index < b->items.size()) {
                    b->selected = index;
                    return true;
                }
                return false;
            }};
}

ScriptStep press(std::string part) {
    std::string what = "press " + part;
    // Presenter::press refuses a missing, disabled or hidden button, and its false becomes the
    // failure of the step.
    return {std::move(what), [part = std::move(part)](Presenter& f) { return f.press(part); }};
}

ScriptStep press_default() {
    return {"press the default button", [](Presenter& f) {
                // Looked up when the step runs, so earlier steps may still change which button is
                // the default. Pressing by name keeps the enabled and visible checks.
                Button* b = f.default_button();
                return b && f.press(b->name);
            }};
}

ScriptStep press_cancel() {
    return {"press the cancel button", [](Presenter& f) {
                Button* b = f.cancel_button();
                return b && f.press(b->name);
            }};
}

ScriptStep custom(std::string describe, std::function<bool(Presenter&)> fn) {
    return {std::move(describe), std::move(fn)};
}

void ScriptedUi::answer_message(MessageBoxResult result) {
    std::lock_guard lock(mutex_);
    message_answers_.push_back(result);
}

void ScriptedUi::expect_form(const std::string& kind, FormScript script) {
    std::lock_guard lock(mutex_);
    // Scripts of one kind queue up: the first show of that kind takes the first script, the next
    // show the second.
    form_scripts_[kind].push_back(std::move(script));
}

void ScriptedUi::answer_file(std::string file_name, std::size_t filter_index) {
    answer_file(FileAnswer{std::move(file_name), true, filter_index});
}

void ScriptedUi::answer_file(FileAnswer answer) {
    std::lock_guard lock(mutex_);
    file_answers_.push_back(std::move(answer));
}

// A default FileAnswer has no file name, which show treats as a cancel.
void ScriptedUi::cancel_file() { answer_file(FileAnswer{}); }

std::vector<MessageBoxRequest> ScriptedUi::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> ScriptedUi::message_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : messages_) out.push_back(m.text);
    return out;
}

std::vector<ShownForm> ScriptedUi::forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
}

std::vector<FileDialogRequest> ScriptedUi::file_requests() const {
    std::lock_guard lock(mutex_);
    return file_requests_;
}

std::vector<std::string> ScriptedUi::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> ScriptedUi::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

std::size_t ScriptedUi::unused_answers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = message_answers_.size() + file_answers_.size();
    // A script counts once, however many steps it has: two message answers, one file answer and
    // one script of five steps give 4.
    for (const auto& [kind, scripts] : form_scripts_) n += scripts.size();
    return n;
}

void ScriptedUi::clear_record() {
    // Queued answers and the busy counters stay, so a test can clear the record halfway through a
    // scenario.
    std::lock_guard lock(mutex_);
    messages_.clear();
    forms_.clear();
    file_requests_.clear();
    log_.clear();
    problems_.clear();
}

bool ScriptedUi::busy() const { return busy_depth() > 0; }

int ScriptedUi::busy_depth() const {
    std::lock_guard lock(mutex_);
    return busy_depth_;
}

int ScriptedUi::busy_shows() const {
    std::lock_guard lock(mutex_);
    return busy_shows_;
}

// The caller must hold mutex_. Locking here would deadlock, since the mutex is not recursive and
// the callers already own it. The same goes for problem.
void ScriptedUi::note(std::string line) {
    try {
        log_.push_back(std::move(line));
    } catch (...) {
        // Only the record of what was shown; no memory for it must not fail the dialog it records.
    }
}

void ScriptedUi::problem(std::string line) {
    try {
        problems_.push_back(std::move(line));
    } catch (...) {
        // Only the record of what was shown; no memory for it must not fail the dialog it records.
    }
}

MessageBoxResult ScriptedUi::show(const MessageBoxRequest& request) noexcept {
    std::lock_guard lock(mutex_);
    try {
        messages_.push_back(request);
    } catch (...) {
        // Only the record of what was shown; no memory for it must not fail the dialog it records.
    }
    note("message: " + request.text);
    if (message_answers_.empty()) return first_button(request.buttons);
    const MessageBoxResult r = message_answers_.front();
    message_answers_.pop_front();
    return r;
}

// Works in three stages: under the lock it takes the script and records the form as shown, then it
// runs the steps unlocked, then it locks again to add the state the form was left in. It never
// closes the form itself; if no step did, run_modal cancels it afterwards.
void ScriptedUi::run(Presenter& form) noexcept {
    std::optional<FormScript> script;
    std::size_t index = 0;
    try {
        std::lock_guard lock(mutex_);
        ShownForm shown;
        shown.kind = form.kind();
        shown.caption = form.caption();
        shown.fields_shown = field_values(form);
        auto it = form_scripts_.find(form.kind());
        if (it != form_scripts_.end() && !it->second.empty()) {
            script = std::move(it->second.front());
            it->second.pop_front();
        }
        shown.scripted = script.has_value();
        // Kept as an index because forms shown by the steps append to forms_, which can move its
        // elements and invalidate a reference.
        index = forms_.size();
        forms_.push_back(std::move(shown));
        note("form: " + form.kind() + (form.caption().empty() ? "" : " " + form.caption()));
    } catch (...) {
        // The form is left open without a step having run, so run_modal cancels it.
        return;
    }
    // The presenter keeps its focus moves across shows. If it had 3 before this one and has 5 at
    // the end, only the last 2 belong to this show.
    const std::size_t focus_before = form.focus_moves().size();
    // Steps run without the lock held: actions show message boxes of their own.
    if (script) {
        for (const ScriptStep& step : *script) {
            // Tested before each step, so a script whose last step closes the form raises no
            // problem. Otherwise the first step left over is reported and the rest are dropped.
            if (form.closed()) {
                std::lock_guard lock(mutex_);
                problem(form.kind() + ": closed before \"" + step.describe + "\"");
                break;
            }
            bool done = false;
            try {
                // An empty function counts as a step that could not be done, as does one that
                // throws.
                done = step.apply && step.apply(form);
            } catch (...) {
                done = false;
            }
            // A failed step does not end the script; the following ones are still tried.
            if (!done) {
                std::lock_guard lock(mutex_);
                problem(form.kind() + ": could not " + step.describe);
            }
        }
    }
    try {
        std::lock_guard lock(mutex_);
        if (index >= forms_.size()) return;  // the record was cleared meanwhile
        ShownForm& shown = forms_[index];
        // Read before run_modal presses the cancel button of a form left open, so changes made by
        // that action do not show up here.
        shown.fields_left = field_values(form);
        const auto& moves = form.focus_moves();
        shown.focus_moves.assign(moves.begin() + static_cast<std::ptrdiff_t>(focus_before), moves.end());
    } catch (...) {
        // Only the record of what was shown; no memory for it must not fail the dialog it records.
    }
}

FileDialogResult ScriptedUi::show(const FileDialogRequest& request) noexcept {
    FileDialogResult result;
    // A cancelled dialog gives back the filter index it was asked with; the answer's index
    // replaces it only on acceptance.
    result.filter_index = request.filter_index;
    std::lock_guard lock(mutex_);
    try {
        file_requests_.push_back(request);
        note(std::string("file: ") + (request.kind == FileDialogKind::Open ? "open " : "save ") + request.title);
        if (file_answers_.empty()) return result;
        FileAnswer answer = std::move(file_answers_.front());
        // The answer is used up from here on, even if its name is refused below.
        file_answers_.pop_front();
        if (!answer.file_name) return result;
        // The extension is added first so that the checks and the overwrite test see the final
        // name: with default extension "sta", "run1" is tested as "run1.sta".
        std::string name = with_default_extension(request, *answer.file_name);
        if (std::string why = check_chosen_file(request, name); !why.empty()) {
            // A real dialog would not let the user leave with this name.
            problem("file dialog: " + why);
            return result;
        }
        // With an error code, exists returns false instead of throwing when the file system cannot
        // be queried; the name is then accepted without a prompt.
        std::error_code ec;
        if (request.kind == FileDialogKind::Save && request.has(FileDialogOverwritePrompt) &&
            std::filesystem::exists(name, ec)) {
            note("overwrite prompt: " + name);
            if (!answer.confirm_overwrite) return result;
        }
        result.file_name = std::move(name);
        result.filter_index = answer.filter_index;
    } catch (...) {
        // Any failure turns the dialog into a cancelled one.
        result.file_name.reset();
    }
    return result;
}

void ScriptedUi::begin() noexcept {
    std::lock_guard lock(mutex_);
    // Only the step from 0 to 1 shows the cursor. Two nested begin and end pairs log "busy" and
    // "normal" once each and add 1 to busy_shows_, while the depth reaches 2.
    if (busy_depth_++ == 0) {
        ++busy_shows_;
        note("busy");
    }
}

void ScriptedUi::end() noexcept {
    std::lock_guard lock(mutex_);
    // The depth stays at 0 on a surplus end, so the next begin still counts as coming up from
    // normal.
    if (busy_depth_ == 0) {
        problem("busy cursor ended more often than begun");
        return;
    }
    if (--busy_depth_ == 0) note("normal");
}

// Each setter's return value is kept for the destructor to put back. ui must outlive this object,
// since the process-wide pointers refer to it until then.
ScopedUi::ScopedUi(ScriptedUi& ui) noexcept
    : box_(set_message_box(&ui)),
      runner_(set_modal_runner(&ui)),
      files_(set_file_dialog(&ui)),
      busy_(set_busy_indicator(&ui)) {}

ScopedUi::~ScopedUi() {
    // Nested scopes must end innermost first, or an outer one's ui would be installed again after
    // that scope has ended.
    set_busy_indicator(busy_);
    set_file_dialog(files_);
    set_modal_runner(runner_);
    set_message_box(box_);
}

}  // namespace zeta::ui
