/*
 * Holds what one command run needs: the server object, its connection to an instrument, the log
 * printers and the simulated analyzer. Each part is made on first demand and pulls in what it
 * rests on: connected() calls server(), which registers the I/O kinds and modules first, and then
 * picks the simulation or the given address. Server events and I/O log records both end in
 * log_line(), which writes under a mutex supplied by the caller. close() takes everything down,
 * and the destructor calls it.
 */
#include "apps/zeta/session.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "apps/zeta/registration.h"
#include "io_contract/interfaces.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/serial_io.h"
#include "platform/veld_core/lan_io.h"
#include "platform/veld_core/lan_discovery.h"
#include "simulator/announce/lan_finder.h"
#include "simulator/models.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::cli {

using namespace automation;
using server::IUtilities;
using server::IZetaEZ;

namespace {

constexpr std::string_view kServerProgId = "NvlZeta.ZetaEZ";
constexpr std::string_view kDefaultModel = "K2602B";
// The kind name the NI-488 I/O server itself registers under, so that loading the
// module later does not enter a second GPIB kind.
constexpr std::u16string_view kGpibKindName = u"NI-488.2 GPIB";

// Receives ILogEvents WriteLog(Source, Logging, LogMessage) and prints it.
class LogEventPrinter final : public Object<LogEventPrinter, IDispatch> {
public:
    explicit LogEventPrinter(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

    // Lets the object be asked for by the event interface's identifier. The events arrive through
    // Invoke, so the IDispatch pointer serves for both, and the pointer handed out carries its own
    // reference.
    HRESULT QueryInterfaceExtra(const Guid& riid, void** out) {
        if (riid != io::ILogEvents::iid) return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Name lookup can stay unimplemented, because Invoke recognises the event by its fixed member
    // number.
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID member, const Guid&, LCID, std::uint16_t, DispParams* params, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        // The count is checked before rgvarg is indexed; another event, or WriteLog with other
        // than three arguments, is refused.
        if (member != io::DISPID_WRITE_LOG || !params || params->cArgs != 3) return DISP_E_MEMBERNOTFOUND;
        try {
            // Arguments arrive last first: LogMessage, Logging, Source.
            const Variant message = params->rgvarg[0].deref();
            const Variant source = params->rgvarg[2].deref();
            // The Logging argument, rgvarg[1], is not printed. A source that is not a string shows
            // as "?", and a message that is not a string as empty text.
            print_("log: " + (source.vt() == VT_BSTR ? source.as_bstr().utf8() : std::string("?")) + ": " +
                   (message.vt() == VT_BSTR ? message.as_bstr().utf8() : std::string()));
        } catch (...) {
            // A log line that cannot be printed is lost; the server's work goes on.
        }
        return S_OK;
    }

private:
    std::function<void(const std::string&)> print_;
};

// Values other than the three named ones, unknown ones included, read as "info".
std::string_view logging_name(std::int32_t logging) {
    switch (logging) {
        case io::NvlIO_Logging_Error: return "error";
        case io::NvlIO_Logging_Output: return "out";
        case io::NvlIO_Logging_Input: return "in";
        default: return "info";
    }
}

// Null when the server has no connection points or none for the log events. attach_log() and
// close() both look the point up here, so the session has to keep only the cookie.
ComPtr<IConnectionPoint> log_point(IZetaEZ* ez) {
    ComPtr<IConnectionPointContainer> cpc = ComPtr<IZetaEZ>(ez).try_query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    if (!cpc || failed(cpc->FindConnectionPoint(io::ILogEvents::iid, point.put()))) return nullptr;
    return point;
}

}  // namespace

void register_io_kinds() {
    static std::once_flag once;
    static HRESULT result = S_OK;
    static std::string what;
    // The steps run in order and stop at the first failure, with what holding the text for the
    // last step tried. Both variables are static, so a later call reports the same failure again
    // without a new attempt.
    std::call_once(once, [] {
        result = io::register_io_library_classes();
        what = "cannot register the I/O library";
        if (succeeded(result)) {
            result = sim::register_sim_io_classes();
            what = "cannot register the simulated instruments";
        }
        if (succeeded(result)) {
            result = veld::register_lan_io_classes();
            what = "cannot register the LAN addresses";
        }
        if (succeeded(result)) {
            // The zeta-sim daemons of this user, among the LAN instruments zeta find lists.
            result = sim::register_announced_instruments_finder();
            what = "cannot register the finder of simulated analyzers";
        }
        if (succeeded(result)) {
            // VXI-11 instruments on the local networks (port-mapper broadcast, mDNS).
            result = veld::register_lan_discovery();
            what = "cannot register the LAN discovery";
        }
        if (succeeded(result)) {
            result = io::register_serial_io_classes();
            what = "cannot register the serial addresses";
        }
        if (succeeded(result)) {
            const auto kinds = io::registered_io_kinds();
            if (std::find(kinds.begin(), kinds.end(), kGpibKindName) == kinds.end()) {
                result = io::register_io_kind(
                    io::progid_io_kind("NvlIONI488.GPIB", {u"GPIB"}, std::u16string(kGpibKindName)));
                what = "cannot register the GPIB addresses";
            }
        }
    });
    // Checked outside call_once on purpose: an exception leaving the callable would keep the flag
    // unset, and the next call would run all the steps again.
    check(result, what);
}

std::string simulated_models() {
    std::string out;
    for (const sim::ModelFacts& m : sim::known_models()) {
        if (!out.empty()) out += ", ";
        out += m.name;
    }
    return out;
}

// Keeps references only, so the options, the stream and the mutex must outlive the session,
// including the close() in its destructor.
Session::Session(const Options& options, std::ostream& err, std::mutex& err_mutex)
    : options_(options), err_(err), err_mutex_(err_mutex) {}

Session::~Session() {
    close();
}

// The newline is written under the same lock, so a line stays whole among other writers that take
// this mutex.
void Session::log_line(const std::string& line) {
    std::lock_guard lock(err_mutex_);
    err_ << line << '\n' << std::flush;
}

// A non-empty sim_address_ marks a running simulation. It is set last, so a start that throws can
// be tried again. The returned reference is to the member that close() clears; copy it to keep it
// longer.
const std::string& Session::start_simulation() {
    if (!sim_address_.empty()) return sim_address_;
    std::string model = options_.simulate.value_or("");
    if (model.empty()) model = kDefaultModel;
    const auto models = sim::known_models();
    const auto it = std::find_if(models.begin(), models.end(), [&](const sim::ModelFacts& m) {
        return equals_ignore_case(std::string_view(m.name), std::string_view(model));
    });
    if (it == models.end())
        throw CliError(kExitUsage, "--simulate: unknown model '" + model + "' (known: " + simulated_models() + ")");
    // Replaces what the user typed with the table's own spelling, since the search above ignores
    // case.
    model = std::string(it->name);
    register_io_kinds();
    sim::InstrumentConfig config = sim::config_for_model(model);
    config.time_scale = 0.01;  // sweeps of a simulated second take 10 ms
    instrument_ = sim::Instrument::create(config);
    // The analyzer behind the simulator's VXI-11 server on loopback, reached through
    // the LAN I/O object and driver as a networked analyzer is.
    sim::vxi11::ServerConfig server_config;
    server_config.instruments.push_back({instrument_, -1});
    server_config.interface_name.clear();
    std::string why;
    vxi11_ = sim::vxi11::Server::start(server_config, &why);
    if (!vxi11_) throw CliError(kExitFailure, "cannot start the simulated analyzer's VXI-11 server: " + why);
    sim_address_ = "TCPIP0::127.0.0.1," + std::to_string(vxi11_->core_port()) + "::inst0::INSTR";
    if (options_.verbose > 0) log_line("zeta: simulated " + model + " at " + sim_address_);
    return sim_address_;
}

ComPtr<IZetaEZ> Session::server() {
    if (ez_) return ez_;
    register_io_kinds();
    // Must come before create(), which looks the class up by its program identifier.
    if (ensure_registered() && options_.verbose > 0)
        log_line("zeta: registered the product's modules in " + registry_path());
    HRESULT hr = S_OK;
    // Error text from an earlier call is dropped here, so that it cannot be taken for the reason
    // of a failed creation.
    clear_error_info();
    ComPtr<IZetaEZ> ez = create<IZetaEZ>(kServerProgId, &hr);
    if (!ez) {
        try {
            check(hr, "cannot create the analyzer server " + std::string(kServerProgId));
        } catch (const CliError& e) {
            // The constructor takes only the exit code and the text, so the result code and the
            // help fields have to be copied by hand.
            CliError hint(e.exit_code, std::string(e.what()) + " (zeta register registers it)");
            hint.hresult = e.hresult;
            hint.help_context = e.help_context;
            hint.help_file = e.help_file;
            throw hint;
        }
    }
    ez_ = ez;
    ComPtr<IUtilities> u;
    check(ez_->get_Utilities(u.put()), "cannot reach the server's utilities");
    utilities_ = u;
    // Attached before any connection is made, so that connecting is logged as well.
    if (options_.log) attach_log();
    return ez_;
}

void Session::attach_log() {
    // The server's WriteLog events, and every line the I/O objects log.
    if (ComPtr<IConnectionPoint> point = log_point(ez_.get())) {
        log_events_ = make_object<LogEventPrinter>([this](const std::string& line) { log_line(line); });
        // A failed subscription is not an error: the cookie stays 0, close() then skips Unadvise,
        // and the log merely lacks the server's events.
        if (failed(point->Advise(log_events_.get(), &log_cookie_))) log_cookie_ = 0;
    }
    // An output record of instance "GPIB0" with the message "*IDN?" prints "io: GPIB0: out *IDN?".
    // The callback captures this, so the printer must be gone before the session is.
    io_printer_.emplace([this](const io::LogRecord& r) {
        log_line("io: " + r.instance + ": " + std::string(logging_name(r.logging)) + " " + r.message);
    });
    // Switched on last, once both receivers are in place.
    check(utilities_->put_LogInterface(VARIANT_TRUE), "cannot switch the server's log on");
}

ComPtr<IZetaEZ> Session::connected() {
    server();
    if (connected_) return ez_;
    std::string address;
    // The simulation takes precedence over an address in the options.
    if (options_.simulate) {
        address = start_simulation();
    } else {
        address = options_.address;
        // Trims leading blanks only: "  GPIB0::18" becomes "GPIB0::18", and an address of nothing
        // but blanks becomes empty and meets the usage error below.
        const auto first = address.find_first_not_of(" \t");
        address = first == std::string::npos ? std::string() : address.substr(first);
    }
    if (address.empty())
        throw CliError(kExitUsage, "no instrument address: give -a ADDRESS, set ZETA_ADDRESS, or use --simulate");
    if (veld::is_lan_io_address(address)) {
        connect_lan(address);
    } else {
        check(ez_->Connect(Bstr::from_utf8(address), Bstr()), "cannot connect to " + address);
    }
    // Set only after the connection succeeded, so that a failed attempt can be repeated and
    // close() does not close a connection that was never made.
    connected_ = true;
    // Applies to both ways of connecting; connect_lan() has also set the timeout on its own I/O
    // object beforehand.
    if (options_.timeout_ms) check(utilities_->put_Timeout(*options_.timeout_ms), "cannot set the timeout");
    if (options_.log) {
        // The I/O object logs its traffic while its LogInterface is on.
        ComPtr<IUnknown> io_object;
        // Best effort: without an I/O object, or with one that lacks IComponentInfo, the command
        // goes on and this switch is skipped.
        if (succeeded(utilities_->get_IO(io_object.put())) && io_object) {
            if (ComPtr<io::IComponentInfo> info = io_object.try_query<io::IComponentInfo>())
                info->put_LogInterface(VARIANT_TRUE);
        }
    }
    return ez_;
}

// A LAN analyzer may serve several clients at once, and their answers share one output
// queue: the run makes the I/O object itself, with the timeout and the log in place
// from the first byte, holds the device lock for the whole command, and only then
// hands the object to the server, which identifies the instrument through it.
void Session::connect_lan(const std::string& address) {
    ComPtr<io::IIO> io;
    check(veld::create_lan_io(nullptr, io::IIO::iid, io.put_void()), "cannot create the LAN I/O object");
    if (options_.timeout_ms) check(io->put_Timeout(*options_.timeout_ms), "cannot set the timeout");
    if (options_.log) check(io->put_LogInterface(VARIANT_TRUE), "cannot switch the I/O log on");
    check(io->Connect(Variant(Bstr::from_utf8(address))), "cannot connect to " + address);
    ComPtr<veld::ILanDeviceLock> lock = io.try_query<veld::ILanDeviceLock>();
    if (lock) {
        // The wait for the lock is the object's own timeout, read back so that it is also right
        // when the options give none.
        std::int32_t wait_ms = 0;
        check(io->get_Timeout(&wait_ms), "cannot read the timeout");
        check(lock->Lock(wait_ms), "cannot lock " + address);
        // Kept only once the lock is held, so close() never unlocks one that was refused, and kept
        // before put_IO, so the lock is still released if that call fails.
        lan_lock_ = lock;
    }
    check(utilities_->put_IO(io.get()), "cannot connect to " + address);
}

ComPtr<IUtilities> Session::utilities() {
    // Creates the server if needed, which also fills utilities_, but does not connect to an
    // instrument.
    server();
    return utilities_;
}

// Each part is tested before it is taken down, so this works on a session that is only partly set
// up and may run twice, once by a command and once by the destructor.
void Session::close() {
    if (lan_lock_) {
        SavedErrorInfo keep;
        lan_lock_->Unlock();  // the link's end would free it too; this frees it at once
        lan_lock_.reset();
    }
    if (ez_) {
        if (connected_) {
            SavedErrorInfo keep;
            ez_->Close();
        }
        // Comes after Close(), so that events raised while closing are still printed, and before
        // ez_ is released, because the connection point is reached through it.
        if (log_cookie_) {
            if (ComPtr<IConnectionPoint> point = log_point(ez_.get())) point->Unadvise(log_cookie_);
            log_cookie_ = 0;
        }
    }
    connected_ = false;
    utilities_.reset();
    ez_.reset();
    log_events_.reset();
    io_printer_.reset();
    // The simulated analyzer goes after the server's connection to it has been closed. Its network
    // server stops first, because that server uses the instrument.
    if (vxi11_) vxi11_->stop();
    vxi11_.reset();
    // Lets start_simulation() start a new one instead of returning the address of the stopped
    // server.
    sim_address_.clear();
    instrument_.reset();
}

}  // namespace zeta::cli
