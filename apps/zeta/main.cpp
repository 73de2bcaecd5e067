// zeta: the command line of the analyzer automation server. Every command drives the
// server NvlZeta, created through the registry as any client creates it; the
// product's modules are registered on first use.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/zeta/cli.h"
#include "apps/zeta/commands.h"
#include "apps/zeta/output_format.h"
#include "platform/automation/hresult.h"

namespace zeta::cli {

namespace {

// --simulate takes its model only as --simulate=MODEL, so that "--simulate identify"
// never reads the command as a model. The value is taken out here and the option
// left as a plain flag for the parser.
std::vector<std::string> take_simulate(int argc, const char* const* argv, Options* options) {
    std::vector<std::string> args;
    bool end_of_options = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (!end_of_options && a == "--") end_of_options = true;
        if (!end_of_options && a.rfind("--simulate=", 0) == 0) {
            options->simulate = a.substr(11);
            a = "--simulate";
        } else if (!end_of_options && a == "--simulate") {
            if (!options->simulate) options->simulate = "";
        }
        args.push_back(std::move(a));
    }
    return args;
}

std::string verbose_detail(const CliError& e) {
    if (e.hresult == 0) return {};
    std::string text = "(" + automation::hresult_hex(e.hresult);
    if (e.help_context != 0) {
        text += fmt::format(", help context {}", e.help_context);
        if (!e.help_file.empty()) text += " in " + e.help_file;
    }
    return text + ")";
}

void report(Context& ctx, const CliError& e) {
    ctx.err() << "zeta: " << shown_text(e.what());
    if (ctx.options.verbose > 0) {
        const std::string detail = verbose_detail(e);
        if (!detail.empty()) ctx.err() << " " << detail;
    }
    ctx.err() << "\n";
    if (e.exit_code == kExitUsage) ctx.err() << "(run zeta --help for usage)\n";
}

// The first word of the command line that is neither an option nor an option's value,
// when it names no command; empty otherwise.
std::string unknown_command(CLI::App& app, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") return {};
        if (a == "-a" || a == "--address" || a == "--timeout") {
            ++i;  // its value follows
            continue;
        }
        if (!a.empty() && a[0] == '-') continue;
        for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
            if (sub->check_name(a)) return {};
        return a;
    }
    return {};
}

}  // namespace

void build_app(CLI::App& app, Context& ctx) {
    app.description("Drives a spectrum analyzer through the analyzer automation server NvlZeta.");
    app.name("zeta");
    app.require_subcommand(1);
    app.fallthrough();  // the common options may also follow the command
    app.footer(
        "Examples:\n"
        "  zeta identify --simulate                 a simulated analyzer in this process\n"
        "  zeta get start stop -a GPIB0::18::INSTR\n"
        "  ZETA_ADDRESS=TCPIP0::10.0.0.5::inst0::INSTR zeta trace --all\n"
        "\n"
        "Run zeta COMMAND --help for the options of a command.\n"
        "Exit status: 0 success, 1 instrument or automation failure, 2 usage error.");
    Options& o = ctx.options;
    app.add_option("-a,--address", o.address, "instrument address (GPIB0::18::INSTR, TCPIP0::host::inst0::INSTR, ...)")
        ->envname("ZETA_ADDRESS");
    auto simulate_flag = std::make_shared<bool>(false);  // the value is taken by take_simulate
    app.add_flag("--simulate", *simulate_flag,
                 "--simulate[=MODEL]: a simulated analyzer in this process (default K2602B)");
    // Read wide and checked, so that a value beyond 32 bits is a usage error, not a wrap.
    auto timeout = std::make_shared<std::int64_t>(-1);
    app.add_option("--timeout", *timeout, "I/O timeout in ms for the server's instrument calls")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{std::numeric_limits<std::int32_t>::max()}));
    app.add_flag("--json", o.json, "write the result as JSON");
    app.add_flag("--log", o.log, "print the server's log events and the I/O traffic on standard error");
    app.add_flag("-v,--verbose", o.verbose, "with failures, the result code and help context");
    app.parse_complete_callback([&o, timeout, simulate_flag] {
        if (*timeout >= 0) o.timeout_ms = static_cast<std::int32_t>(*timeout);
    });

    add_find_command(app, ctx);
    add_identify_command(app, ctx);
    add_get_set_commands(app, ctx);
    add_trace_command(app, ctx);
    add_screen_command(app, ctx);
    add_state_command(app, ctx);
    add_getdata_command(app, ctx);
    add_scpi_command(app, ctx);
    add_call_command(app, ctx);
    add_describe_command(app, ctx);
    add_register_command(app, ctx);
    // A command's help lists its own options; the common ones are the program's.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
        sub->footer(sub->get_footer() +
                    "\n\nCommon options (-a ADDRESS, --simulate[=MODEL], --timeout MS, --json, --log, -v)\n"
                    "go before or after the command; zeta --help describes them.");
}

int run(int argc, const char* const* argv, Context& ctx) {
    CLI::App app;
    build_app(app, ctx);
    std::vector<std::string> args = take_simulate(argc, argv, &ctx.options);
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    int code = kExitOk;
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        ctx.out() << app.help();
    } catch (const CLI::CallForAllHelp&) {
        ctx.out() << app.help("", CLI::AppFormatMode::All);
    } catch (const CLI::ParseError& e) {
        // The parser reports a misspelt command as a missing one; name it instead.
        const std::string unknown = unknown_command(app, argc, argv);
        if (e.get_name() == "RequiredError" && app.get_subcommands().empty() && unknown.empty())
            ctx.err() << "zeta: no command given\n(run zeta --help for usage)\n";
        else if (!unknown.empty())
            ctx.err() << "zeta: unknown command '" << shown_text(unknown) << "'\n(run zeta --help for usage)\n";
        else
            ctx.err() << "zeta: " << shown_text(e.what()) << "\n(run zeta --help for usage)\n";
        code = kExitUsage;
    } catch (const CliError& e) {
        report(ctx, e);
        code = e.exit_code;
    } catch (const std::exception& e) {
        ctx.err() << "zeta: " << shown_text(e.what()) << "\n";
        code = kExitFailure;
    }
    try {
        ctx.out().flush();
        ctx.close();
    } catch (const CliError& e) {
        report(ctx, e);
        if (code == kExitOk) code = e.exit_code;
    }
    if (code == kExitOk && !ctx.out()) {
        ctx.err() << "zeta: cannot write the output\n";
        code = kExitFailure;
    }
    return code;
}

}  // namespace zeta::cli

namespace {

// The RPC library holds every signal back on a thread while one of its calls runs, so
// an interrupt of a program waiting for a long sweep over the LAN would land only when
// the sweep is over. The stop signals are therefore blocked in every thread (threads
// started later inherit the mask) and taken by one thread of their own, which removes
// unfinished output files and ends the program as the signal says.
void start_signal_thread() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return;
    std::thread([stop] {
        int sig = 0;
        do {
            if (sigwait(&stop, &sig) != 0) return;
        } while (sig == SIGINT && zeta::cli::take_stop_signal());  // a series ends after its measurement
        zeta::cli::remove_pending_temporary_files();
        if (::isatty(STDERR_FILENO) == 1) {
            static constexpr char kClearLine[] = "\r\x1b[K";  // a progress line in place
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);  // to this thread, where it is unblocked: the default action ends the process
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    start_signal_thread();
    zeta::cli::Context ctx;
    return zeta::cli::run(argc, argv, ctx);
}
