// The LAN I/O object over a session of the LAN driver, its registration with the
// local class table and the I/O manager, and the registered finders.
#include "platform/veld_core/lan_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "io_contract/errors.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_object_support.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/response.h"
#include "platform/io_library/writer.h"
#include "platform/veld_core/lan_address.h"
#include "platform/veld_core/veld_core.h"

namespace zeta::veld {

namespace {

using namespace automation;
using io::IIO;
using io::IIOGpib;
using io::IInitialize;
using io::IResponse;
using io::IWrite;
namespace help = io::help;

constexpr std::u16string_view kManufacturer = u"Norvale Technologies";
constexpr std::u16string_view kDescription = u"Norvale Technologies LAN Instrument I/O Server";
constexpr std::u16string_view kVersion = u"1, 0, 0, 0";
constexpr std::u16string_view kNotConnectedAddress = u"Not Connected";

constexpr std::u16string_view kMsgAborted = u"The I/O operation was ended by a Close or Connect.";
constexpr std::u16string_view kMsgNoAddress = u"Must set an Address before connecting without one.";
constexpr std::u16string_view kMsgNoAddressInit = u"Must set an Address before Initialize is called.";
constexpr std::u16string_view kMsgFindConnected = u"Must close the session before object can be used for Find().";
constexpr std::u16string_view kMsgNotByteArray = u"Buffer must be an array of Bytes.";
constexpr std::u16string_view kMsgNoUtility = u"Could not create NvlUtilsObject object.";

constexpr std::int32_t kDefaultTimeoutMs = 2500;
constexpr std::int32_t kDefaultBufferSize = 1024;
constexpr std::int16_t kDefaultWriteTerminator = 10;
/// The driver's number for a time limit reached.
constexpr int kDriverTimeout = 15;
/// What an exchange returns when it was ended by Close or Connect before it began.
constexpr int kEndedBeforeStart = -1;

std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

bool is_byte_array(const SafeArray* a) {
    return a && !a->is_null() && (a->element_type() == VT_UI1 || a->element_type() == VT_I1);
}

std::span<std::uint8_t> byte_storage(SafeArray& a) {
    if (a.element_type() == VT_UI1) return a.data<std::uint8_t>();
    auto s = a.data<std::int8_t>();
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

/// The driver every LAN I/O object of the process shares; null with *why on failure.
std::shared_ptr<Driver> lan_driver(std::string* why) {
    static std::mutex mutex;
    static std::shared_ptr<Driver> driver;
    std::lock_guard lock(mutex);
    if (driver) return driver;
    const char* named = std::getenv("ZETA_LAN_IO_DRIVER");
    const std::string name = named && *named ? named : "nvtcpi31";
    driver = Driver::load(name, why);
    if (!driver && why) *why = fmt::format("the LAN driver {} could not be loaded: {}", name, *why);
    return driver;
}

std::mutex g_finders_mutex;
std::vector<LanFinder> g_finders;

/// The addresses the registered finders give that match pattern ("TCPIP" alone: all).
std::vector<std::string> announced_matching(std::u16string_view pattern) {
    std::u16string p(pattern);
    if (equals_ignore_case(p, kLanInterfaceType)) p = u"TCPIP*";
    std::vector<LanFinder> finders;
    {
        std::lock_guard lock(g_finders_mutex);
        finders = g_finders;
    }
    std::vector<std::string> out;
    for (LanFinder finder : finders)
        for (const std::string& address : finder())
            if (io::address_matches(p, utf8_to_utf16(address))) out.push_back(address);
    return out;
}

/// The object's private face, for the finder.
struct ILanIOInternal : IUnknown {
    ZETA_INTERFACE("{A3D72EC9-2F02-4B3E-93DA-FF398461A2D3}", IUnknown);
    /// Sets the address and connects on the first exchange that needs a connection.
    virtual void connect_on_demand(const std::u16string& address) = 0;

protected:
    ~ILanIOInternal() = default;
};

/// One open session. The object drops its pointer on Close; an exchange in progress
/// keeps its own, sees abort, and the session closes when the last pointer goes.
struct Link {
    Session session;
    std::atomic<bool> abort{false};
    std::atomic<bool> busy{false};
    std::mutex idle_mutex;
    std::condition_variable idle;  ///< signalled when an exchange ends
};

/// Settings of one object as an exchange uses them.
struct Snapshot {
    std::int32_t timeout_ms;
    std::int32_t buffer_size;
    std::int16_t read_terminator;
    std::int16_t write_terminator;
};

std::atomic<long> g_live_objects{0};

class CLanIO;

class CLanIOInit final
    : public Object<CLanIOInit, DispatchImpl<IInitialize>, io::SupportsErrorInfo<IInitialize>> {
public:
    explicit CLanIOInit(CLanIO* owner);
    HRESULT Close() override;
    HRESULT Properties(Variant* value) override;
    HRESULT Initialize() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag) override;

private:
    ComPtr<CLanIO> owner_;
};

class CLanIO final : public Object<CLanIO, DispatchImpl<IIOGpib>, io::IResponseSource, ILanIOInternal,
                                   io::SupportsErrorInfo<IIO, IIOGpib>> {
public:
    CLanIO()
        : instance_name_(utf8_to_utf16(fmt::format("LAN I/O Server {}", ++g_live_objects))),
          errors_(utf8_to_utf16(kLanIOProgId)) {}
    ~CLanIO() override {
        close();
        --g_live_objects;
    }
    HRESULT FinalConstruct() {
        try {
            utility_ = io::make_io_utility();
        } catch (...) {
            // Reported just below, as a missing utility object.
        }
        if (!utility_) return errors_.io_failed(IIO::iid, kMsgNoUtility, help::kCreation);
        return S_OK;
    }

    // ---- IComponentInfo ----
    HRESULT get_ComponentManufacturer(Bstr* value) override { return text_out(value, kManufacturer); }
    HRESULT get_ComponentDescription(Bstr* value) override { return text_out(value, kDescription); }
    HRESULT get_ComponentVersion(Bstr* value) override { return text_out(value, kVersion); }
    HRESULT get_ComponentProgID(Bstr* value) override {
        if (!value) return E_POINTER;
        try {
            *value = Bstr(io::progid_of_class(CLSID_LanIO, errors_.source()));
        } catch (...) {
            *value = Bstr(errors_.source());  // no registry answer: our own identifier
        }
        return S_OK;
    }
    HRESULT put_LogInterface(VARIANT_BOOL value) override;
    HRESULT get_LogInterface(VARIANT_BOOL* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = log_interface_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_InstanceName(Bstr* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = Bstr(instance_name_);
        return S_OK;
    }
    HRESULT put_InstanceName(const Bstr& value) override {
        std::lock_guard lock(mutex_);
        instance_name_ = value.str();  // used from the next registration on
        return S_OK;
    }

    // ---- IIO ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;
    HRESULT Connect(const Variant& address) override;
    HRESULT get_Address(Bstr* value) override {
        if (!value) return E_POINTER;
        std::lock_guard lock(mutex_);
        *value = Bstr(address_);
        return S_OK;
    }
    HRESULT Unused105() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Unused106() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Enter(Variant* result, const Bstr& format) override;
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override;
    HRESULT get_Initializer(IInitialize** value) override;
    HRESULT get_InterfaceType(Bstr* value) override { return text_out(value, kLanInterfaceType); }
    HRESULT Output(const Variant& data) override;
    HRESULT Read(IResponse** response) override;
    HRESULT get_BufferSize(std::int32_t* value) override { return setting_out(value, &Snapshot::buffer_size); }
    HRESULT put_BufferSize(std::int32_t value) override {
        std::lock_guard lock(mutex_);
        settings_.buffer_size = value;
        return S_OK;
    }
    HRESULT ReadBytes(std::int32_t* count, SafeArray* buffer) override;
    HRESULT get_ReadTerminator(std::int16_t* value) override {
        return setting_out(value, &Snapshot::read_terminator);
    }
    HRESULT put_ReadTerminator(std::int16_t value) override {
        std::lock_guard lock(mutex_);
        settings_.read_terminator = value;
        return S_OK;
    }
    HRESULT Query(const Variant& command, Variant* result) override;
    HRESULT get_Timeout(std::int32_t* value) override { return setting_out(value, &Snapshot::timeout_ms); }
    HRESULT put_Timeout(std::int32_t value) override {
        std::lock_guard lock(mutex_);
        settings_.timeout_ms = value < 0 ? 1 : value;  // 0: no limit; below it the shortest limit there is
        return S_OK;
    }
    HRESULT get_Writer(IWrite** value) override;
    HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) override;
    HRESULT get_WriteTerminator(std::int16_t* value) override {
        return setting_out(value, &Snapshot::write_terminator);
    }
    HRESULT put_WriteTerminator(std::int16_t value) override {
        std::lock_guard lock(mutex_);
        settings_.write_terminator = value;
        return S_OK;
    }

    // ---- IIOGpib: the members a driver control carries ----
    HRESULT GoToLocal() override {
        return control(IIOGpib::iid, help::kGoToLocal, u"Go to local", {static_cast<std::int32_t>(Control::Local)});
    }
    HRESULT LocalLockout() override {
        return control(IIOGpib::iid, help::kLocalLockout, u"Local lockout",
                       {static_cast<std::int32_t>(Control::Remote), static_cast<std::int32_t>(Control::LocalLockout)});
    }
    HRESULT RemoteEnable() override {
        return control(IIOGpib::iid, help::kRemoteEnable, u"Remote enable",
                       {static_cast<std::int32_t>(Control::Remote)});
    }
    HRESULT SerialPoll(std::uint8_t* status) override;
    HRESULT Trigger() override {
        return control(IIOGpib::iid, help::kTrigger, u"Trigger", {static_cast<std::int32_t>(Control::Trigger)});
    }

    // ---- IIOGpib: bus and board members a LAN connection has no use for ----
    HRESULT get_RemoteState(VARIANT_BOOL*) override { return not_on_lan(help::kRemoteState); }
    HRESULT put_RemoteState(VARIANT_BOOL) override { return not_on_lan(help::kRemoteState); }
    HRESULT WaitForSRQ(std::int32_t, std::uint8_t*) override { return not_on_lan(help::kWaitForSRQ); }
    HRESULT get_ATN(VARIANT_BOOL*) override { return not_on_lan(help::kATN); }
    HRESULT put_ATN(VARIANT_BOOL) override { return not_on_lan(help::kATN); }
    HRESULT get_AutoCheckErrors(VARIANT_BOOL*) override { return not_on_lan(help::kNotImplemented); }
    HRESULT put_AutoCheckErrors(VARIANT_BOOL) override { return not_on_lan(help::kNotImplemented); }
    HRESULT get_BoardNumber(std::int16_t*) override { return not_on_lan(help::kBoardNumber); }
    HRESULT put_BoardNumber(std::int16_t) override { return not_on_lan(help::kBoardNumber); }
    HRESULT TriggerAddresses(const Variant&) override { return not_on_lan(help::kTriggerAddresses); }
    HRESULT Unused205(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return errors_.not_implemented(IIOGpib::iid);
    }
    HRESULT DisableSRQEvent(std::int32_t) override { return not_on_lan(help::kDisableSRQEvent); }
    HRESULT Unused207() override { return errors_.not_implemented(IIOGpib::iid); }
    HRESULT DrainServiceRequests() override { return not_on_lan(help::kDrainServiceRequests); }
    HRESULT Unused209(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return errors_.not_implemented(IIOGpib::iid);
    }
    HRESULT EnableSRQEvent(std::int32_t) override { return not_on_lan(help::kEnableSRQEvent); }
    HRESULT Unused211() override { return errors_.not_implemented(IIOGpib::iid); }
    HRESULT ControlRequest(std::int32_t, std::int32_t) override { return not_on_lan(help::kControlRequest); }
    HRESULT StatusRequest(std::int32_t, std::int32_t*) override { return not_on_lan(help::kStatusRequest); }
    HRESULT Unused214() override { return errors_.not_implemented(IIOGpib::iid); }
    HRESULT PassControl(std::int32_t) override { return not_on_lan(help::kPassControl); }
    HRESULT get_PrimaryAddress(std::int16_t*) override { return not_on_lan(help::kPrimaryAddress); }
    HRESULT put_PrimaryAddress(std::int16_t) override { return not_on_lan(help::kPrimaryAddress); }
    HRESULT get_SecondaryAddress(std::int16_t*) override { return not_on_lan(help::kSecondaryAddress); }
    HRESULT put_SecondaryAddress(std::int16_t) override { return not_on_lan(help::kSecondaryAddress); }
    HRESULT SendCommand(const Variant&, std::int32_t) override { return not_on_lan(help::kSendCommand); }
    HRESULT get_T1Delay(std::int32_t*) override { return not_on_lan(help::kT1Delay); }
    HRESULT put_T1Delay(std::int32_t) override { return not_on_lan(help::kT1Delay); }
    HRESULT Unused226(const Variant&, const Variant&, const Variant&) override {
        return errors_.not_implemented(IIOGpib::iid);
    }

    // ---- ILanIOInternal ----
    void connect_on_demand(const std::u16string& address) override {
        std::lock_guard lock(mutex_);
        address_ = address;
        has_address_ = true;
        on_demand_ = true;
    }

    // ---- for the initializer ----
    /// Stops logging and closes the connection; an exchange waiting on it ends.
    void close() noexcept;
    HRESULT connect_from_settings(const Guid& iid, std::uint32_t help_context);
    /// The persisted settings as they are now.
    io::AddressedIOSettings persisted_settings();
    HRESULT properties(Variant* value);
    HRESULT load(IPropertyBag* bag);
    HRESULT save(IPropertyBag* bag);

private:
    /// The open connection (made now for an object the finder gave), or null after
    /// reporting why there is none.
    std::shared_ptr<Link> open_link(const Guid& iid, std::uint32_t help_context);
    HRESULT connect_to(const std::u16string& text, const Guid& iid, std::uint32_t help_context);
    /// Runs calls on the session under the exchange lock, unless Close or Connect
    /// ended the link: then kEndedBeforeStart. The order of busy and abort lets close()
    /// either see the exchange running (and abort it) or have it not start.
    template <class F>
    int exchange(Link& link, F&& calls) {
        std::lock_guard ex(exchange_mutex_);
        link.busy = true;
        const int rc = link.abort ? kEndedBeforeStart : calls(link.session);
        {
            std::lock_guard idle(link.idle_mutex);
            link.busy = false;
        }
        link.idle.notify_all();
        return rc;
    }
    /// S_OK for 0; otherwise error information naming what failed and the driver's number.
    HRESULT report(int rc, const Link& link, const Guid& iid, std::uint32_t help_context, std::u16string_view what);
    HRESULT control(const Guid& iid, std::uint32_t help_context, std::u16string_view what,
                    std::initializer_list<std::int32_t> codes);
    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    std::uint32_t time_limit() const { return static_cast<std::uint32_t>(std::max<std::int32_t>(snapshot().timeout_ms, 0)); }
    IUnknown* identity() { return static_cast<IUnknown*>(static_cast<DispatchImpl<IIOGpib>*>(this)); }
    IIO* self() { return static_cast<IIO*>(static_cast<DispatchImpl<IIOGpib>*>(this)); }
    void log(std::int32_t logging, std::string_view message) { io::log_io(identity(), logging, message); }
    HRESULT register_log_locked(std::unique_lock<std::mutex>& lock);
    HRESULT not_on_lan(std::uint32_t help_context) {
        return errors_.fail(E_NOTIMPL, IIOGpib::iid, kMsgNotOnLan, help_context);
    }
    static HRESULT text_out(Bstr* out, std::u16string_view text) {
        if (!out) return E_POINTER;
        *out = Bstr(text);
        return S_OK;
    }
    template <class T>
    HRESULT setting_out(T* out, T Snapshot::*member) {
        if (!out) return E_POINTER;
        *out = snapshot().*member;
        return S_OK;
    }

    mutable std::mutex mutex_;   // settings, link_, address, log registration
    std::mutex exchange_mutex_;  // one exchange with the instrument at a time
    std::mutex connect_mutex_;   // one Connect at a time
    std::shared_ptr<Link> link_;
    Snapshot settings_{kDefaultTimeoutMs, kDefaultBufferSize, -1, kDefaultWriteTerminator};
    std::u16string address_{kNotConnectedAddress};
    bool has_address_ = false;
    bool on_demand_ = false;
    bool log_interface_ = false;
    std::u16string instance_name_;
    std::int32_t log_cookie_ = 0;
    ComPtr<io::IIOUtility> utility_;
    const io::IOErrorReporter errors_;
};

// ---- logging ----

HRESULT CLanIO::register_log_locked(std::unique_lock<std::mutex>& lock) {
    if (log_cookie_ != 0) return S_OK;
    const Bstr name(instance_name_);
    std::int32_t cookie = 0;
    lock.unlock();  // the utility may call back into the object
    const HRESULT hr = utility_->RegisterLog(self(), name, &cookie);
    lock.lock();
    if (failed(hr)) return hr;
    if (log_cookie_ != 0) {
        // Another thread registered meanwhile; keep one registration.
        lock.unlock();
        utility_->UnregisterLog(cookie);
        lock.lock();
    } else {
        log_cookie_ = cookie;
    }
    return S_OK;
}

HRESULT CLanIO::put_LogInterface(VARIANT_BOOL value) {
    std::unique_lock lock(mutex_);
    log_interface_ = value != VARIANT_FALSE;
    if (log_interface_) return errors_.forward(register_log_locked(lock), IIO::iid, 0);
    const std::int32_t cookie = std::exchange(log_cookie_, 0);
    lock.unlock();
    if (cookie) utility_->UnregisterLog(cookie);
    return S_OK;
}

// ---- connection ----

void CLanIO::close() noexcept {
    std::shared_ptr<Link> link;
    std::int32_t cookie = 0;
    {
        std::lock_guard lock(mutex_);
        link = std::exchange(link_, nullptr);
        cookie = std::exchange(log_cookie_, 0);
        on_demand_ = false;
    }
    if (cookie) {
        SavedErrorInfo keep;  // closing never disturbs the caller's error information
        utility_->UnregisterLog(cookie);
    }
    if (!link) return;
    link->abort = true;
    // An abort that reaches the server before the exchange's own request is forgotten
    // there, so it is sent again while the exchange keeps running (for a while).
    std::unique_lock idle(link->idle_mutex);
    for (int i = 0; i < 10 && link->busy; ++i) {
        idle.unlock();
        link->session.abort();
        idle.lock();
        link->idle.wait_for(idle, std::chrono::milliseconds(100), [&] { return !link->busy; });
    }
    idle.unlock();
    // The session closes here, or when the exchange that still holds it ends.
}

HRESULT CLanIO::connect_to(const std::u16string& text, const Guid& iid, std::uint32_t help_context) {
    std::string why;
    const std::optional<LanAddress> parsed = parse_lan_address(narrow(text), &why);
    if (!parsed) {
        std::u16string text_why(io::kMsgBadConnectString);
        if (!why.empty()) text_why += u": " + utf8_to_utf16(why);
        return errors_.io_failed(iid, text_why, help_context);
    }
    std::lock_guard connecting(connect_mutex_);
    close();
    std::shared_ptr<Driver> driver = lan_driver(&why);
    if (!driver) return errors_.io_failed(iid, utf8_to_utf16(why), help_context);
    auto link = std::make_shared<Link>();
    const int rc = link->session.open(driver, *parsed, CoreConfig::from_environment());
    if (rc != 0) {
        log(io::NvlIO_Logging_Error, fmt::format("open {} failed: {} (LAN driver error {})", narrow(text),
                                                 error_text(rc), rc));
        return errors_.io_failed(iid,
                                 utf8_to_utf16(fmt::format("{} {} (LAN driver error {})", narrow(io::kMsgCouldNotOpen),
                                                           error_text(rc), rc)),
                                 help_context);
    }
    std::unique_lock lock(mutex_);
    link_ = std::move(link);
    address_ = text;
    has_address_ = true;
    if (log_interface_) {
        const HRESULT hr = register_log_locked(lock);
        if (failed(hr)) return errors_.forward(hr, iid, help_context);
    }
    lock.unlock();
    log(io::NvlIO_Logging_Info, "connected to " + narrow(text));
    return S_OK;
}

HRESULT CLanIO::Connect(const Variant& address) {
    ZETA_AUTOMATION_TRY {
        const Variant given = address.is_byref() ? address.deref() : address;
        std::u16string text;
        if (given.is_empty() || given.vt() == VT_ERROR) {
            std::lock_guard lock(mutex_);
            if (!has_address_) return errors_.io_failed(IIO::iid, kMsgNoAddress, help::kConnect);
            text = address_;
        } else {
            Bstr b;
            if (failed(to_bstr(given, &b)))
                return errors_.io_failed(IIO::iid, io::kMsgBadConnectString, help::kConnect);
            text = b.str();
        }
        return connect_to(text, IIO::iid, help::kConnect);
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kConnect);
    }
}

HRESULT CLanIO::connect_from_settings(const Guid& iid, std::uint32_t help_context) {
    std::u16string text;
    {
        std::lock_guard lock(mutex_);
        if (!has_address_) return errors_.io_failed(iid, kMsgNoAddressInit, help_context);
        text = address_;
    }
    try {
        return connect_to(text, iid, help_context);
    } catch (...) {
        return errors_.from_exception(iid, help_context);
    }
}

std::shared_ptr<Link> CLanIO::open_link(const Guid& iid, std::uint32_t help_context) {
    std::shared_ptr<Link> link;
    std::u16string pending;
    {
        std::lock_guard lock(mutex_);
        link = link_;
        if (!link && on_demand_) pending = address_;
    }
    if (!link && !pending.empty()) {
        HRESULT hr = E_FAIL;
        try {
            hr = connect_to(pending, iid, help_context);
        } catch (...) {
            hr = errors_.from_exception(iid, help_context);
        }
        if (failed(hr)) return nullptr;
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (!link) errors_.not_connected(iid, help_context);
    return link;
}

HRESULT CLanIO::report(int rc, const Link& link, const Guid& iid, std::uint32_t help_context,
                       std::u16string_view what) {
    if (rc == 0) return S_OK;
    if (rc == kEndedBeforeStart || link.abort) {
        log(io::NvlIO_Logging_Error, fmt::format("{}: ended by Close or Connect", narrow(what)));
        return errors_.io_failed(iid, kMsgAborted, help_context);
    }
    const std::string text = fmt::format("{} failed: {} (LAN driver error {})", narrow(what), error_text(rc), rc);
    log(io::NvlIO_Logging_Error, text);
    return errors_.fail(rc == kDriverTimeout ? io::NVLIO_E_TIMEOUT : io::NVLIO_E_FAILED, iid, utf8_to_utf16(text),
                        help_context);
}

HRESULT CLanIO::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        SavedErrorInfo keep;  // answering leaves the caller's error information alone
        const std::optional<LanAddress> parsed = parse_lan_address(address.utf8());
        if (!parsed) return S_OK;
        std::shared_ptr<Driver> driver = lan_driver(nullptr);
        if (!driver) return S_OK;
        // Only an open link says that an instrument is there; it is closed again at once.
        Session probe;
        if (probe.open(driver, *parsed, CoreConfig::from_environment()) == 0) *supported = VARIANT_TRUE;
    } catch (...) {
        // Answering "not supported" is the one result this member has for trouble.
    }
    return S_OK;
}

HRESULT CLanIO::get_Initializer(IInitialize** value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    try {
        *value = make_object<CLanIOInit>(this).detach();
        return S_OK;
    } catch (...) {
        return errors_.io_failed(IIO::iid, u"Could not find IInitialize object.", help::kInitializer);
    }
}

HRESULT CLanIO::Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) {
    if (!count || !addresses) return E_POINTER;
    *count = 0;
    ZETA_AUTOMATION_TRY {
        {
            std::lock_guard lock(mutex_);
            if (link_) return errors_.io_failed(IIO::iid, kMsgFindConnected, help::kFind);
        }
        if (!starts_with_ignore_case(pattern.view(), kLanInterfaceType)) return S_OK;  // another kind's pattern
        const std::vector<std::string> found = announced_matching(pattern.view());
        if (found.empty()) return S_OK;
        SafeArray list = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(found.size()), 0);
        auto slots = list.data<Bstr>();
        for (std::size_t i = 0; i < found.size(); ++i) slots[i] = Bstr::from_utf8(found[i]);
        *addresses = std::move(list);
        *count = static_cast<std::int32_t>(found.size());
        return S_OK;
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kFind);
    }
}

// ---- exchanges ----

HRESULT CLanIO::WriteBytes(std::int32_t count, SafeArray* buffer) {
    if (count == 0) return S_OK;
    if (count < 0) return errors_.io_failed(IIO::iid, io::kMsgNegativeLength, help::kNegativeLength);
    if (!is_byte_array(buffer)) return errors_.fail(E_INVALIDARG, IIO::iid, kMsgNotByteArray, help::kWriteBytes);
    std::shared_ptr<Link> link = open_link(IIO::iid, help::kWriteBytes);
    if (!link) return io::NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Snapshot s = snapshot();
        const auto source = byte_storage(*buffer);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), source.size());
        std::string bytes(reinterpret_cast<const char*>(source.data()), n);
        if (s.write_terminator >= 0) bytes.push_back(static_cast<char>(s.write_terminator & 0xFF));
        const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
        const int rc = exchange(*link, [&](Session& session) { return session.write(bytes, kFlagEnd, limit); });
        return report(rc, *link, IIO::iid, help::kWriteBytes, u"Write");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kWriteBytes);
    }
}

HRESULT CLanIO::Read(IResponse** response) {
    if (!response) return E_POINTER;
    *response = nullptr;
    std::shared_ptr<Link> link = open_link(IIO::iid, help::kRead);
    if (!link) return io::NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Snapshot s = snapshot();
        const std::uint32_t piece = static_cast<std::uint32_t>(std::max<std::int32_t>(s.buffer_size, 1));
        const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
        const std::int32_t flags = s.read_terminator >= 0 ? kFlagTermChar : 0;
        const std::int32_t term = s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : 0;
        std::string data;
        const int rc = exchange(*link, [&](Session& session) {
            // Pieces until END or the terminator; a piece that ends for the count asks for more.
            for (;;) {
                std::string chunk;
                std::int32_t reason = 0;
                const int r = session.read(chunk, piece, limit, &reason, flags, term);
                data += chunk;
                if (r != 0) return r;
                if (reason & (NV_REASON_END | NV_REASON_CHR)) return 0;
                if (link->abort) return kEndedBeforeStart;
                if (chunk.empty() && reason == 0) return kDriverTimeout;  // no progress: as a timeout
            }
        });
        // A failed read still hands over what arrived.
        *response = io::make_response(data).detach();
        return report(rc, *link, IIO::iid, help::kRead, u"Read");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kRead);
    }
}

HRESULT CLanIO::ReadBytes(std::int32_t* count, SafeArray* buffer) {
    if (!count) return E_POINTER;
    if (*count == 0) return S_OK;
    if (*count < 0) return errors_.io_failed(IIO::iid, io::kMsgNegativeLength, help::kReadBytes);
    if (!is_byte_array(buffer)) return errors_.fail(E_INVALIDARG, IIO::iid, kMsgNotByteArray, help::kReadBytes);
    std::shared_ptr<Link> link = open_link(IIO::iid, help::kReadBytes);
    if (!link) return io::NVLIO_E_FAILED;
    ZETA_AUTOMATION_TRY {
        const Snapshot s = snapshot();
        auto target = byte_storage(*buffer);
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(*count), target.size());
        if (n == 0) {
            *count = 0;
            return S_OK;
        }
        const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
        const std::int32_t flags = s.read_terminator >= 0 ? kFlagTermChar : 0;
        const std::int32_t term = s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : 0;
        std::string data;
        const int rc = exchange(*link, [&](Session& session) {
            return session.read(data, static_cast<std::uint32_t>(n), limit, nullptr, flags, term);
        });
        const std::size_t got = std::min(data.size(), n);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()), got, target.begin());
        *count = static_cast<std::int32_t>(got);
        return report(rc, *link, IIO::iid, help::kReadBytes, u"Read");
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kReadBytes);
    }
}

HRESULT CLanIO::Output(const Variant& data) {
    if (!open_link(IIO::iid, help::kOutput)) return io::NVLIO_E_FAILED;
    return io::output_through(utility_.get(), self(), data, errors_);
}

HRESULT CLanIO::Enter(Variant* result, const Bstr& format) {
    if (!result) return E_POINTER;
    if (!open_link(IIO::iid, help::kEnter)) return io::NVLIO_E_FAILED;
    return io::enter_through(utility_.get(), self(), result, format, errors_);
}

HRESULT CLanIO::Query(const Variant& command, Variant* result) {
    if (!result) return E_POINTER;
    if (!open_link(IIO::iid, help::kQuery)) return io::NVLIO_E_FAILED;
    return io::query_through(utility_.get(), self(), command, result, errors_);
}

HRESULT CLanIO::get_Writer(IWrite** value) { return io::writer_for(self(), value, errors_); }

// ---- device control ----

HRESULT CLanIO::control(const Guid& iid, std::uint32_t help_context, std::u16string_view what,
                        std::initializer_list<std::int32_t> codes) {
    std::shared_ptr<Link> link = open_link(iid, help_context);
    if (!link) return io::NVLIO_E_FAILED;
    const std::uint32_t limit = time_limit();
    const int rc = exchange(*link, [&](Session& session) {
        for (std::int32_t code : codes)
            if (const int r = session.control(code, limit); r != 0) return r;
        return 0;
    });
    if (rc == 0) log(io::NvlIO_Logging_Info, narrow(what));
    return report(rc, *link, iid, help_context, what);
}

HRESULT CLanIO::Clear() {
    return control(IIO::iid, help::kClear, u"Device clear", {static_cast<std::int32_t>(Control::Clear)});
}

HRESULT CLanIO::SerialPoll(std::uint8_t* status) {
    if (!status) return E_POINTER;
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kSerialPoll);
    if (!link) return io::NVLIO_E_FAILED;
    const std::uint32_t limit = time_limit();
    std::uint8_t stb = 0;
    const int rc = exchange(*link, [&](Session& session) { return session.serial_poll(&stb, limit); });
    if (rc == 0) *status = stb;
    return report(rc, *link, IIOGpib::iid, help::kSerialPoll, u"Serial poll");
}

// ---- persistence ----

io::AddressedIOSettings CLanIO::persisted_settings() {
    std::lock_guard lock(mutex_);
    io::AddressedIOSettings s;
    s.log_interface = log_interface_;
    s.instance_name = instance_name_;
    s.buffer_size = settings_.buffer_size;
    s.read_terminator = settings_.read_terminator;
    s.timeout_ms = settings_.timeout_ms;
    s.write_terminator = settings_.write_terminator;
    if (has_address_) s.address = address_;
    return s;
}

HRESULT CLanIO::properties(Variant* value) {
    if (!value) return E_POINTER;
    try {
        return io::persisted_properties(persisted_settings(), value);
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, 0);
    }
}

HRESULT CLanIO::load(IPropertyBag* bag) {
    return io::load_persisted(
        bag, self(),
        [this](const std::u16string& address) {
            std::lock_guard lock(mutex_);
            if (!link_) {  // the address of an open connection stays what it is
                address_ = address;
                has_address_ = true;
            }
        },
        errors_.source());
}

HRESULT CLanIO::save(IPropertyBag* bag) {
    if (!bag) return E_POINTER;
    try {
        return io::save_persisted(bag, persisted_settings());
    } catch (...) {
        return errors_.from_exception(IInitialize::iid, 0);
    }
}

// ---- initializer ----

CLanIOInit::CLanIOInit(CLanIO* owner) : owner_(owner) {}

HRESULT CLanIOInit::Close() {
    owner_->close();
    return S_OK;
}
HRESULT CLanIOInit::Properties(Variant* value) { return owner_->properties(value); }
HRESULT CLanIOInit::Initialize() { return owner_->connect_from_settings(IInitialize::iid, help::kInitialize); }
HRESULT CLanIOInit::Load(IPropertyBag* bag) { return owner_->load(bag); }
HRESULT CLanIOInit::Save(IPropertyBag* bag) { return owner_->save(bag); }

// ---- the kind ----

HRESULT connect_kind(const Bstr& address, IIO** io) {
    if (!io) return E_POINTER;
    *io = nullptr;
    HRESULT hr = S_OK;
    ComPtr<IIO> made = connect_lan_io(address.utf8(), &hr);
    if (!made) return hr;
    *io = made.detach();
    return S_OK;
}

// Every announced instrument that matches, as an object that connects when first used:
// listing makes no links.
HRESULT find_kind(const Bstr& pattern, std::vector<ComPtr<IIO>>* found) {
    if (!found) return E_POINTER;
    try {
        for (const std::string& address : announced_matching(pattern.view())) {
            ComPtr<ILanIOInternal> made;
            const HRESULT hr = create_lan_io(nullptr, ILanIOInternal::iid, made.put_void());
            if (failed(hr)) return hr;
            made->connect_on_demand(utf8_to_utf16(address));
            ComPtr<IIO> io;
            if (failed(made->QueryInterface(IIO::iid, io.put_void()))) return E_NOINTERFACE;
            found->push_back(std::move(io));
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIO::iid, utf8_to_utf16(kLanIOProgId));
    }
}

std::mutex g_registration_mutex;
bool g_class_registered = false;
bool g_kind_registered = false;

}  // namespace

HRESULT create_lan_io(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CLanIO>(outer, riid, out);
}

bool is_lan_io_address(std::string_view text) noexcept {
    try {
        return parse_lan_address(text).has_value();
    } catch (...) {
        return false;  // no memory to parse it: not taken
    }
}

ComPtr<io::IIO> connect_lan_io(std::string_view address, HRESULT* hr) noexcept {
    HRESULT r = S_OK;
    ComPtr<io::IIO> io;
    try {
        r = create_lan_io(nullptr, io::IIO::iid, io.put_void());
        if (succeeded(r)) r = io->Connect(Variant::from_utf8(address));
    } catch (...) {
        r = hresult_from_current_exception(io::IIO::iid, utf8_to_utf16(kLanIOProgId));
    }
    if (hr) *hr = r;
    if (failed(r)) io.reset();
    return io;
}

HRESULT register_lan_finder(LanFinder finder) noexcept {
    if (!finder) return E_POINTER;
    try {
        std::lock_guard lock(g_finders_mutex);
        if (std::find(g_finders.begin(), g_finders.end(), finder) == g_finders.end()) g_finders.push_back(finder);
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(io::IIO::iid, utf8_to_utf16(kLanIOProgId));
    }
}

HRESULT register_lan_io_classes() noexcept {
    try {
        std::lock_guard lock(g_registration_mutex);
        HRESULT hr = io::register_io_library_classes();
        if (failed(hr)) return hr;
        if (!g_class_registered) {
            hr = register_local_class(kLanIOClass);
            if (failed(hr))
                return report_error(hr, io::IIO::iid, utf8_to_utf16(kLanIOProgId),
                                    u"The LAN I/O class could not be entered in the local class table.");
            g_class_registered = true;
        }
        if (!g_kind_registered) {
            io::IOKind kind;
            kind.prefixes = {u"TCPIP", u"lan["};
            kind.connect = connect_kind;
            kind.find = find_kind;
            kind.name = u"LAN (VXI-11)";
            hr = io::register_io_kind(std::move(kind));
            if (failed(hr)) return hr;
            g_kind_registered = true;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(io::IIO::iid, utf8_to_utf16(kLanIOProgId));
    }
}

}  // namespace zeta::veld
