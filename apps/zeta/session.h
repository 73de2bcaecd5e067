// What a command line run holds while it drives the analyzer server: the I/O kinds
// it registered, the server object, the simulated analyzer of --simulate and the
// log printers of --log. Internal to the program; commands reach it through Context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "analyzer_server/interfaces.h"
#include "apps/zeta/cli.h"
#include "platform/io_library/log_sink.h"
#include "platform/veld_core/lan_io.h"
#include "simulator/instrument.h"
#include "simulator/vxi11/vxi11_server.h"

namespace zeta::cli {

/// Enters the I/O kinds the command line reaches instruments through (the I/O
/// library's classes, SIM:: addresses, GPIB through the NI-488 I/O server). Once per
/// process; throws CliError when a registration fails.
void register_io_kinds();

/// The model names --simulate accepts, comma-separated, for messages.
std::string simulated_models();

class Session {
public:
    Session(const Options& options, std::ostream& err, std::mutex& err_mutex);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Starts the simulated analyzer of --simulate (once) and returns its address.
    const std::string& start_simulation();
    /// The server, created (and the modules registered) on first use.
    automation::ComPtr<server::IZetaEZ> server();
    /// The server connected to the address of the options (or the simulation).
    automation::ComPtr<server::IZetaEZ> connected();
    automation::ComPtr<server::IUtilities> utilities();
    /// Closes the connection, detaches the log and stops the simulation.
    void close();

private:
    void attach_log();
    /// Connects the server to a LAN analyzer through an I/O object of the run's own,
    /// locked for the run.
    void connect_lan(const std::string& address);
    void log_line(const std::string& line);

    const Options& options_;
    std::ostream& err_;
    std::mutex& err_mutex_;
    automation::ComPtr<server::IZetaEZ> ez_;
    automation::ComPtr<server::IUtilities> utilities_;
    bool connected_ = false;
    std::string sim_address_;
    std::shared_ptr<sim::Instrument> instrument_;
    std::unique_ptr<sim::vxi11::Server> vxi11_;
    automation::ComPtr<automation::IDispatch> log_events_;
    std::uint32_t log_cookie_ = 0;
    automation::ComPtr<veld::ILanDeviceLock> lan_lock_;
    std::optional<io::ScopedLogPrinter> io_printer_;
};

}  // namespace zeta::cli
