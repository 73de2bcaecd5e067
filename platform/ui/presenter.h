// Presenters: forms without a toolkit.
//
// Every form and user control of the product is a plain C++ presenter class. It owns
// the state a view would draw (text fields, check boxes, lists, buttons with their
// enabled state, the selection, which part has the focus, the caption) and the
// actions behind the buttons. It never draws anything and never waits for the user
// itself: message boxes, file dialogs, modal shows and the busy cursor go through the
// small interfaces beside this header (message_box.h, file_dialog.h, modal.h,
// busy_cursor.h), whose implementation the program installs once for the process.
//
//   class NameDialog : public Presenter {
//   public:
//       NameDialog() : Presenter("NameDialog") {
//           add(name); add(ok);
//           ok.is_default = true;
//           ok.on_press = [this] { if (!name.text.empty()) close(DialogResult::Ok); };
//       }
//       TextField name{"nameTextBox", "Name:"};
//       Button ok{"OK", "OK"};
//   };
//
// A view (the desktop app draws presenters with Qt Widgets) builds one widget per
// part in parts(), writes the user's edits into the parts (text, checked, selected)
// and calls press() for a click; after every press it reads all parts again, since
// an action may change any of them. A presenter that is shown modally runs until one
// of its actions calls close(); run_modal (modal.h) hands it to the modal runner in
// force. The scripted runner (scripted_ui.h) does what a user would do: it fills
// fields and presses buttons by part name, so tests and the command line drive the
// very code the desktop runs.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::ui {

enum class PartKind { Label, TextField, CheckBox, ListBox, ListView, Button };

/// One part of a form. name is the part's identity (what scripts and views use);
/// label is the text the user sees beside or on it. Texts are UTF-8.
struct Part {
    Part(PartKind k, std::string n, std::string l) : kind(k), name(std::move(n)), label(std::move(l)) {}
    virtual ~Part() = default;
    Part(const Part&) = delete;
    Part& operator=(const Part&) = delete;

    const PartKind kind;
    const std::string name;
    std::string label;
    bool enabled = true;
    bool visible = true;
};

struct Label final : Part {
    Label(std::string n, std::string l) : Part(PartKind::Label, std::move(n), std::move(l)) {}
};

struct TextField final : Part {
    TextField(std::string n, std::string l, bool multi = false)
        : Part(PartKind::TextField, std::move(n), std::move(l)), multiline(multi) {}
    std::string text;
    bool multiline;
};

struct CheckBox final : Part {
    CheckBox(std::string n, std::string l) : Part(PartKind::CheckBox, std::move(n), std::move(l)) {}
    bool checked = false;
};

/// A drop-down or list box of single texts.
struct ListBox final : Part {
    ListBox(std::string n, std::string l) : Part(PartKind::ListBox, std::move(n), std::move(l)) {}
    std::vector<std::string> items;
    std::optional<std::size_t> selected;  ///< index into items
};

/// A report-style list: rows of cells under column headers, each row with an
/// optional small icon (by key; empty for none).
struct ListView final : Part {
    struct Column {
        std::string header;
        double width_fraction = 0;  ///< of the list's width; 0 leaves it to the view
    };
    struct Row {
        std::vector<std::string> cells;
        std::string icon;
    };
    ListView(std::string n, std::string l) : Part(PartKind::ListView, std::move(n), std::move(l)) {}

    std::vector<Column> columns;
    std::vector<Row> rows;
    std::optional<std::size_t> selected;  ///< index into rows

    /// The first cell of the selected row, or empty when nothing is selected.
    std::string selected_text() const;
};

struct Button final : Part {
    Button(std::string n, std::string l) : Part(PartKind::Button, std::move(n), std::move(l)) {}
    bool is_default = false;  ///< pressed by Enter
    bool is_cancel = false;   ///< pressed by Escape and when the window is closed
    std::function<void()> on_press;
};

enum class DialogResult { None, Ok, Cancel };

class Presenter {
public:
    /// kind names the form ("frmEditName"); scripts choose their answers by it.
    explicit Presenter(std::string kind) : kind_(std::move(kind)) {}
    virtual ~Presenter() = default;
    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    const std::string& kind() const { return kind_; }
    const std::string& caption() const { return caption_; }
    void set_caption(std::string caption) { caption_ = std::move(caption); }

    /// Parts in tab order.
    const std::vector<Part*>& parts() const { return parts_; }
    /// The part of that name, or null (also when it is not of type T).
    template <class T = Part>
    T* find(std::string_view name) const {
        for (Part* p : parts_)
            if (p->name == name) return dynamic_cast<T*>(p);
        return nullptr;
    }

    /// Name of the part holding the focus (empty: none).
    const std::string& focus() const { return focus_; }
    /// Moves the focus; every move is kept in focus_moves(). False when no enabled,
    /// visible part has that name.
    bool set_focus(std::string_view name);
    const std::vector<std::string>& focus_moves() const { return focus_moves_; }

    /// Runs the action of an enabled, visible button. False (nothing done) otherwise.
    /// Actions report their failures to the user themselves and must not throw: a view
    /// calls them straight from a click.
    bool press(std::string_view name);
    /// The default button and the cancel button, if there are any.
    Button* default_button() const;
    Button* cancel_button() const;

    /// Ends a modal show with result (the form is hidden, not destroyed).
    void close(DialogResult result) { result_ = result; }
    /// The result a modal show ended with; None while it is still shown.
    DialogResult result() const { return result_; }
    bool closed() const { return result_ != DialogResult::None; }
    /// Called by the modal runner before it shows the form again.
    void reopen() { result_ = DialogResult::None; }

protected:
    /// Enters a part that the derived class owns (it must outlive the presenter's use).
    void add(Part& part) { parts_.push_back(&part); }

private:
    std::string kind_;
    std::string caption_;
    std::vector<Part*> parts_;
    std::string focus_;
    std::vector<std::string> focus_moves_;
    DialogResult result_ = DialogResult::None;
};

}  // namespace zeta::ui
