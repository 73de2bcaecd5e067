/*
 * Carries out the toolbar commands of a host application by joining a data connection for the
 * spreadsheet or document host, the analyzer server, the I/O settings and the measurement series.
 * The server, settings and series are made when first needed; the series refers to the connection
 * and the server, so it is dropped when either is replaced. Commands such as DoConnect and
 * DoDataTransfer show a failure in a message box and still answer S_OK, whereas the property calls
 * hand the failure back as an HRESULT. Load and Save move the state through a property bag, in
 * which flags tell which parts are present.
 */
#include "toolbar/zeta_control.h"

#include "analyzer_server/registration.h"
#include "io_setting/io_settings_class.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/ui/busy_cursor.h"
#include "platform/ui/message_box.h"
#include "platform/ui/modal.h"
#include "serial_settings/rs232_config.h"
#include "state_manager/collection.h"
#include "state_manager/legacy_state_file.h"
#include "state_manager/state_info.h"
#include "toolbar/control_dialogs.h"
#include "toolbar/host_calls.h"
#include "toolbar/repeated_measurements.h"

namespace zeta::toolbar {

using namespace automation;

// Maps member numbers to methods for callers that go through IDispatch, and describes the
// interface for the type library. The numbers are a contract with such callers: keep them when
// adding members. Reading and setting the application share number 1, as the two sides of one
// property.
const InterfaceTable<IToolbarSupport>& dispatch_table(dispatch_tag<IToolbarSupport>) {
    using I = IToolbarSupport;
    // Built on the first call and kept, so the reference handed out stays valid.
    static const InterfaceTable<I> table =
        describe_interface<I>(u"IToolbarSupport", u"The toolbar commands of the host add-in")
            .propget(1, u"ConnectedApplication", &I::get_ConnectedApplication, u"The host application",
                     {out_retval(u"pVal")})
            .propputref(1, u"ConnectedApplication", &I::put_ConnectedApplication, u"The host application",
                        {in(u"newVal")})
            .method(2, u"DoConnect", &I::DoConnect, u"Shows the connect dialog")
            .method(3, u"DoDataTransfer", &I::DoDataTransfer, u"Get Data: the dialog and the first start",
                    {out(u"doTransfer", VT_BOOL), out(u"startDate", VT_DATE)})
            .method(4, u"StartTransfer", &I::StartTransfer, u"One measurement of the schedule",
                    {out(u"moreTransfers", VT_BOOL), out(u"startDate", VT_DATE)})
            .method(5, u"StopTransfer", &I::StopTransfer, u"Ends a series of measurements",
                    {out(u"stopDate", VT_DATE), in(u"changeToolbar", VT_BOOL)})
            .method(6, u"UpdateConnectedStatus", &I::UpdateConnectedStatus, u"Shows the connected instrument")
            .method(7, u"DoSaveScreenImage", &I::DoSaveScreenImage, u"Get Screen Image")
            .method(8, u"DoSetup", &I::DoSetup, u"Capture/Restore Settings")
            .method(9, u"DoHelp", &I::DoHelp, u"Help")
            .method(10, u"DoAbout", &I::DoAbout, u"About");
    return table;
}

const InterfaceTable<_Utilities>& dispatch_table(dispatch_tag<_Utilities>) {
    static const InterfaceTable<_Utilities> table =
        describe_interface<_Utilities>(u"_Utilities", u"The control's analyzer server")
            .propget(1, u"ZetaServer", &_Utilities::get_ZetaServer, u"The analyzer server", {out_retval(u"pVal")})
            .propputref(1, u"ZetaServer", &_Utilities::put_ZetaServer, u"The analyzer server", {in(u"newVal")});
    return table;
}

namespace {

constexpr HRESULT kAppNotSet = static_cast<HRESULT>(0x80040005);

void critical(const std::string& text) {
    ui::show_message_box(text, "Error", ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::Critical);
}

std::string description_of(const std::exception& e) { return e.what(); }

// Must be called from inside a catch block: it rethrows the exception being handled to learn its
// type, and with none active the bare throw would terminate the program.
std::string current_description() {
    try {
        throw;
    } catch (const std::exception& e) {
        return description_of(e);
    } catch (...) {
        return "Unknown error";
    }
}

// Records the error for automation callers and then throws. The commands that call this catch it
// themselves, so the user sees the text in their message box.
[[noreturn]] void app_not_set() {
    report_error(kAppNotSet, IToolbarSupport::iid, u"ZetaControl::IToolbarSupport_DoDataTransfer",
                 u"Application Object Not Set");
    throw HResultError(kAppNotSet, "Application Object Not Set");
}

// Changes the letters a to z and nothing else, which lets addresses that differ in case compare as
// equal.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Answers the empty string for a null pointer or an object without the IIO interface, so the
// caller can compare addresses without testing first.
std::string address_of(IUnknown* io) {
    if (!io) return "";
    Bstr a;
    SavedErrorInfo keep;
    if (auto iio = ComPtr<IUnknown>(io).try_query<io::IIO>()) iio->get_Address(&a);
    return upper(a.utf8());
}

// A value that is not an array gives an empty list rather than a failure.
std::vector<std::string> strings_of(const Variant& v) {
    std::vector<std::string> out;
    if (const SafeArray* a = v.as_array())
        for (std::size_t i = 0; i < a->size(); ++i) out.push_back(utf8_of(a->at(i)));
    return out;
}

ComPtr<server::IZetaEZ> new_server() {
    ComPtr<server::IZetaEZ> ez;
    check(co_create_instance(server::CLSID_ZetaEZ, nullptr, server::IZetaEZ::iid, ez.put_void()));
    return ez;
}

// Throws for a failed call and also for a successful one that delivers nothing, so callers may use
// the result without a null test.
ComPtr<server::IUtilities> utilities_of(server::IZetaEZ* ez) {
    ComPtr<server::IUtilities> u;
    check(ez->get_Utilities(u.put()));
    if (!u) throw HResultError(E_POINTER, "The server has no utilities");
    return u;
}

}  // namespace

CZetaControl::CZetaControl() = default;
CZetaControl::~CZetaControl() = default;

// The pointer is borrowed from server_ and needs no release. After put_ZetaServer has been given
// null, the next call here makes a new server.
server::IZetaEZ* CZetaControl::server() {
    if (!server_) server_ = new_server();
    return server_.get();
}

// Needs settings_ to be set already. Load calls this after reading the bag, so the instrument
// class, models, server version and I/O configurations are set anew here even when the settings
// were restored.
void CZetaControl::init_settings() {
    auto* s = settings_.get();
    check(s->put_InstrumentClass(Bstr(u"Spectrum Analyzer")));
    // The models and the version come from a server of its own, released at the end of this
    // function; server_ is neither made nor used here.
    auto separate = new_server();
    Variant models;
    check(separate->get_SupportedModels(&models));
    std::vector<std::u16string> texts;
    for (const auto& m : strings_of(models)) texts.push_back(Bstr::from_utf8(m).str());
    check(s->put_SupportedModels(iosetting::keyed_text_collection(texts).get()));
    Bstr version;
    check(utilities_of(separate.get())->get_ComponentVersion(&version));
    check(s->put_AutomationServerVersion(version));
    // Builds the collection of I/O configurations with one entry, the serial defaults, stored
    // under the key "RS232".
    auto configs = state::make_collection();
    auto rs232 = serial::make_rs232_config();
    check(rs232->put_baudRate(9600));
    check(rs232->put_CharacterSize(8));
    check(rs232->put_handshake(3));
    check(rs232->put_Parity(1));
    check(configs->Add(Variant::dispatch(rs232.get()), Variant(u"RS232"), Variant::missing(), Variant::missing()));
    check(s->put_IOConfigurationObjects(configs.get()));
}

iosetting::_IOSettingsClass* CZetaControl::settings() {
    if (!settings_) {
        // Stored before it is filled, because init_settings works on settings_.
        settings_ = iosetting::make_io_settings_class();
        init_settings();
    }
    return settings_.get();
}

// The caller must have checked connection_, which is dereferenced here when the series is made.
// The series then lives on until reset_series, so its remaining count survives from one
// StartTransfer to the next.
MeasurementSeries& CZetaControl::series() {
    if (!series_) {
        series_ = std::make_unique<MeasurementSeries>(*connection_, server());
        // Asks the control's clock at each call instead of copying it, so a clock set later also
        // reaches a series that already exists.
        series_->clock = [this] { return clock(); };
    }
    return *series_;
}

void CZetaControl::reset_series() { series_.reset(); }

// Works on server_ directly, so it never creates a server just to release the instrument. Without
// a server, an I/O object or a GPIB interface on that object it does nothing. Since it cannot
// throw, the commands may call it from their catch blocks.
void CZetaControl::go_to_local() noexcept {
    SavedErrorInfo keep;
    try {
        if (!server_) return;
        ComPtr<server::IUtilities> u;
        if (failed(server_->get_Utilities(u.put())) || !u) return;
        ComPtr<IUnknown> io;
        if (succeeded(u->get_IO(io.put())) && io)
            if (auto gpib = io.try_query<io::IIOGpib>()) gpib->GoToLocal();
    } catch (...) {
        // Returning to local is a courtesy after the command; its failure must not replace the command's result.
    }
}

// True when the configuration could be read and contains "SAN" or "NONE" anywhere in its text, in
// capitals. A failed read counts as unsupported.
bool CZetaControl::spectrum_analysis_check() {
    Bstr configuration;
    bool ok = false;
    {
        SavedErrorInfo keep;
        ok = succeeded(server()->get_InstrumentConfiguration(&configuration));
    }
    const std::string c = configuration.utf8();
    ok = ok && (c.find("SAN") != std::string::npos || c.find("NONE") != std::string::npos);
    go_to_local();
    return ok;
}

// The two fields are set even without a data connection; the host's buttons and icon follow if
// there is one. The failure path of Load puts the fields back to false and 0.
void CZetaControl::show_connected() {
    setups_enabled_ = true;
    connect_image_ = 4;
    if (connection_) {
        connection_->EnableToolbarButtons();
        connection_->UpdateConnectedIconAndTooltip(utf16_to_utf8(iosetting::selected_host_of(settings())));
    }
}

// ---- IToolbarSupport ----

HRESULT CZetaControl::get_ConnectedApplication(IDispatch** pVal) {
    ZETA_AUTOMATION_TRY {
        *pVal = nullptr;
        if (connection_) connection_->app().copy_to(pVal);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IToolbarSupport::iid, u"ZetaControl")
}

HRESULT CZetaControl::put_ConnectedApplication(IDispatch* newVal) {
    ZETA_AUTOMATION_TRY {
        auto* self = static_cast<IToolbarSupport*>(this);
        if (connection_) {
            // An existing connection is kept and given the new application. This is also how a
            // connection restored by Load, which starts with a null application, gets its host.
            connection_->Init(newVal, server(), self, hdc_);
            return S_OK;
        }
        std::unique_ptr<DataConnection> c = std::make_unique<ExcelDataConnection>();
        if (!c->Init(newVal, server(), self, hdc_)) {
            // The spreadsheet connection is tried first, and an Init that answers false means
            // trying the document one. If both decline, connection_ stays empty and S_OK is still
            // returned; the commands that need a host report it later.
            c = std::make_unique<WordDataConnection>();
            if (!c->Init(newVal, server(), self, hdc_)) c.reset();
        }
        reset_series();
        connection_ = std::move(c);
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IToolbarSupport::iid, u"ZetaControl")
}

// Lets the user choose an instrument and gives the chosen I/O object to the server. Without a
// choice the server keeps the I/O object it has. The instrument is returned to local control on
// success and on failure alike.
HRESULT CZetaControl::DoConnect() {
    try {
        dirty_ = true;
        // Without a data connection there is no host to show the busy cursor, so a local one is
        // used; being optional, it can be ended before the dialog opens.
        std::optional<ui::BusyCursor> hourglass;
        if (connection_)
            connection_->SetBusyCursor(true);
        else
            hourglass.emplace();
        frmConnect1 dialog;
        dialog.set_IOsetting(settings());
        dialog.m_server = server();
        dialog.dataC = connection_.get();
        dialog.applicationHwnd = connection_ ? app_frame_window() : 0;
        if (connection_) connection_->SetBusyCursor(false);
        hourglass.reset();
        // Read before the dialog runs, because the dialog works on these settings and may hand
        // back others; the old host is needed for the comparison below.
        const std::u16string old_host = iosetting::selected_host_of(settings());
        ui::run_modal(dialog);

        // A dialog that hands back nothing leaves the present settings in place.
        if (auto taken = dialog.IOsetting()) settings_ = taken;
        ComPtr<io::IIO> chosen;
        check(settings_->get_IOObject(chosen.put()));
        if (chosen) {
            auto u = utilities_of(server());
            ComPtr<IUnknown> current;
            check(u->get_IO(current.put()));
            const std::string old_address = address_of(current.get());
            const std::string new_address = address_of(chosen.get());
            // With the same address on the same host, the server's present I/O object stays in use
            // and is written back to the settings. The comparison ignores case, and it needs the
            // host as well because two hosts can use equal addresses. If either differs, the
            // server gets the new object and the toolbar shows the connection.
            if (current && old_address == new_address && old_host == iosetting::selected_host_of(settings_.get())) {
                ComPtr<io::IIO> keep = current.try_query<io::IIO>();
                check(settings_->put_IOObject(keep.get()));
            } else {
                check(u->put_IO(chosen.get()));
                show_connected();
            }
        }
        go_to_local();
    } catch (...) {
        ui::show_message_box("Do Connect Failed\r\nError Description:" + current_description(), "",
                             ui::MessageBoxButtons::Ok, ui::MessageBoxIcon::None);
        go_to_local();
    }
    return S_OK;
}

// doTransfer starts as False, so each failure path already has its answer. startDate is written
// only for a True answer and otherwise keeps the caller's value.
HRESULT CZetaControl::DoDataTransfer(VARIANT_BOOL* doTransfer, DATE* startDate) {
    *doTransfer = VARIANT_FALSE;
    try {
        if (!connection_) {
            // No transfer can follow without a connection; the check just decides which message
            // the user gets, the unsupported measurement or the missing application.
            if (!spectrum_analysis_check()) {
                critical("Data Transfer is not supported\r\nfor this measurement function\r\nor when a measurement "
                         "personality is enabled.");
                return S_OK;
            }
            dirty_ = true;
            app_not_set();
        }
        dirty_ = true;
        DATE start = 0;
        const bool go = series().DoDataTransfer(&start);
        if (go) *startDate = start;
        *doTransfer = go ? VARIANT_TRUE : VARIANT_FALSE;
    } catch (...) {
        critical("Data Transfer Failure\r\nError Description: " + current_description());
    }
    return S_OK;
}

// Takes one measurement and tells the host whether to schedule another. After a failure
// moreTransfers remains False, which ends the host's schedule, and startDate is not written.
HRESULT CZetaControl::StartTransfer(VARIANT_BOOL* moreTransfers, DATE* startDate) {
    *moreTransfers = VARIANT_FALSE;
    try {
        if (!connection_) app_not_set();
        DATE next = 0;
        const bool more = series().StartTransfer(&next);
        if (more) *startDate = next;
        *moreTransfers = more ? VARIANT_TRUE : VARIANT_FALSE;
    } catch (...) {
        critical("Failed to transfer data to Excel Spreadsheet\r\nError: " + current_description());
        go_to_local();
    }
    return S_OK;
}

HRESULT CZetaControl::StopTransfer(DATE* stopDate, VARIANT_BOOL changeToolbar) {
    *stopDate = 0;
    // Without a connection there can be no series, so the answer is the date 0.
    if (!connection_) return S_OK;
    *stopDate = series().StopTransfer(changeToolbar != VARIANT_FALSE);
    return S_OK;
}

HRESULT CZetaControl::UpdateConnectedStatus() {
    try {
        if (connection_)
            connection_->UpdateConnectedIconAndTooltip(utf16_to_utf8(iosetting::selected_host_of(settings())));
    } catch (...) {
        // The status icon is cosmetic; a host that cannot show it changes nothing the user asked for.
    }
    return S_OK;
}

HRESULT CZetaControl::DoSaveScreenImage() {
    try {
        // Tested before the connection is used; the exception lands in the handler below, which
        // shows the message.
        if (!connection_) app_not_set();
        connection_->DoPictureTransfer();
        go_to_local();
    } catch (...) {
        critical("Failed to transfer image to application.\r\nError Description: " + current_description());
        go_to_local();
    }
    return S_OK;
}

// Lends the control to the saved states as their way to the instrument while the dialog runs:
// through ISetupInterface they can reach get_SetupValue and put_SetupValue further down.
HRESULT CZetaControl::DoSetup() {
    try {
        dirty_ = true;
        // Made once and kept for later calls, so Save finds the captured states and writes them to
        // the bag.
        if (!states_) states_ = state::make_state_info();
        check(states_->put_SetupInterface(static_cast<hostifc::ISetupInterface*>(this)));
        FrmSetup dialog;
        dialog.SetInstrSetupInfo(states_.get());
        ui::run_modal(dialog);
        dirty_ = true;
        // The control owns states_, so the pointer back to the control is withdrawn when the
        // dialog is over; the handler below does the same after a failure.
        states_->put_SetupInterface(nullptr);
    } catch (...) {
        const std::string why = current_description();
        if (states_) states_->put_SetupInterface(nullptr);
        critical("Failed to do state management.\r\nError Description: " + why);
    }
    return S_OK;
}

HRESULT CZetaControl::DoHelp() {
    try {
        // Help is shown through the host, so without a data connection the command does nothing.
        if (connection_) connection_->DoHelp(app_frame_window(), -1);
    } catch (...) {
        // Help has no result for the caller; a host without a viewer shows nothing.
    }
    return S_OK;
}

// Shows the models and the server version held in the settings, which init_settings took from a
// server; the connected instrument is not asked.
HRESULT CZetaControl::DoAbout() {
    try {
        FrmAbout about;
        ComPtr<state::_Collection> models;
        check(settings()->get_SupportedModels(models.put()));
        std::vector<std::string> names;
        for (const auto& t : iosetting::collection_texts(models.get())) names.push_back(utf16_to_utf8(t));
        about.Init(names);
        Bstr version;
        check(settings()->get_AutomationServerVersion(&version));
        about.txtAutVersion.text = "Omni/Zeta Server version: \r\n" + version.utf8();
        ui::run_modal(about);
    } catch (...) {
        critical(current_description());
    }
    return S_OK;
}

// ---- ISetupInterface ----

HRESULT CZetaControl::get_Model(Bstr* pVal) {
    ZETA_AUTOMATION_TRY { return utilities_of(server())->get_InstrumentModel(pVal); }
    ZETA_AUTOMATION_CATCH(hostifc::ISetupInterface::iid, u"ZetaControl")
}

// Reads the whole instrument state. The result of the read is held while the instrument returns to
// local control, so the caller gets that result and not one of the later call.
HRESULT CZetaControl::get_SetupValue(Variant* pVal) {
    ZETA_AUTOMATION_TRY {
        const HRESULT hr = utilities_of(server())->ReadStateData(pVal);
        go_to_local();
        return hr;
    }
    ZETA_AUTOMATION_CATCH(hostifc::ISetupInterface::iid, u"ZetaControl")
}

// The counterpart of get_SetupValue: sends a stored state to the instrument, returns it to local
// control and answers with the result of the write.
HRESULT CZetaControl::put_SetupValue(const Variant& newVal) {
    ZETA_AUTOMATION_TRY {
        const HRESULT hr = utilities_of(server())->WriteStateData(newVal);
        go_to_local();
        return hr;
    }
    ZETA_AUTOMATION_CATCH(hostifc::ISetupInterface::iid, u"ZetaControl")
}

HRESULT CZetaControl::get_Version(Bstr* pVal) {
    ZETA_AUTOMATION_TRY { return utilities_of(server())->get_InstrumentFirmwareVersion(pVal); }
    ZETA_AUTOMATION_CATCH(hostifc::ISetupInterface::iid, u"ZetaControl")
}

HRESULT CZetaControl::GetLegacyTessaroFileInfo(const Bstr& fileName, const Bstr& returnObjectProgID,
                                               IDispatch** result) {
    return state::get_legacy_tessaro_file_info(fileName, returnObjectProgID, result);
}

// ---- _Utilities ----

HRESULT CZetaControl::get_ZetaServer(IDispatch** pVal) {
    ZETA_AUTOMATION_TRY {
        *pVal = nullptr;
        return ComPtr<IDispatch>(server()).copy_to(pVal);
    }
    ZETA_AUTOMATION_CATCH(_Utilities::iid, u"ZetaControl")
}

// Exchanges the analyzer server. An object without the IZetaEZ interface is refused before
// anything changes; null empties server_, and server() then makes a new one when it is next
// needed, which is at once if there is a connection.
HRESULT CZetaControl::put_ZetaServer(IDispatch* newVal) {
    ZETA_AUTOMATION_TRY {
        ComPtr<server::IZetaEZ> ez;
        if (newVal) check(newVal->QueryInterface(server::IZetaEZ::iid, ez.put_void()));
        server_ = ez;
        reset_series();
        if (connection_) {
            // The data connection keeps the server it was made with: a new one of the
            // same kind takes over its settings and the new server.
            auto bag = make_object<PropertyBag>();
            // Taken from the old connection while it still exists: its settings go into a
            // temporary bag and its application is held by a reference of its own.
            connection_->WriteProperties(*bag);
            ComPtr<IDispatch> app = connection_->app();
            std::unique_ptr<DataConnection> c;
            if (connection_->SavedDataCValue() == WordSaved)
                c = std::make_unique<WordDataConnection>();
            else
                c = std::make_unique<ExcelDataConnection>();
            c->ReadProperties(*bag);
            connection_.reset();
            // Initialised after its properties have been read and the old connection is gone. If
            // Init answers false, connection_ stays empty and the control has no application until
            // one is set again.
            if (c->Init(app.get(), server(), static_cast<IToolbarSupport*>(this), hdc_)) connection_ = std::move(c);
        }
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(_Utilities::iid, u"ZetaControl")
}

// ---- IDebugContainer ----

HRESULT CZetaControl::get_DbgContainer(IDispatch** pVal) { return debug_container_.copy_to(pVal); }
HRESULT CZetaControl::put_DbgContainer(IDispatch* newVal) { return debug_container_ = newVal, S_OK; }

// Answers 0 when the helper object is missing or its call fails, so callers can pass the result on
// without handling an error.
std::int32_t CZetaControl::app_frame_window() noexcept {
    SavedErrorInfo keep;
    auto utilities = create<hostutil::IVCUtilities>("hostutil.VCUtilities");
    std::int32_t window = 0;
    if (!utilities || failed(utilities->GetAppFrameWindow(static_cast<IToolbarSupport*>(this), &window))) return 0;
    return window;
}

// ---- IPersistPropertyBag ----

HRESULT CZetaControl::GetClassID(CLSID* out) { return *out = CLSID_ZetaControl, S_OK; }

HRESULT CZetaControl::InitNew() { return S_OK; }

// Restores the connection, the saved states and the I/O settings, in that order. A failure does
// not reach the host: the handler puts the control into its disconnected state and the answer is
// S_OK.
HRESULT CZetaControl::Load(IPropertyBag* bag, IErrorLog*) {
    auto read = [&](const char16_t* name, Variant fallback) {
        Variant v = fallback;
        // A name missing from the bag counts as the fallback, and the value is set again in case
        // the failed read changed it.
        if (failed(bag->Read(name, &v, nullptr))) v = fallback;
        return v;
    };
    try {
        const std::int32_t saved = read(u"DataCWritten", Variant::i4(0)).as_i4();
        if (saved != 0) {
            std::unique_ptr<DataConnection> c;
            // 0 meant no connection and was sorted out above; a value other than ExcelSaved is
            // taken as the document connection.
            if (saved == ExcelSaved)
                c = std::make_unique<ExcelDataConnection>();
            else
                c = std::make_unique<WordDataConnection>();
            // The connection reads from the platform's own PropertyBag class, not from the
            // interface; with another bag it keeps its defaults. Save makes the same distinction.
            if (auto* pb = dynamic_cast<PropertyBag*>(bag)) c->ReadProperties(*pb);
            // The application is not known while loading, hence the null; put_ConnectedApplication
            // supplies it to this same connection later.
            c->Init(nullptr, server(), static_cast<IToolbarSupport*>(this), hdc_);
            // Dropped before connection_ is replaced, because the series holds a reference to the
            // old connection.
            reset_series();
            connection_ = std::move(c);
        }
        if (read(u"instrSetupInfoWritten", Variant::boolean(false)).as_bool() != VARIANT_FALSE) {
            states_ = state::make_state_info();
            check(states_->ReadProperties(bag));
        }
        settings_ = iosetting::make_io_settings_class();
        if (read(u"IOSettingWritten", Variant::boolean(false)).as_bool() != VARIANT_FALSE)
            check(settings_->ReadProperties(bag));
        ComPtr<io::IIO> io;
        check(settings_->get_IOObject(io.put()));
        // Settings that carry an I/O object mean that an instrument was selected, so the server
        // gets it and the toolbar shows the connection without a dialog.
        if (io) {
            check(utilities_of(server())->put_IO(io.get()));
            show_connected();
        }
        init_settings();
    } catch (...) {
        SavedErrorInfo keep;
        // The failure may have come before the settings were made, and the next lines need them.
        if (!settings_) settings_ = iosetting::make_io_settings_class();
        settings_->put_IOObject(nullptr);
        settings_->put_SelectedHost(Variant(u"My Computer"));
        // Tests server_ instead of calling server(), so that no new server is created just to
        // clear its I/O object.
        if (server_) {
            ComPtr<server::IUtilities> u;
            if (succeeded(server_->get_Utilities(u.put())) && u) u->put_IO(nullptr);
        }
        setups_enabled_ = false;
        connect_image_ = 0;
    }
    return S_OK;
}

// Writes a marker before each part, which Load reads to learn whether that part follows: the kind
// of connection (0 for none), then a flag each for the states and the settings. The dirty mark is
// cleared last and on request only, so a failed write leaves the control marked as changed.
HRESULT CZetaControl::Save(IPropertyBag* bag, bool clear_dirty, bool) {
    ZETA_AUTOMATION_TRY {
        const std::int32_t saved = connection_ ? connection_->SavedDataCValue() : 0;
        check(bag->Write(u"DataCWritten", Variant::i4(saved)));
        if (connection_) {
            if (auto* pb = dynamic_cast<PropertyBag*>(bag)) connection_->WriteProperties(*pb);
        }
        check(bag->Write(u"instrSetupInfoWritten", Variant::boolean(static_cast<bool>(states_))));
        if (states_) check(states_->WriteProperties(bag));
        check(bag->Write(u"IOSettingWritten", Variant::boolean(static_cast<bool>(settings_))));
        if (settings_) check(settings_->WriteProperties(bag));
        if (clear_dirty) dirty_ = false;
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(IPersistPropertyBag::iid, u"ZetaControl")
}

// ---- IOleObject ----

HRESULT CZetaControl::SetClientSite(IOleClientSite* site) { return site_ = site, S_OK; }
HRESULT CZetaControl::GetClientSite(IOleClientSite** out) { return site_.copy_to(out); }
HRESULT CZetaControl::Close(std::uint32_t) { return S_OK; }

// ---- creation ----

HRESULT create_zeta_control(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CZetaControl>(outer, riid, out);
}

// Goes through the same creation function as the class table, so direct callers and automation
// clients get the same kind of object.
ComPtr<IToolbarSupport> make_zeta_control() {
    ComPtr<IToolbarSupport> c;
    check(create_zeta_control(nullptr, IToolbarSupport::iid, c.put_void()));
    return c;
}

namespace {
// Lists the class under a versioned and a version-independent program name. It is registered for
// the apartment model: the members made on first use have no lock, so calls must arrive on one
// thread.
constexpr ClassEntry kClasses[] = {
    {CLSID_ZetaControl, create_zeta_control, "ZetaControlProj.ZetaControl.1", "ZetaControlProj.ZetaControl",
     "ZetaControl", ThreadingModel::Apartment, LIBID_ZetaControlProj},
};
}  // namespace

// The table is a constant with static lifetime, so the span stays valid as long as the module is
// loaded.
std::span<const ClassEntry> zeta_control_classes() { return kClasses; }

// Builds the description once and shares it afterwards. The interface descriptions come from the
// dispatch tables, so a member added there also appears in the type library.
std::shared_ptr<const LibraryDesc> zeta_control_type_library_desc() {
    static const std::shared_ptr<const LibraryDesc> desc = [] {
        auto lib = std::make_shared<LibraryDesc>();
        lib->name = u"ZetaControlProj";
        lib->guid = LIBID_ZetaControlProj;
        // The library id and version 1.0 are stated again in the entry in toolbar_module.cpp;
        // change both together.
        lib->major = 1;
        lib->minor = 0;
        lib->help_string = u"Zeta toolbar control";
        lib->types = {dispatch_table(dispatch_tag<IToolbarSupport>{}).desc(),
                      dispatch_table(dispatch_tag<_Utilities>{}).desc()};
        return std::shared_ptr<const LibraryDesc>(std::move(lib));
    }();
    return desc;
}

}  // namespace zeta::toolbar
