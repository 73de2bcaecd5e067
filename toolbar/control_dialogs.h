// The toolbar control's dialogs as presenters: the connect dialog around the I/O
// setting control, the Capture/Restore dialog around the instrument state control, and
// the About box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer_server/interfaces.h"
#include "io_setting/interfaces.h"
#include "platform/ui/presenter.h"
#include "state_manager/interfaces.h"
#include "toolbar/data_connection.h"

namespace zeta::toolbar {

class frmConnect1 : public ui::Presenter {
public:
    frmConnect1();
    ~frmConnect1() override;

    /// The connection settings control ("NvlIOSettingProj.IOSetting").
    automation::ComPtr<iosetting::_IOSetting> IOSetting1;
    automation::ComPtr<server::IZetaEZ> m_server;
    DataConnection* dataC = nullptr;
    std::int32_t applicationHwnd = 0;

    /// Hands the settings to IOSetting1 (a failure is shown in a message box).
    void set_IOsetting(iosetting::_IOSettingsClass* settings);
    automation::ComPtr<iosetting::_IOSettingsClass> IOsetting() const;

    ui::Button helpBtn{"helpBtn", "Help"};
    ui::Button closeButton{"closeButton", "Close"};

private:
    void disconnect();
};

class FrmSetup : public ui::Presenter {
public:
    FrmSetup();
    /// The instrument state control ("NvlInstrumentState.InstrumentState").
    automation::ComPtr<state::_InstrumentState> InstrumentState1;
    void SetInstrSetupInfo(state::_StateInfo* states);
    ui::Button closeButton{"closeButton", "Close"};
};

class FrmAbout : public ui::Presenter {
public:
    FrmAbout();
    void Init(const std::vector<std::string>& suppModels);
    /// A press of a mouse button on cmdShowVersion (right: 2) toggles txtAutVersion.
    void cmdShowVersion_MouseDown(int button);

    ui::Label Label1{"Label1", ""};
    ui::ListBox supModelsCombo{"supModelsCombo", "Supported Models:"};
    ui::Label lblVersion{"lblVersion", "Connectivity Components, Version 2.0"};
    ui::TextField txtAutVersion{"txtAutVersion", ""};
    ui::Button closeButton{"closeButton", "Close"};
};

}  // namespace zeta::toolbar
