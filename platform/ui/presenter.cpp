/*
 * Looks up a form's parts by name or role and acts on them only when they are enabled and visible.
 */
#include "platform/ui/presenter.h"

namespace zeta::ui {

std::string ListView::selected_text() const {
    // The index may be stale, since rows can shrink without selected being reset.
    if (!selected || *selected >= rows.size() || rows[*selected].cells.empty()) return {};
    return rows[*selected].cells.front();
}

bool Presenter::set_focus(std::string_view name) {
    Part* p = find(name);
    if (!p || !p->enabled || !p->visible) return false;
    focus_ = p->name;
    focus_moves_.push_back(focus_);
    return true;
}

bool Presenter::press(std::string_view name) {
    Button* b = find<Button>(name);
    if (!b || !b->enabled || !b->visible) return false;
    // A button without an action still counts as pressed.
    if (b->on_press) b->on_press();
    return true;
}

Button* Presenter::default_button() const {
    // With several flagged buttons the first one added wins, even if disabled.
    for (Part* p : parts_)
        if (auto* b = dynamic_cast<Button*>(p); b && b->is_default) return b;
    return nullptr;
}

Button* Presenter::cancel_button() const {
    for (Part* p : parts_)
        if (auto* b = dynamic_cast<Button*>(p); b && b->is_cancel) return b;
    return nullptr;
}

}  // namespace zeta::ui
