// zeta-sim: simulated analyzers behind a VXI-11 server on the loopback
// interface, until SIGINT or SIGTERM.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "serial_face.h"
#include "simulator/announce/local_instruments.h"
#include "simulator/instrument.h"
#include "simulator/lanrpc/lanrpc_server.h"
#include "simulator/vxi11/vxi11_server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Splits at commas and keeps empty items, so that callers can reject them. getline yields nothing
// after a trailing comma, so the last line adds that item: "K2602B," gives "K2602B" and "". An
// empty text gives an empty list.
std::vector<std::string> split_models(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    if (!text.empty() && text.back() == ',') out.emplace_back();
    return out;
}

// Accepts 1 to 32 letters, digits, hyphens or underscores. A comma must stay out because it
// separates the gateway name from the bus address in device names such as gpib0,2. The cast is
// needed because isalnum is undefined for negative char values.
bool valid_name(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

}  // namespace

// Checks the arguments, builds one set of analyzers, starts the wanted servers on them, announces
// the addresses and then sleeps until a signal arrives. Bad arguments return before a thread or
// socket exists; later failures return 1.
int main(int argc, char** argv) {
    CLI::App app{"Simulated spectrum analyzers behind a VXI-11 server on 127.0.0.1."};
    app.footer(
        "Examples:\n"
        "  zeta-sim                                  one K2602B on ephemeral ports\n"
        "  zeta-sim --port 5555 --models K2602B,K2605B\n"
        "  zeta-sim --portmapper --gateway gpib0      reachable as TCPIP0::127.0.0.1::inst0::INSTR\n"
        "  zeta-sim --time-scale 1                   sweeps take their real time\n"
        "  zeta-sim --protocol vxi11,lanrpc          the same analyzers over the older LAN RPC protocol too\n"
        "                                            (lan[127.0.0.1,PORT]:inst0)\n"
        "  zeta-sim --serial                         the first analyzer also on a pseudo terminal\n"
        "\n"
        "Device names: inst0..instN for the analyzers in --models order; the gateway name\n"
        "(gpib0) for the bus interface and gpib0,A for the analyzer at bus address A (1..N).\n"
        "The addresses are announced to this user's finders (zeta find) in\n"
        "$XDG_RUNTIME_DIR/zeta/instruments (else /tmp/zeta-UID/instruments) until a clean stop.\n"
        "Exit status: 0 stopped by a signal, 1 the server could not start, 2 bad arguments.");
    std::uint16_t port = 0;
    std::uint16_t abort_port = 0;
    std::string models = "K2602B";
    std::string gateway = "gpib0";
    double time_scale = 0.01;
    bool portmapper = false;
    bool announce = true;
    bool serial = false;
    std::uint32_t max_recv = 65536;
    std::string protocols = "vxi11";
    std::uint16_t lanrpc_port = 0;
    app.add_option("--port", port, "core channel TCP port (0: ephemeral)")->capture_default_str();
    app.add_option("--abort-port", abort_port, "abort channel TCP port (0: ephemeral)")->capture_default_str();
    app.add_option("--models", models, "comma-separated analyzer models, one analyzer each")->capture_default_str();
    app.add_option("--gateway", gateway, "bus interface name; 'none' for no gateway names")->capture_default_str();
    app.add_option("--time-scale", time_scale, "real seconds per simulated second of sweep (0 < X <= 100)")
        ->capture_default_str();
    app.add_option("--max-recv-size", max_recv, "largest device_write accepted, in bytes (>= 1)")
        ->capture_default_str();
    app.add_option("--protocol", protocols,
                   "servers to run, comma-separated: vxi11, lanrpc (the older LAN RPC protocol)")
        ->capture_default_str();
    app.add_option("--lanrpc-port", lanrpc_port, "core channel TCP port of the LAN RPC server (0: ephemeral)")
        ->capture_default_str();
    app.add_flag("--portmapper", portmapper, "register with the port mapper (rpcbind) when one runs");
    app.add_flag("--serial", serial,
                 "also serve the first analyzer on a pseudo terminal (prints the device and its connection text)");
    // The leading exclamation mark makes this a negated flag in CLI11: giving --no-announce stores
    // false in announce, which is otherwise true.
    app.add_flag("!--no-announce", announce,
                 "do not list the addresses for this user's finders (zeta find) in the runtime directory");
    // Help goes to standard output with code 0. It derives from ParseError, so its handler has to
    // come first.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << "zeta-sim: " << e.what() << "\n(run zeta-sim --help for usage)\n";
        return kExitUsage;
    }
    // Written as a negated range so that NaN is refused too: each comparison with NaN is false,
    // and the negation turns that into an error.
    if (!(time_scale > 0.0 && time_scale <= 100.0)) {
        std::cerr << "zeta-sim: --time-scale must be greater than 0 and at most 100\n";
        return kExitUsage;
    }
    if (max_recv == 0) {
        std::cerr << "zeta-sim: --max-recv-size must be at least 1\n";
        return kExitUsage;
    }
    // An empty --models gives no names and is refused here. With N names the bus addresses run
    // from 1 to N, so the limit of 30 also bounds those addresses.
    auto names = split_models(models);
    if (names.empty() || names.size() > 30) {
        std::cerr << "zeta-sim: --models needs 1 to 30 model names\n";
        return kExitUsage;
    }
    // This also catches empty items: "K2602B,,K2605B" splits into three names, and the middle one
    // fails the check.
    for (const auto& n : names) {
        if (!valid_name(n)) {
            std::cerr << "zeta-sim: bad model name '" << n << "' in --models\n";
            return kExitUsage;
        }
    }
    bool want_vxi11 = false, want_lanrpc = false;
    // Order and repetition do not matter, since each item only sets a flag. An empty item, as in
    // "vxi11,", counts as an unknown protocol.
    for (const auto& p : split_models(protocols)) {
        if (p == "vxi11") want_vxi11 = true;
        else if (p == "lanrpc") want_lanrpc = true;
        else {
            std::cerr << "zeta-sim: unknown protocol '" << p << "' in --protocol (vxi11, lanrpc)\n";
            return kExitUsage;
        }
    }
    // The word none becomes an empty name before the check, and the check lets an empty name pass.
    // Both servers receive it in that form.
    if (gateway == "none") gateway.clear();
    // A gateway name starting with "inst" is refused because the model lookup below tells
    // analyzers from the gateway by that prefix. With a gateway called "instX", it would try to
    // read "X" as an index.
    if (!gateway.empty() && (!valid_name(gateway) || gateway.rfind("inst", 0) == 0)) {
        std::cerr << "zeta-sim: bad gateway name '" << gateway << "'\n";
        return kExitUsage;
    }

    // The signals are taken by sigwait below; block them before any thread starts.
    sigset_t signals;
    // New threads inherit the mask of the thread that creates them, so blocking here covers the
    // server and serial threads too. If one of them left SIGINT unblocked, its default action
    // could end the process without the orderly stop at the end.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    zeta::sim::vxi11::ServerConfig config;
    config.core_port = port;
    config.abort_port = abort_port;
    config.interface_name = gateway;
    config.max_recv_size = max_recv;
    config.register_with_portmapper = portmapper;
    for (std::size_t i = 0; i < names.size(); ++i) {
        zeta::sim::InstrumentConfig ic;
        ic.model = names[i];
        std::string number = std::to_string(i + 1);
        // Pads the one-based position to eight digits: the first analyzer gets US00000001, the
        // thirtieth US00000030. The limit of 30 names keeps the padding length from going below
        // zero.
        ic.serial_number = "US" + std::string(8 - number.size(), '0') + number;
        ic.time_scale = time_scale;
        // The seed depends only on the position in the list, so it is the same from run to run and
        // differs between analyzers.
        ic.seed = i + 1;
        config.instruments.push_back({zeta::sim::Instrument::create(ic), -1});
    }
    // Shared by the start and publish calls below; each failure is reported before the next call
    // can overwrite the text.
    std::string error;
    // The older protocol's server stands in front of the same analyzers.
    std::vector<zeta::sim::LocalInstrument> older;  // its addresses, announced after the VXI-11 ones
    // Maps a device name back to its model. "inst1" counts from zero and gives names[1]; "gpib0,2"
    // holds a bus address counted from one and gives names[1] as well. A name with neither form is
    // the gateway itself.
    auto model_of = [&names](const std::string& device) -> std::string {
        if (device.rfind("inst", 0) == 0) return names[std::stoul(device.substr(4))];
        if (const auto comma = device.find(','); comma != std::string::npos)
            return names[std::stoul(device.substr(comma + 1)) - 1];
        return "bus interface";
    };
    // Stays null unless the LAN RPC protocol was asked for, so the later stop calls on the shared
    // path test it first.
    std::unique_ptr<zeta::sim::lanrpc::Server> lanrpc;
    if (want_lanrpc) {
        zeta::sim::lanrpc::ServerConfig lc;
        lc.core_port = lanrpc_port;
        lc.interface_name = gateway;
        lc.max_recv_size = max_recv;
        lc.register_with_portmapper = portmapper;
        // Passes on the same instrument pointers and bus addresses rather than creating new
        // analyzers, so a change made through one protocol shows through the other.
        for (const auto& si : config.instruments) lc.instruments.push_back({si.instrument, si.gpib_address});
        lanrpc = zeta::sim::lanrpc::Server::start(lc, &error);
        if (!lanrpc) {
            std::cerr << "zeta-sim: " << error << "\n";
            return kExitFailure;
        }
        // Read back from the running server, because a requested port of 0 means that the real
        // number is known only after the start.
        const std::string lport = std::to_string(lanrpc->core_port());
        std::cout << "zeta-sim: LAN RPC server on 127.0.0.1 core port " << lport << ", abort port "
                  << lanrpc->abort_port();
        if (portmapper)
            std::cout << (lanrpc->registered_with_portmapper() ? ", registered with the port mapper"
                                                               : ", no port mapper (not registered)");
        std::cout << "\n";
        for (const auto& device : lanrpc->device_names()) {
            const std::string address = "lan[127.0.0.1," + lport + "]:" + device;
            std::cout << "  " << address << "   host 127.0.0.1 port " << lport << " device " << device << "   ("
                      << model_of(device) << ")\n";
            // Kept for later, so that these addresses can be published together with the VXI-11
            // ones in a single call.
            older.push_back({address, model_of(device), 0});
        }
    }
    // Without VXI-11 the run ends inside this branch: it publishes the LAN RPC addresses alone,
    // waits for a signal and returns, so nothing below is reached.
    if (!want_vxi11) {
        std::unique_ptr<zeta::sim::LocalAnnouncement> announcement;
        if (announce && !(announcement = zeta::sim::LocalAnnouncement::publish(older, &error)))
            std::cerr << "zeta-sim: the addresses are not announced: " << error << "\n";
        std::cout << "Stop with Ctrl-C (SIGINT) or SIGTERM." << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        std::cout << "zeta-sim: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
        lanrpc->stop();
        return kExitOk;
    }
    // Starts after the LAN RPC server. If it fails, the return destroys the server object already
    // held in lanrpc.
    auto server = zeta::sim::vxi11::Server::start(config, &error);
    if (!server) {
        std::cerr << "zeta-sim: " << error << "\n";
        return kExitFailure;
    }
    const std::string host = "127.0.0.1";
    const std::string core = std::to_string(server->core_port());
    std::cout << "zeta-sim: VXI-11 server on " << host << " core port " << core << ", abort port "
              << server->abort_port();
    if (portmapper)
        std::cout << (server->registered_with_portmapper() ? ", registered with the port mapper"
                                                           : ", no port mapper (not registered)");
    std::cout << "\n";
    std::vector<zeta::sim::LocalInstrument> served;
    // Uses the same mapping from device name to model as the lambda above: "inst0" is the first
    // name, and so is "gpib0,1".
    for (const auto& device : server->device_names()) {
        std::string model;
        if (device.rfind("inst", 0) == 0) model = names[std::stoul(device.substr(4))];
        else if (auto comma = device.find(','); comma != std::string::npos)
            model = names[std::stoul(device.substr(comma + 1)) - 1];
        else
            model = "bus interface";
        const std::string address = "TCPIP0::" + host + "," + core + "::" + device + "::INSTR";
        std::cout << "  " << address << "   host " << host << " port " << core << " device " << device << "   ("
                  << model << ")\n";
        served.push_back({address, model, 0});
    }
    // Appended last, so the VXI-11 addresses come first in the announced list.
    served.insert(served.end(), older.begin(), older.end());
    std::unique_ptr<zeta::simapp::SerialFace> serial_face;
    // Serves the first analyzer object that the network servers also hold, not a copy. front() is
    // valid because an empty model list was refused earlier.
    if (serial) {
        serial_face = zeta::simapp::SerialFace::start(config.instruments.front().instrument, &error);
        if (!serial_face) {
            std::cerr << "zeta-sim: " << error << "\n";
            // The servers are already running at this point, so they are stopped before the
            // failure is returned.
            if (server) server->stop();
            if (lanrpc) lanrpc->stop();
            return kExitFailure;
        }
        const std::string serial_address = "ASRL" + serial_face->device() + "::INSTR";
        std::cout << "  serial " << serial_face->device() << "   address " << serial_address << "   (" << names.front()
                  << ")\n"
                  << "  connection text " << serial_address << "::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS\n";
    }
    // Listed for this user's finders until a clean stop; a failure only costs the listing.
    std::unique_ptr<zeta::sim::LocalAnnouncement> announcement;
    if (announce) {
        // Published only after everything has started, so that finders are not pointed at a port
        // that is not yet served. Serial addresses are not part of the list.
        announcement = zeta::sim::LocalAnnouncement::publish(served, &error);
        if (announcement)
            std::cout << "Announced in " << announcement->path() << "\n";
        else
            std::cerr << "zeta-sim: the addresses are not announced: " << error << "\n";
    }
    // endl flushes the stream, so a program reading this output through a pipe gets the addresses
    // before the process goes to sleep.
    std::cout << "Stop with Ctrl-C (SIGINT) or SIGTERM." << std::endl;

    int received = 0;
    // Takes a pending signal synchronously instead of through a handler, so the shutdown below
    // runs as ordinary code. A signal that arrived during the start is still pending and is taken
    // at once.
    sigwait(&signals, &received);
    std::cout << "zeta-sim: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping" << std::endl;
    // The announcement goes first, so that finders stop seeing the addresses before the servers
    // behind them close. The serial face follows, then the servers.
    announcement.reset();
    if (serial_face) serial_face->stop();
    server->stop();
    if (lanrpc) lanrpc->stop();
    return kExitOk;
}
