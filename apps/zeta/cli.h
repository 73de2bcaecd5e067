// The framework of the `zeta` command line: the common options, the error a command
// reports, and the context every command runs with (the streams, and the analyzer
// server created through the registry on first use).
//
// A command group adds its subcommands to the CLI11 app with an add_*_command
// function; their callbacks run with the Context and report failures by throwing
// CliError, which main() turns into a message on standard error and an exit code.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "analyzer_server/interfaces.h"
#include "platform/automation/hresult.h"
#include "platform/automation/unknown.h"

namespace CLI {
class App;
}

namespace zeta::cli {

/// Exit codes of the program: success, an instrument or automation failure, a usage error.
enum ExitCode : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

/// The common options, parsed before a command runs.
struct Options {
    std::string address;                  ///< -a/--address, or ZETA_ADDRESS
    std::optional<std::string> simulate;  ///< --simulate[=MODEL]; "" is the default model
    std::optional<std::int32_t> timeout_ms;  ///< --timeout MS
    bool json = false;                    ///< --json
    bool log = false;                     ///< --log
    int verbose = 0;                      ///< -v, once per -v
};

/// An error a command reports: the message for standard error, the exit code, and for
/// -v the HRESULT and the help context of the server's error information.
struct CliError : std::runtime_error {
    int exit_code;
    std::int32_t hresult = 0;
    std::uint32_t help_context = 0;
    std::string help_file;
    CliError(int code, const std::string& message);
};

/// Throws CliError(kExitFailure, "<what>: <server's description>") when hr fails,
/// taking the description, help context and help file from the thread error
/// information (the result code's own text when there is none).
void check(automation::HRESULT hr, std::string_view what);

class Session;

/// What every command runs with.
class Context {
public:
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Options options;

    /// Standard output: data only.
    std::ostream& out();
    /// Standard error: messages, progress.
    std::ostream& err();
    /// True when standard error is a terminal (progress displays only then).
    bool err_is_terminal() const;

    /// The connected server: creates NvlZeta.ZetaEZ through the registry (registering
    /// the product's modules on first use), starts the simulated analyzer for
    /// --simulate, and connects to options.address. The same object on every call.
    /// Throws CliError.
    automation::ComPtr<server::IZetaEZ> ez();
    /// The Utilities object of the connected server. Throws CliError.
    automation::ComPtr<server::IUtilities> utilities();

    /// The server created but not connected (for commands that need no instrument,
    /// such as describe). Throws CliError.
    automation::ComPtr<server::IZetaEZ> unconnected_ez();

    /// Replaces the streams (tests); the defaults are std::cout and std::cerr.
    void set_streams(std::ostream* out, std::ostream* err, bool err_terminal);

    /// Closes the connection and stops the simulated analyzer (also done by the destructor).
    void close();

    /// The run's session (created on first use); for the commands of the framework.
    Session& session();

private:
    std::ostream* out_;
    std::ostream* err_;
    bool err_terminal_;
    std::mutex err_mutex_;
    std::unique_ptr<Session> session_;
};

// Each command group adds its subcommand(s) to the app; the callback runs with ctx.
void add_trace_command(CLI::App& app, Context& ctx);   // trace
void add_screen_command(CLI::App& app, Context& ctx);  // screen
void add_state_command(CLI::App& app, Context& ctx);   // state read / state write
void add_getdata_command(CLI::App& app, Context& ctx);  // getdata

/// A stop signal while a getdata series runs: the series stops after the measurement
/// in flight is saved. True when it was taken so (the program goes on).
bool take_stop_signal();
/// zeta screen into a workbook (at cell, empty: the active cell) or a document;
/// false when output is no office file (the image file is written as before).
bool screen_to_office(Context& ctx, const std::string& output, const std::string& cell);

}  // namespace zeta::cli
