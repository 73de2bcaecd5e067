// The LAN I/O object over a session of the LAN driver, its registration with the
// local class table and the I/O manager, and the registered finders.
#include "platform/veld_core/lan_io.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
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
#include "platform/ieee488/large_buffer.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/io_object.h"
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

using io::kMsgFindConnected;

/// The driver's number for a time limit reached.
constexpr int kDriverTimeout = 15;
/// What an exchange returns when it was ended by Close or Connect before it began.
constexpr int kEndedBeforeStart = -1;
/// The VXI-11 device error of an instrument locked by another link.
constexpr int kDeviceLocked = 11;
/// No lock held (the driver's unlock without a lock).
constexpr int kNoLockHeld = 12;
/// Operation not supported; RPC procedure not available at the server.
constexpr int kNotSupported = 8;
constexpr int kUnavailable = 22;
/// The most one read asks for once the length of a block is known: large enough that
/// a block costs few round trips, small enough that no reply needs a huge buffer at once.
constexpr std::uint32_t kLargeRead = 8u << 20;
/// The most an answer reserves from a block's header before its bytes arrive.
constexpr std::size_t kLargestReserve = std::size_t{1} << 30;

/// The bytes a definite-length block at the start of data takes ("#", n, n digits, the
/// payload), once its header is complete; 0 when data does not begin with one.
std::size_t definite_block_size(std::string_view data) {
    if (data.size() < 2 || data[0] != '#' || data[1] < '1' || data[1] > '9') return 0;
    const std::size_t digits = static_cast<std::size_t>(data[1] - '0');
    if (data.size() < 2 + digits) return 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = data[2 + i];
        if (c < '0' || c > '9') return 0;
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    return 2 + digits + length;
}

std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

using io::starts_with_ignore_case;

/// The driver for an address's protocol (ZETA_LAN_IO_DRIVER names one for every
/// address), shared by every LAN I/O object of the process; null with *why on failure.
std::shared_ptr<Driver> lan_driver(LanProtocol protocol, std::string* why) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<Driver>> loaded;
    const char* named = std::getenv("ZETA_LAN_IO_DRIVER");
    const std::string name = named && *named ? named : protocol == LanProtocol::LanRpc ? "nvilan31" : "nvtcpi31";
    std::lock_guard lock(mutex);
    std::shared_ptr<Driver>& driver = loaded[name];
    if (driver) return driver;
    driver = Driver::load(name, why);
    if (!driver && why) *why = fmt::format("the LAN driver {} could not be loaded: {}", name, *why);
    return driver;
}

std::mutex g_finders_mutex;
std::vector<LanFinder> g_finders;
std::vector<LanSearch> g_searches;

/// The addresses the registered finders give that match pattern ("TCPIP" alone: all).
std::vector<std::string> announced_matching(std::u16string_view pattern) {
    std::u16string p(pattern);
    if (equals_ignore_case(p, kLanInterfaceType)) p = u"TCPIP*";
    std::vector<LanFinder> finders;
    std::vector<LanSearch> searches;
    {
        std::lock_guard lock(g_finders_mutex);
        finders = g_finders;
        searches = g_searches;
    }
    std::vector<std::string> out;
    auto take = [&](const std::string& address) {
        if (!io::address_matches(p, utf8_to_utf16(address))) return;
        // An instrument a finder announced and a search found too is listed once.
        for (const std::string& listed : out)
            if (equals_ignore_case(listed, address)) return;
        out.push_back(address);
    };
    for (LanFinder finder : finders)
        for (const std::string& address : finder()) take(address);
    for (LanSearch search : searches)
        for (const std::string& address : search(p)) take(address);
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

    // Service requests the driver called back for this link, counted from the
    // installation of the handler on.
    std::mutex srq_mutex;
    std::condition_variable srq_seen;
    std::uint64_t srq_count = 0;      ///< guarded by srq_mutex
    bool srq_handler = false;         ///< changed only inside exchanges

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    /// The session goes first: once it is closed the driver calls no handler with this link.
    ~Link() { session.close(); }

    void end() noexcept {
        abort = true;
        {
            std::lock_guard lock(srq_mutex);  // a waiter between its check and its wait sees abort
        }
        srq_seen.notify_all();
        // An abort that reaches the server before the exchange's own request is forgotten
        // there, so it is sent again while the exchange keeps running (for a while).
        std::unique_lock lock(idle_mutex);
        for (int i = 0; i < 10 && busy; ++i) {
            lock.unlock();
            session.abort();
            lock.lock();
            idle.wait_for(lock, std::chrono::milliseconds(100), [&] { return !busy; });
        }
    }
};

/// The SRQ handler of every link, on the driver's callback thread.
void on_service_request(NvSession, std::intptr_t arg) {
    auto* link = reinterpret_cast<Link*>(arg);
    {
        std::lock_guard lock(link->srq_mutex);
        ++link->srq_count;
    }
    link->srq_seen.notify_all();
}

/// The status byte's bit that says the device requests service.
constexpr std::uint8_t kRequestService = 0x40;
/// Polls DrainServiceRequests makes at most before it gives up on a device that keeps requesting.
constexpr int kDrainPolls = 64;

class CLanIO final
    : public io::IOObject<CLanIO, IIOGpib, Link, ILanIOInternal, ILanDeviceLock, io::SupportsErrorInfo<IIO, IIOGpib>> {
public:
    static constexpr io::IOObjectTexts kTexts{u"Norvale Technologies LAN Instrument I/O Server", kLanInterfaceType,
                                              "LAN I/O Server", kLanIOProgId, CLSID_LanIO};
    static constexpr io::IOSettings kDefaults{2500, 1024, -1, 10};

    // ---- IIO: the transport ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override;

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

    // ---- IIOGpib: service requests through the driver's callbacks ----
    HRESULT WaitForSRQ(std::int32_t timeout, std::uint8_t* status) override;
    HRESULT DrainServiceRequests() override;
    HRESULT EnableSRQEvent(std::int32_t mechanism) override;
    HRESULT DisableSRQEvent(std::int32_t mechanism) override;

    // ---- IIOGpib: bus and board members a LAN connection has no use for ----
    HRESULT get_RemoteState(VARIANT_BOOL*) override { return not_on_lan(help::kRemoteState); }
    HRESULT put_RemoteState(VARIANT_BOOL) override { return not_on_lan(help::kRemoteState); }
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
    HRESULT Unused207() override { return errors_.not_implemented(IIOGpib::iid); }
    HRESULT Unused209(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return errors_.not_implemented(IIOGpib::iid);
    }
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
    void connect_on_demand(const std::u16string& address) override { set_address_on_demand(address); }

    // ---- ILanDeviceLock ----
    HRESULT Lock(std::int32_t timeout_ms) override;
    HRESULT Unlock() override;

    // ---- the transport table ----
    HRESULT connect_to(const std::u16string& text, const Guid& iface, std::uint32_t help_context);
    HRESULT write_message(Link& link, const std::string& bytes, const io::IOSettings& s);
    HRESULT read_answer(Link& link, const io::IOSettings& s, std::vector<std::uint8_t>* data);
    HRESULT read_bytes(Link& link, const io::IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count);

private:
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
    /// Installs (or removes) the link's SRQ handler unless it already is (is not); 0 or the driver's number.
    int srq_handler(Link& link, bool on);
    /// One serial poll inside an exchange; 0 or the driver's number.
    int poll(Link& link, std::uint8_t* stb);
    HRESULT not_on_lan(std::uint32_t help_context) {
        return errors_.fail(E_NOTIMPL, IIOGpib::iid, kMsgNotOnLan, help_context);
    }

    /// NvlIO_SRQMechanism bits switched on (only the polling one is ever recorded).
    std::atomic<std::int32_t> srq_mechanisms_{0};
};

// ---- connection ----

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
    std::shared_ptr<Driver> driver = lan_driver(parsed->protocol, &why);
    if (!driver) return errors_.io_failed(iid, utf8_to_utf16(why), help_context);
    auto link = std::make_shared<Link>();
    // The I/O timeout bounds the link set-up too: a peer that accepts the connection
    // and never answers fails the Connect within it.
    CoreConfig config = CoreConfig::from_environment();
    config.open_timeout_ms = time_limit();
    const int rc = link->session.open(driver, *parsed, config);
    if (rc != 0) {
        log(io::NvlIO_Logging_Error, fmt::format("open {} failed: {} (LAN driver error {})", narrow(text),
                                                 error_text(rc), rc));
        return errors_.io_failed(iid,
                                 utf8_to_utf16(fmt::format("{} {} (LAN driver error {})", narrow(io::kMsgCouldNotOpen),
                                                           error_text(rc), rc)),
                                 help_context);
    }
    // Service requests switched on before the connection are heard from its start.
    if ((srq_mechanisms_ & io::NvlIO_SRQMechanism_Poll) != 0) {
        if (const int r = srq_handler(*link, true); r != 0)
            log(io::NvlIO_Logging_Error, fmt::format("service requests not enabled: {} (LAN driver error {})",
                                                     error_text(r), r));
    }
    return attach(std::move(link), text, iid, help_context);
}

HRESULT CLanIO::report(int rc, const Link& link, const Guid& iid, std::uint32_t help_context,
                       std::u16string_view what) {
    if (rc == 0) return S_OK;
    if (rc == kEndedBeforeStart || link.abort) {
        log(io::NvlIO_Logging_Error, fmt::format("{}: ended by Close or Connect", narrow(what)));
        return errors_.io_failed(iid, io::kMsgAborted, help_context);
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
        std::shared_ptr<Driver> driver = lan_driver(parsed->protocol, nullptr);
        if (!driver) return S_OK;
        // Only an open link says that an instrument is there; it is closed again at once.
        Session probe;
        if (probe.open(driver, *parsed, CoreConfig::from_environment()) == 0) *supported = VARIANT_TRUE;
    } catch (...) {
        // Answering "not supported" is the one result this member has for trouble.
    }
    return S_OK;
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

HRESULT CLanIO::write_message(Link& link, const std::string& bytes, const io::IOSettings& s) {
    const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
    const int rc = exchange(link, [&](Session& session) { return session.write(bytes, kFlagEnd, limit); });
    return report(rc, link, IIO::iid, help::kWriteBytes, u"Write");
}

HRESULT CLanIO::read_answer(Link& link, const io::IOSettings& s, std::vector<std::uint8_t>* data) {
    const std::uint32_t piece = static_cast<std::uint32_t>(std::max<std::int32_t>(s.buffer_size, 1));
    const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
    const std::int32_t flags = s.read_terminator >= 0 ? kFlagTermChar : 0;
    const std::int32_t term = s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : 0;
    const int rc = exchange(link, [&](Session& session) {
        // Pieces until END or the terminator; a piece that ends for the count asks for
        // more. Once a definite-length block's header has arrived, the rest of the block
        // (and the byte that ends the answer) is asked for in large reads, straight into
        // the answer, which is sized for the whole block at once.
        std::size_t block = 0;
        for (;;) {
            std::size_t want = piece;
            if (!block && (block = definite_block_size(std::string_view(reinterpret_cast<const char*>(data->data()),
                                                                          data->size()))) != 0 &&
                block + 1 > data->size()) {
                // The header is the instrument's word: room for an absurd length is not taken at once.
                const std::size_t room = std::min<std::size_t>(block + 1, kLargestReserve);
                if (room > data->size()) ieee488::reserve_large(*data, room - data->size());
            }
            if (block && block + 1 > data->size())
                want = std::max<std::size_t>(piece, std::min<std::size_t>(block + 1 - data->size(), kLargeRead));
            const std::size_t before = data->size();
            data->resize(before + want);
            std::uint32_t got = 0;
            std::int32_t reason = 0;
            const int r = session.read_into(data->data() + before, static_cast<std::uint32_t>(want), &got, limit,
                                            &reason, flags, term);
            data->resize(before + got);
            if (r != 0) return r;
            if (reason & (NV_REASON_END | NV_REASON_CHR)) return 0;
            if (link.abort) return kEndedBeforeStart;
            if (got == 0 && reason == 0) return kDriverTimeout;  // no progress: as a timeout
        }
    });
    return report(rc, link, IIO::iid, help::kRead, u"Read");
}

HRESULT CLanIO::read_bytes(Link& link, const io::IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count) {
    const std::size_t n = target.size();
    const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(s.timeout_ms, 0));
    const std::int32_t flags = s.read_terminator >= 0 ? kFlagTermChar : 0;
    const std::int32_t term = s.read_terminator >= 0 ? (s.read_terminator & 0xFF) : 0;
    std::string data;
    const int rc = exchange(link, [&](Session& session) {
        return session.read(data, static_cast<std::uint32_t>(n), limit, nullptr, flags, term);
    });
    const std::size_t got = std::min(data.size(), n);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()), got, target.begin());
    *count = static_cast<std::int32_t>(got);
    return report(rc, link, IIO::iid, help::kReadBytes, u"Read");
}

// ---- the device lock ----

HRESULT CLanIO::Lock(std::int32_t timeout_ms) {
    std::shared_ptr<Link> link = open_link(ILanDeviceLock::iid, 0);
    if (!link) return io::NVLIO_E_FAILED;
    const std::uint32_t limit = static_cast<std::uint32_t>(std::max<std::int32_t>(timeout_ms, 0));
    const int rc = exchange(*link, [&](Session& session) { return session.lock(limit, true); });
    if (rc == kDeviceLocked && !link->abort) {
        const std::string text = fmt::format("Lock failed: {} (LAN driver error {})", narrow(kMsgHeldByAnotherClient), rc);
        log(io::NvlIO_Logging_Error, text);
        return errors_.fail(io::NVLIO_E_TIMEOUT, ILanDeviceLock::iid, utf8_to_utf16(text), 0);
    }
    if (rc == 0) log(io::NvlIO_Logging_Info, "device locked");
    // A server without device locks (or a driver without them) is used as it is.
    if ((rc == kNotSupported || rc == kUnavailable) && !link->abort) {
        log(io::NvlIO_Logging_Info, fmt::format("no device lock: {} (LAN driver error {})", error_text(rc), rc));
        return S_FALSE;
    }
    return report(rc, *link, ILanDeviceLock::iid, 0, u"Lock");
}

HRESULT CLanIO::Unlock() {
    std::shared_ptr<Link> link = open_link(ILanDeviceLock::iid, 0);
    if (!link) return io::NVLIO_E_FAILED;
    const int rc = exchange(*link, [&](Session& session) { return session.unlock(); });
    if (rc == kNoLockHeld) return S_FALSE;
    if (rc == 0) log(io::NvlIO_Logging_Info, "device unlocked");
    return report(rc, *link, ILanDeviceLock::iid, 0, u"Unlock");
}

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

// ---- service requests ----

int CLanIO::srq_handler(Link& link, bool on) {
    return exchange(link, [&](Session& session) {
        if (link.srq_handler == on) return 0;
        const int r = session.set_srq_handler(on ? on_service_request : nullptr, reinterpret_cast<std::intptr_t>(&link));
        if (r == 0) link.srq_handler = on;
        return r;
    });
}

int CLanIO::poll(Link& link, std::uint8_t* stb) {
    const std::uint32_t limit = time_limit();
    return exchange(link, [&](Session& session) { return session.serial_poll(stb, limit); });
}

// The driver calls back once when the device asserts its request; a request raised
// before the wait began is found by the first poll, so none is missed between them.
HRESULT CLanIO::WaitForSRQ(std::int32_t timeout, std::uint8_t* status) {
    if (!status) return E_POINTER;
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kWaitForSRQ);
    if (!link) return io::NVLIO_E_FAILED;
    if (const int rc = srq_handler(*link, true); rc != 0)
        return report(rc, *link, IIOGpib::iid, help::kWaitForSRQ, u"Enable service requests");
    // 0: no limit (Close still ends the wait); below it the shortest limit there is.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int32_t>(timeout, 1));
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(link->srq_mutex);
            seen = link->srq_count;
        }
        std::uint8_t stb = 0;
        if (const int rc = poll(*link, &stb); rc != 0)
            return report(rc, *link, IIOGpib::iid, help::kWaitForSRQ, u"Serial poll");
        if (stb & kRequestService) {
            *status = stb;
            log(io::NvlIO_Logging_Info, fmt::format("service request, status byte {}", stb));
            return S_OK;
        }
        // A callback for a request an earlier poll already answered wakes the wait
        // without a request pending: the poll above finds nothing and the wait goes on.
        std::unique_lock lock(link->srq_mutex);
        const auto arrived = [&] { return link->srq_count != seen || link->abort; };
        const bool woke = timeout == 0 ? (link->srq_seen.wait(lock, arrived), true)
                                       : link->srq_seen.wait_until(lock, until, arrived);
        if (link->abort) {
            lock.unlock();
            return report(kEndedBeforeStart, *link, IIOGpib::iid, help::kWaitForSRQ, u"Wait for SRQ");
        }
        if (!woke) {
            lock.unlock();
            log(io::NvlIO_Logging_Error, narrow(io::kMsgNoSRQ));
            return errors_.fail(io::NVLIO_E_TIMEOUT, IIOGpib::iid, io::kMsgNoSRQ, help::kWaitForSRQ);
        }
    }
}

HRESULT CLanIO::DrainServiceRequests() {
    std::shared_ptr<Link> link = open_link(IIOGpib::iid, help::kDrainServiceRequests);
    if (!link) return io::NVLIO_E_FAILED;
    for (int i = 0; i < kDrainPolls; ++i) {
        std::uint8_t stb = 0;
        if (const int rc = poll(*link, &stb); rc != 0)
            return report(rc, *link, IIOGpib::iid, help::kDrainServiceRequests, u"Serial poll");
        if (!(stb & kRequestService)) return S_OK;
    }
    return errors_.io_failed(IIOGpib::iid, kMsgServiceRequestsGoOn, help::kDrainServiceRequests);
}

HRESULT CLanIO::EnableSRQEvent(std::int32_t mechanism) {
    if (mechanism & io::NvlIO_SRQMechanism_IOEvent)
        return errors_.io_failed(IIOGpib::iid, kMsgAsyncSRQ, help::kEnableSRQEvent);
    if (!(mechanism & io::NvlIO_SRQMechanism_Poll))
        return errors_.io_failed(IIOGpib::iid, kMsgBadSRQMechanism, help::kEnableSRQEvent);
    srq_mechanisms_ |= io::NvlIO_SRQMechanism_Poll;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    // Connected: requests are heard from now on, so a WaitForSRQ later misses none.
    if (!link) return S_OK;
    return report(srq_handler(*link, true), *link, IIOGpib::iid, help::kEnableSRQEvent, u"Enable service requests");
}

HRESULT CLanIO::DisableSRQEvent(std::int32_t mechanism) {
    if (mechanism & io::NvlIO_SRQMechanism_IOEvent)
        return errors_.io_failed(IIOGpib::iid, kMsgAsyncSRQDisable, help::kDisableSRQEvent);
    if (!(mechanism & io::NvlIO_SRQMechanism_Poll))
        return errors_.io_failed(IIOGpib::iid, kMsgBadSRQMechanism, help::kDisableSRQEvent);
    srq_mechanisms_ &= ~io::NvlIO_SRQMechanism_Poll;
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = link_;
    }
    if (!link) return S_OK;
    return report(srq_handler(*link, false), *link, IIOGpib::iid, help::kDisableSRQEvent, u"Disable service requests");
}

// ---- the kind ----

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

io::IORegistration g_registration;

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
    return io::connect_new(kLanIOClass, address, hr);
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

HRESULT register_lan_search(LanSearch search) noexcept {
    if (!search) return E_POINTER;
    try {
        std::lock_guard lock(g_finders_mutex);
        if (std::find(g_searches.begin(), g_searches.end(), search) == g_searches.end()) g_searches.push_back(search);
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(io::IIO::iid, utf8_to_utf16(kLanIOProgId));
    }
}

HRESULT register_lan_io_classes() noexcept {
    io::IOKind kind;
    kind.prefixes = {u"TCPIP", u"lan["};
    kind.connect = io::connector_for(kLanIOClass);
    kind.find = find_kind;
    kind.name = u"LAN (VXI-11, LAN RPC)";
    return io::register_io_object(g_registration, kLanIOClass, std::move(kind),
                                  u"The LAN I/O class could not be entered in the local class table.");
}

}  // namespace zeta::veld
