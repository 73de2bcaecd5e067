/*
 * Runs the name and description dialog: Init copies the item's texts into the fields, and OK
 * writes them back once the name is found free. The item's new name does not change its key in the
 * collection; that is left to the caller. Init must come before the dialog is shown.
 */
#include "state_manager/edit_name_form.h"

#include "platform/automation/error_info.h"
#include "state_manager/messages.h"

namespace zeta::state {

using namespace automation;

bool collection_has(_Collection* collection, const Bstr& key) {
    if (!collection) return false;
    Variant found;
    const bool has = succeeded(collection->Item(Variant::bstr(key), &found));
    // A miss is an ordinary answer here, so its error information must not linger for a later
    // failure to pick up.
    clear_error_info();
    return has;
}

EditNameForm::EditNameForm() : Presenter("frmEditName") {
    add(nameLabel);
    add(nameTextBox);
    add(descriptionLabel);
    add(descriptionText);
    add(okButton);
    add(cancelButton);
    okButton.is_default = true;
    cancelButton.is_cancel = true;
    okButton.on_press = [this] { ok(); };
    cancelButton.on_press = [this] { cancel(); };
}

HRESULT EditNameForm::Init(_ItemStateInfo* parm1, _Collection* currCollection) {
    if (!parm1) return E_POINTER;
    item_ = ComPtr<_ItemStateInfo>(parm1);
    // The collection may be null; collection_has then answers false and any name is accepted.
    collection_ = ComPtr<_Collection>(currCollection);
    Bstr name;
    Bstr description;
    if (HRESULT hr = item_->get_Name(&name); failed(hr)) return hr;
    if (HRESULT hr = item_->get_Description(&description); failed(hr)) return hr;
    opening_name_ = name.utf8();
    descriptionText.text = description.utf8();
    nameTextBox.text = opening_name_;
    set_focus("nameTextBox");
    return S_OK;
}

void EditNameForm::ok() {
    // An unchanged name skips the lookup: when a listed state is edited, the collection already
    // holds that state under it.
    if (nameTextBox.text != opening_name_ && collection_has(collection_.get(), Bstr::from_utf8(nameTextBox.text))) {
        show_error(name_in_use_text(nameTextBox.text));
        set_focus("nameTextBox");
        return;
    }
    okSelected = true;
    if (item_) {
        item_->put_Description(Bstr::from_utf8(descriptionText.text));
        item_->put_Name(Bstr::from_utf8(nameTextBox.text));
    }
    close(ui::DialogResult::Ok);
}

void EditNameForm::cancel() {
    okSelected = false;
    close(ui::DialogResult::Cancel);
}

}  // namespace zeta::state
