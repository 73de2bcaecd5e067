// zeta find [PATTERN]: the instruments the I/O manager finds.
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/registration.h"
#include "apps/zeta/session.h"
#include "io_contract/interfaces.h"
#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/io_library/io_manager.h"

namespace zeta::cli {

using namespace automation;

namespace {

struct Found {
    std::string address;
    std::string kind;
};

// Reads one text property through a pointer to its getter, so the address and the interface type
// share this code. A getter that fails yields an empty string, so one unreadable instrument does
// not end the listing.
std::string text_of(io::IIO* io, HRESULT (io::IIO::*get)(Bstr*)) {
    Bstr b;
    return succeeded((io->*get)(&b)) ? b.utf8() : std::string();
}

void run_find(Context& ctx, const std::string& pattern) {
    register_io_kinds();
    // The GPIB kind creates NI-488 I/O objects through the registry.
    ensure_registered();
    std::string simulated;
    // The simulated analyzer is started before the search, so it is already up when the finders
    // run; without --simulate the address stays empty and the merge below is skipped.
    if (ctx.options.simulate) simulated = ctx.session().start_simulation();
    std::vector<ComPtr<io::IIO>> list;
    // check() takes its text from the thread's error information, so anything left by an earlier
    // call is cleared first and cannot be reported as the reason the search failed.
    clear_error_info();
    check(io::find_instruments(Bstr::from_utf8(pattern), &list), "cannot search for instruments matching " + pattern);
    std::vector<Found> found;
    for (const auto& io_object : list) {
        if (!io_object) continue;
        found.push_back(
            {text_of(io_object.get(), &io::IIO::get_Address), text_of(io_object.get(), &io::IIO::get_InterfaceType)});
    }
    // The analyzer this run simulates, whether or not a kind's finder lists its address.
    if (!simulated.empty() && io::address_matches(utf8_to_utf16(pattern), utf8_to_utf16(simulated))) {
        bool listed = false;
        // Addresses are compared without regard to case, so an analyzer that a finder already
        // listed is not added twice.
        for (const Found& f : found) listed = listed || equals_ignore_case(f.address, simulated);
        // rfind with position 0 tests only the start of the address: one beginning with "SIM" gets
        // the kind "SIM", every other one "TCPIP".
        if (!listed) found.push_back({simulated, simulated.rfind("SIM", 0) == 0 ? "SIM" : "TCPIP"});
    }
    if (ctx.options.json) {
        // Starting from an explicit array makes an empty result print as [] instead of null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const Found& f : found) out.push_back({{"address", f.address}, {"interface", f.kind}});
        ctx.out() << out.dump(2) << "\n";
        return;
    }
    for (const Found& f : found) ctx.out() << f.address << "\n";
}

}  // namespace

void add_find_command(CLI::App& app, Context& ctx) {
    auto* cmd = app.add_subcommand("find", "list the instruments the I/O manager finds (GPIB, serial, LAN, simulated)");
    // The option writes into this string when the command line is parsed, after this function has
    // returned; the callback's copy of the pointer keeps it alive until then.
    auto pattern = std::make_shared<std::string>("*");
    cmd->add_option("PATTERN", *pattern, "address pattern, '*' any run and '?' any one character")
        ->capture_default_str();
    cmd->footer(
        "Examples:\n"
        "  zeta find                    every instrument of every kind\n"
        "  zeta find 'GPIB0::*'         the instruments on GPIB board 0\n"
        "  zeta find --simulate SIM*    the simulated analyzer this run starts");
    cmd->callback([&ctx, pattern] { run_find(ctx, *pattern); });
}

}  // namespace zeta::cli
