/*
 * Builds the connect, setup and About dialogs and ties their buttons to the controls and
 * connection they work on. The connect dialog passes settings to and from its I/O control, and a
 * disconnect reported by that control takes the I/O object away from the analyzer server and puts
 * the toolbar back to its initial state. The setup dialog hands state information to its own
 * control. Either control may fail to be created; its pointer then stays null and the later calls
 * skip it.
 */
#include "toolbar/control_dialogs.h"

#include "io_setting/io_setting.h"
#include "platform/automation/error_info.h"
#include "platform/ui/message_box.h"
#include "state_manager/instrument_state.h"

namespace zeta::toolbar {

using namespace automation;

frmConnect1::frmConnect1() : Presenter("frmConnect1") {
    set_caption("Connect To Omni/Zeta-R/S/T Spectrum Analyzer");
    add(helpBtn);
    add(closeButton);
    closeButton.is_cancel = true;
    if (succeeded(iosetting::create_io_setting(nullptr, iosetting::_IOSetting::iid, IOSetting1.put_void())) &&
        IOSetting1) {
        IOSetting1->put_ConnectButtonsVisible(VARIANT_TRUE);
        IOSetting1->put_SupportInstrumentsLabelVisible(VARIANT_TRUE);
        // The hook exists only on the concrete class, not on the interface. It captures this, so
        // the destructor has to clear it.
        if (auto* control = dynamic_cast<iosetting::CIOSetting*>(IOSetting1.get()))
            control->on_disconnect = [this] { disconnect(); };
    }
    helpBtn.on_press = [this] {
        if (dataC) dataC->DoHelp(applicationHwnd, 4);
    };
    closeButton.on_press = [this] {
        // Both are dropped before closing, so a later disconnect finds nothing to act on. dataC is
        // only borrowed and is not deleted here.
        m_server.reset();
        dataC = nullptr;
        close(ui::DialogResult::Cancel);
    };
}

frmConnect1::~frmConnect1() {
    // The control is reference counted and may outlive the dialog; a hook left in place would then
    // call into a destroyed object.
    if (auto* control = dynamic_cast<iosetting::CIOSetting*>(IOSetting1.get())) control->on_disconnect = nullptr;
}

void frmConnect1::set_IOsetting(iosetting::_IOSettingsClass* settings) {
    if (!IOSetting1) return;
    const HRESULT hr = IOSetting1->put_IOSettingInfo(settings);
    if (failed(hr)) {
        // The error text is taken right after the failed call, before another call can replace it;
        // without a description the HRESULT is shown in hex.
        const std::string why = read_error_fields(take_error_info().get()).description.utf8();
        ui::show_message_box(why.empty() ? hresult_hex(hr) : why, "", ui::MessageBoxButtons::Ok,
                             ui::MessageBoxIcon::None);
    }
}

ComPtr<iosetting::_IOSettingsClass> frmConnect1::IOsetting() const {
    ComPtr<iosetting::_IOSettingsClass> out;
    if (IOSetting1) IOSetting1->get_IOSettingInfo(out.put());
    return out;
}

void frmConnect1::disconnect() {
    SavedErrorInfo keep;
    ComPtr<server::IUtilities> utilities;
    if (m_server && succeeded(m_server->get_Utilities(utilities.put())) && utilities) utilities->put_IO(nullptr);
    if (dataC) {
        // A document connection throws when its toolbar is missing, and that must not turn a
        // disconnect into a failure.
        try {
            dataC->SetInitialToolbarState();
        } catch (const HResultError&) {
        }
    }
}

FrmSetup::FrmSetup() : Presenter("FrmSetup") {
    set_caption("Capture/Restore Settings");
    add(closeButton);
    closeButton.is_cancel = true;
    closeButton.on_press = [this] { close(ui::DialogResult::Cancel); };
    state::create_instrument_state(nullptr, state::_InstrumentState::iid, InstrumentState1.put_void());
}

void FrmSetup::SetInstrSetupInfo(state::_StateInfo* states) {
    // A failure is thrown to the caller here, whereas the connect dialog shows its own in a
    // message box.
    if (InstrumentState1) throw_if_failed(InstrumentState1->put_InstrumentStateInfo(states));
}

FrmAbout::FrmAbout() : Presenter("FrmAbout") {
    set_caption("About Omni/Zeta-R/S/T Series Spectrum Analyzers");
    for (ui::Part* p : std::initializer_list<ui::Part*>{&Label1, &supModelsCombo, &lblVersion, &txtAutVersion,
                                                        &closeButton})
        add(*p);
    txtAutVersion.visible = false;
    closeButton.is_cancel = true;
    closeButton.on_press = [this] { close(ui::DialogResult::Cancel); };
}

void FrmAbout::Init(const std::vector<std::string>& suppModels) {
    Label1.label = "Norvale Technologies Tessaro\r\nfor Omni / Zeta-R/S/T Series\r\nSpectrum Analyzers";
    supModelsCombo.items = suppModels;
}

void FrmAbout::cmdShowVersion_MouseDown(int button) {
    // The field starts hidden, so the first right press shows it and the second hides it again.
    if (button == 2) txtAutVersion.visible = !txtAutVersion.visible;
}

}  // namespace zeta::toolbar
