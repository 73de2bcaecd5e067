// zeta-gateway: this computer's GPIB and serial instruments behind a VXI-11 server,
// so that the LAN I/O object of another computer reaches them
// (TCPIP0::thishost::gpib0,18::INSTR), until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "apps/zeta-gateway/gateway_server.h"
#include "ni488_server/ni488.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"
#include "platform/io_library/serial_io.h"

namespace {

// The help footer lists these three values under "Exit status", so a change here needs the same
// change there.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The server runs its own threads and reports through config.log, so log_line can be entered by
// several of them at once. The lock keeps each line whole.
std::mutex log_mutex;

// Log lines go to stderr, apart from the start-up text that main prints on stdout, and std::endl
// flushes each one at once.
void log_line(const std::string& line) {
    std::lock_guard lk(log_mutex);
    std::cerr << "zeta-gateway: " << line << std::endl;
}

/// The I/O kinds this computer's instruments are reached by: GPIB over the NI-488.2
/// library (ZETA_GPIB_LIBRARY) and the serial lines. No LAN kind: the gateway is no
/// relay to further hosts.
bool register_kinds(std::string* why) {
    using zeta::automation::failed;
    // The first registration that fails ends the sequence with its own text in *why. Registrations
    // already made are not taken back, as main exits on a false return.
    if (failed(zeta::io::register_io_library_classes())) {
        *why = "cannot register the I/O library";
        return false;
    }
    if (failed(zeta::io::register_serial_io_classes())) {
        *why = "cannot register the serial addresses";
        return false;
    }
    if (failed(zeta::ni488::register_ni488_classes())) {
        *why = "cannot register the GPIB addresses";
        return false;
    }
    // The NI-488.2 library stays loaded while the gateway runs, so that links come and
    // go without loading and unloading the driver (and its board state) each time. A
    // library that is missing fails each GPIB link with the I/O object's own message.
    const char* library = std::getenv("ZETA_GPIB_LIBRARY");
    ::dlopen(library && *library ? library : "libgpib.so.0", RTLD_NOW | RTLD_LOCAL);
    // The dlopen result is not looked at, so a computer with serial lines alone still starts. The
    // handle is dropped on purpose too: with no matching dlclose, the library stays loaded until
    // the process ends.
    return true;
}

// This is the DeviceOpener that main puts in the server configuration. Success takes both a
// success code and a non-null object. Otherwise *why gets the description from the thread error
// information, or a general text.
bool open_device(const std::string& address, zeta::automation::ComPtr<zeta::io::IIO>* io, std::string* why) {
    // Error information left on this thread by an earlier call would otherwise be reported as the
    // reason for this failure.
    zeta::automation::clear_error_info();
    const zeta::automation::HRESULT hr =
        zeta::io::create_io(zeta::automation::Bstr::from_utf8(address), io->put());
    if (zeta::automation::succeeded(hr) && *io) return true;
    // Reading the fields may throw. The empty handler drops that exception, and the fallback text
    // below then serves as the reason.
    if (auto info = zeta::automation::take_error_info()) {
        try {
            *why = zeta::automation::read_error_fields(info.get()).description.utf8();
        } catch (...) {
        }
    }
    // The fallback applies just when *why is empty, so callers pass in an empty string; text
    // already there would be kept as the reason.
    if (why->empty()) *why = "the I/O manager could not connect";
    return false;
}

}  // namespace

// Arguments are checked first, and a bad one returns kExitUsage before anything is registered or
// opened. Then come the I/O kinds, the signal mask and the server, in that order, and the main
// thread sleeps until a signal arrives.
int main(int argc, char** argv) {
    CLI::App app{"This computer's GPIB and serial instruments behind a VXI-11 server (a LAN-to-instrument gateway)."};
    app.footer(
        "Device names a client asks for:\n"
        "  gpib<B>,<P>[,<S>]   GPIB<B>::<P>[::<S>]::INSTR (NI-488.2 library: ZETA_GPIB_LIBRARY, default libgpib.so.0)\n"
        "  asrl<N>             ASRL<N>::INSTR\n"
        "  asrl/dev/<PATH>     ASRL/dev/<PATH>::INSTR, e.g. asrl/dev/ttyUSB0\n"
        "  inst0, inst1, ...   the addresses given with --inst, in order\n"
        "A client on another computer reaches GPIB address 18 as TCPIP0::THISHOST[,PORT]::gpib0,18::INSTR.\n"
        "\n"
        "Safety: the gateway listens on 127.0.0.1 unless --listen names another address; any other\n"
        "address needs --allow with the networks whose computers may connect (loopback is always\n"
        "allowed), and connections from anywhere else are refused and logged. Clients reach only\n"
        "the instruments named above, with instrument I/O only; nothing a client sends is run.\n"
        "\n"
        "Examples:\n"
        "  zeta-gateway                                     on 127.0.0.1, ephemeral ports\n"
        "  zeta-gateway --listen 0.0.0.0 --allow 192.168.10.0/24 --port 5025\n"
        "  zeta-gateway --portmapper --listen 192.168.10.5 --allow 192.168.10.0/24   standard VXI-11 discovery\n"
        "  zeta-gateway --serial-settings BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS\n"
        "\n"
        "Not offered: the interrupt channel (service requests; create_intr_chan answers 'not supported')\n"
        "and device_docmd. An abort ends a wait for the device lock; a read in progress ends at its\n"
        "time limit.\n"
        "Exit status: 0 stopped by a signal, 1 the server could not start, 2 bad arguments.");
    std::string listen = "127.0.0.1";
    std::string allow;
    std::uint16_t port = 0;
    std::uint16_t abort_port = 0;
    std::vector<std::string> instruments;
    std::string serial_settings;
    // This value is always copied into the configuration, so it decides the default here, not the
    // one in ServerConfig.
    std::uint32_t max_recv = 65536;
    bool portmapper = false;
    bool quiet = false;
    app.add_option("--listen", listen, "IPv4 address to listen on (default 127.0.0.1; others need --allow)")
        ->capture_default_str();
    app.add_option("--allow", allow, "networks whose computers may connect, CIDR[,CIDR...] (e.g. 192.168.10.0/24)");
    app.add_option("--port", port, "core channel TCP port (0: ephemeral)")->capture_default_str();
    app.add_option("--abort-port", abort_port, "abort channel TCP port (0: ephemeral)")->capture_default_str();
    app.add_option("--inst", instruments, "an instrument address served as inst0, inst1, ... (repeatable)");
    app.add_option("--serial-settings", serial_settings,
                   "line settings for serial devices (BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS)");
    app.add_option("--max-recv-size", max_recv, "largest device_write accepted, in bytes (1..1048576)")
        ->capture_default_str();
    app.add_flag("--portmapper", portmapper,
                 "register with the port mapper (rpcbind) unless another server is registered there");
    app.add_flag("--quiet", quiet, "do not log links and failures (refused peers are always logged)");
    try {
        // CallForHelp derives from ParseError in CLI11, so its handler has to come first. In the
        // other order --help would end as a usage error with status 2.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << "zeta-gateway: " << e.what() << "\n(run zeta-gateway --help for usage)\n";
        return kExitUsage;
    }
    in_addr listen_addr{};
    // inet_pton takes a dotted IPv4 address only and returns 1 on success, so a host name such as
    // localhost is turned away here.
    if (::inet_pton(AF_INET, listen.c_str(), &listen_addr) != 1) {
        std::cerr << "zeta-gateway: --listen needs an IPv4 address, not '" << listen << "'\n";
        return kExitUsage;
    }
    zeta::gateway::ServerConfig config;
    config.listen_address = ntohl(listen_addr.s_addr);
    const bool loopback = (config.listen_address >> 24) == 127;
    if (!allow.empty()) {
        std::string bad;
        auto networks = zeta::gateway::parse_allow_list(allow, &bad);
        if (!networks) {
            std::cerr << "zeta-gateway: bad network '" << bad << "' in --allow (CIDR, e.g. 192.168.10.0/24)\n";
            return kExitUsage;
        }
        config.allowed = *networks;
    }
    // Without this check the server would listen on an outside address with no network named as
    // permitted. The test is on the parsed list, after --allow has been read.
    if (!loopback && config.allowed.empty()) {
        std::cerr << "zeta-gateway: listening on " << listen
                  << " needs --allow CIDR[,CIDR...]: the networks whose computers may connect\n";
        return kExitUsage;
    }
    // 1u << 20 is 1048576, the upper limit named in the option's help text and in the message
    // below.
    if (max_recv == 0 || max_recv > (1u << 20)) {
        std::cerr << "zeta-gateway: --max-recv-size must be 1 to 1048576\n";
        return kExitUsage;
    }
    // "::" separates the parts of an instrument address, as in ASRL1::INSTR, so settings text
    // containing it is rejected before it reaches the device rules.
    if (serial_settings.find("::") != std::string::npos) {
        std::cerr << "zeta-gateway: bad --serial-settings '" << serial_settings << "'\n";
        return kExitUsage;
    }
    config.devices.instruments = instruments;
    config.devices.serial_settings = serial_settings;
    config.core_port = port;
    config.abort_port = abort_port;
    config.max_recv_size = max_recv;
    config.register_with_portmapper = portmapper;
    config.open = open_device;
    // rfind with position 0 is a starts-with test. Under --quiet a line passes only if it begins
    // with "refused", so the server's wording for refused peers must keep that first word.
    config.log = [quiet](const std::string& line) {
        if (!quiet || line.rfind("refused", 0) == 0) log_line(line);
    };

    std::string error;
    // The classes must be registered before the server starts, because a link may call open_device
    // as soon as the listeners are up.
    if (!register_kinds(&error)) {
        std::cerr << "zeta-gateway: " << error << "\n";
        return kExitFailure;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the signal mask of their creator, so blocking comes before Server::start.
    // Otherwise a server thread could receive SIGTERM and end the process by the default action,
    // without the orderly stop below. sigwait also needs its signals blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = zeta::gateway::Server::start(config, &error);
    if (!server) {
        std::cerr << "zeta-gateway: " << error << "\n";
        return kExitFailure;
    }
    // The ports are read back from the server because a configured 0 means that the system picks
    // one.
    std::cout << "zeta-gateway: VXI-11 gateway on " << listen << " core port " << server->core_port()
              << ", abort port " << server->abort_port();
    if (portmapper)
        std::cout << (server->registered_with_portmapper() ? ", registered with the port mapper"
                                                           : ", not registered with the port mapper (" +
                                                                 server->portmapper_note() + ")");
    std::cout << "\n";
    if (!loopback) std::cout << "  allowed peers: loopback, " << allow << "\n";
    std::cout << "  GPIB address 18 on board 0: TCPIP0::" << listen << "," << server->core_port()
              << "::gpib0,18::INSTR\n";
    for (std::size_t i = 0; i < instruments.size(); ++i)
        std::cout << "  inst" << i << ": " << instruments[i] << "\n";
    // std::endl flushes the whole start-up text before the wait, so a program reading it through a
    // pipe learns the ports right away.
    std::cout << "Stop with Ctrl-C (SIGINT) or SIGTERM." << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    std::cout << "zeta-gateway: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
    // The explicit call ends the connections and joins the threads while main's locals and the log
    // mutex still exist.
    server->stop();
    return kExitOk;
}
