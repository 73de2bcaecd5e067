// frmEditName: the small modal dialog that asks for a state's name and description.
// The caller initialises it with the item and the collection the name must be unique
// in, sets the caption, shows it with ui::run_modal and reads okSelected.
//
// OK with a name that differs from the one the dialog opened with, and that another
// state already carries (letter case aside), says so and keeps the dialog open with
// the focus back in the name field; otherwise the item takes the description and the
// name and the dialog closes. Cancel leaves the item untouched.
#pragma once

#include "platform/ui/presenter.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

class EditNameForm final : public ui::Presenter {
public:
    EditNameForm();

    /// Keeps item and collection, remembers the item's name as the opening name, and
    /// fills the fields from the item.
    HRESULT Init(_ItemStateInfo* parm1, _Collection* currCollection);

    /// True when the dialog was closed with OK after the item was updated.
    bool okSelected = false;

    ui::Label nameLabel{"nameLabel", "Name:"};
    ui::TextField nameTextBox{"nameTextBox", "Name:"};
    ui::Label descriptionLabel{"descriptionLabel", "Description:"};
    ui::TextField descriptionText{"descriptionText", "Description:", true};
    ui::Button okButton{"OK", "OK"};
    ui::Button cancelButton{"Cancel", "Cancel"};

private:
    void ok();
    void cancel();

    ComPtr<_ItemStateInfo> item_;
    ComPtr<_Collection> collection_;
    std::string opening_name_;
};

/// True when collection holds an item under key (letter case aside); leaves no error
/// information behind.
bool collection_has(_Collection* collection, const Bstr& key);

}  // namespace zeta::state
