// ZetaControl ("ZetaControlProj.ZetaControl"): the control that sits in a workbook or
// document and carries out every toolbar command. The host add-in calls it through
// IToolbarSupport, the instrument state manager through ISetupInterface. It owns the
// analyzer server, the connection settings (IOSettingsClass), the captured instrument
// states (StateInfo) and the host data connection, keeps them in the host's property
// bag ("DataCWritten", "instrSetupInfoWritten", "IOSettingWritten", each followed by
// the entries of its object) and reconnects to the saved instrument when loaded.
//
// Every command catches its own failures and shows them in a message box; nothing is
// passed back to the caller. After every command that talked to the instrument it is
// returned to local control.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "analyzer_server/interfaces.h"
#include "host_utilities/interfaces.h"
#include "io_setting/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/date.h"
#include "platform/automation/object.h"
#include "platform/automation/ole.h"
#include "platform/automation/property_bag.h"
#include "platform/host_ifc/host_ifc.h"
#include "state_manager/interfaces.h"
#include "toolbar/data_connection.h"
#include "toolbar/measurement_series.h"

namespace zeta::toolbar {

using automation::Bstr;
using automation::ComPtr;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;
using automation::Variant;
using automation::VARIANT_BOOL;

inline constexpr Guid LIBID_ZetaControlProj = Guid::literal("{6A1E2F30-7C41-4B8E-9D15-3F0B2C7A8E01}");
inline constexpr Guid CLSID_ZetaControl = Guid::literal("{6A1E2F31-7C41-4B8E-9D15-3F0B2C7A8E01}");
inline constexpr const char16_t* kZetaControlProgId = u"ZetaControlProj.ZetaControl";

/// The toolbar commands of the host add-in (HostIfc). Dispatch identifiers 1 to 11.
struct IToolbarSupport : IDispatch {
    ZETA_INTERFACE("{6A1E2F32-7C41-4B8E-9D15-3F0B2C7A8E01}", IDispatch);
    virtual HRESULT get_ConnectedApplication(IDispatch** pVal) = 0;  ///< 1
    virtual HRESULT put_ConnectedApplication(IDispatch* newVal) = 0;
    virtual HRESULT DoConnect() = 0;                                                ///< 2
    virtual HRESULT DoDataTransfer(VARIANT_BOOL* doTransfer, automation::DATE* startDate) = 0;  ///< 3
    virtual HRESULT StartTransfer(VARIANT_BOOL* moreTransfers, automation::DATE* startDate) = 0;  ///< 4
    virtual HRESULT StopTransfer(automation::DATE* stopDate, VARIANT_BOOL changeToolbar) = 0;   ///< 5
    virtual HRESULT UpdateConnectedStatus() = 0;                                   ///< 6
    virtual HRESULT DoSaveScreenImage() = 0;                                       ///< 7
    virtual HRESULT DoSetup() = 0;                                                 ///< 8
    virtual HRESULT DoHelp() = 0;                                                  ///< 9
    virtual HRESULT DoAbout() = 0;                                                 ///< 10

protected:
    ~IToolbarSupport() = default;
};

/// The control's own interface: the analyzer server it drives. Dispatch identifier 1.
struct _Utilities : IDispatch {
    ZETA_INTERFACE("{6A1E2F33-7C41-4B8E-9D15-3F0B2C7A8E01}", IDispatch);
    virtual HRESULT get_ZetaServer(IDispatch** pVal) = 0;
    virtual HRESULT put_ZetaServer(IDispatch* newVal) = 0;

protected:
    ~_Utilities() = default;
};

const automation::InterfaceTable<IToolbarSupport>& dispatch_table(automation::dispatch_tag<IToolbarSupport>);
const automation::InterfaceTable<_Utilities>& dispatch_table(automation::dispatch_tag<_Utilities>);

class CZetaControl final
    : public automation::Object<CZetaControl, automation::DispatchImpl<IToolbarSupport>,
                                automation::DispatchImpl<hostifc::ISetupInterface>,
                                automation::DispatchImpl<_Utilities>,
                                automation::DispatchImpl<hostutil::IDebugContainer>, automation::IPersistPropertyBag,
                                automation::IOleObject> {
public:
    CZetaControl();
    ~CZetaControl() override;

    // IToolbarSupport
    HRESULT get_ConnectedApplication(IDispatch** pVal) override;
    HRESULT put_ConnectedApplication(IDispatch* newVal) override;
    HRESULT DoConnect() override;
    HRESULT DoDataTransfer(VARIANT_BOOL* doTransfer, automation::DATE* startDate) override;
    HRESULT StartTransfer(VARIANT_BOOL* moreTransfers, automation::DATE* startDate) override;
    HRESULT StopTransfer(automation::DATE* stopDate, VARIANT_BOOL changeToolbar) override;
    HRESULT UpdateConnectedStatus() override;
    HRESULT DoSaveScreenImage() override;
    HRESULT DoSetup() override;
    HRESULT DoHelp() override;
    HRESULT DoAbout() override;

    // ISetupInterface
    HRESULT get_Model(Bstr* pVal) override;
    HRESULT get_SetupValue(Variant* pVal) override;
    HRESULT put_SetupValue(const Variant& newVal) override;
    HRESULT get_Version(Bstr* pVal) override;
    HRESULT GetLegacyTessaroFileInfo(const Bstr& fileName, const Bstr& returnObjectProgID,
                                     IDispatch** result) override;

    // _Utilities
    HRESULT get_ZetaServer(IDispatch** pVal) override;
    HRESULT put_ZetaServer(IDispatch* newVal) override;

    // IDebugContainer: kept and handed back, nothing more.
    HRESULT get_DbgContainer(IDispatch** pVal) override;
    HRESULT put_DbgContainer(IDispatch* newVal) override;

    // IPersistPropertyBag
    HRESULT GetClassID(automation::CLSID* out) override;
    HRESULT InitNew() override;
    HRESULT Load(automation::IPropertyBag* bag, automation::IErrorLog* log) override;
    HRESULT Save(automation::IPropertyBag* bag, bool clear_dirty, bool save_all_properties) override;

    // IOleObject
    HRESULT SetClientSite(automation::IOleClientSite* site) override;
    HRESULT GetClientSite(automation::IOleClientSite** out) override;
    HRESULT Close(std::uint32_t save_option) override;

    // ---- for the command line and tests ----
    /// The server, created when absent.
    server::IZetaEZ* server();
    /// The connection settings, created and initialised when absent.
    iosetting::_IOSettingsClass* settings();
    state::_StateInfo* states() { return states_.get(); }
    DataConnection* data_connection() { return connection_.get(); }
    const MeasurementSeries* schedule() const { return series_.get(); }
    /// The control's state changed since it was saved (the host saves it).
    bool dirty() const { return dirty_; }
    /// Face buttons: "setups" enabled and "connect" image once connected.
    bool setups_enabled() const { return setups_enabled_; }
    int connect_image() const { return connect_image_; }
    /// The clock of the schedule (local time as a date).
    std::function<automation::DATE()> clock = [] { return automation::date_now(); };

private:
    void go_to_local() noexcept;
    /// The host's main window (the office host utilities' GetAppFrameWindow), 0 when
    /// there is none.
    std::int32_t app_frame_window() noexcept;
    bool spectrum_analysis_check();
    void show_connected();
    void init_settings();
    MeasurementSeries& series();
    void reset_series();

    ComPtr<server::IZetaEZ> server_;
    ComPtr<iosetting::_IOSettingsClass> settings_;
    ComPtr<state::_StateInfo> states_;
    std::unique_ptr<DataConnection> connection_;
    std::unique_ptr<MeasurementSeries> series_;
    ComPtr<automation::IOleClientSite> site_;
    ComPtr<IDispatch> debug_container_;
    bool dirty_ = false;
    bool setups_enabled_ = false;
    int connect_image_ = 0;
    std::int32_t hdc_ = 0;
};

HRESULT create_zeta_control(IUnknown* outer, const Guid& riid, void** out) noexcept;
ComPtr<IToolbarSupport> make_zeta_control();

/// The module's classes (ZetaControl) for registration or a local class table.
std::span<const automation::ClassEntry> zeta_control_classes();
std::shared_ptr<const automation::LibraryDesc> zeta_control_type_library_desc();

}  // namespace zeta::toolbar
