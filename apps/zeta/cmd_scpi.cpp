// zeta scpi 'COMMAND': one raw command through the server, and its answer when it is
// a query.
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/value_text.h"

namespace zeta::cli {

using namespace automation;

namespace {

struct ScpiOptions {
    std::string command;
    // Also the default shown in the help, through capture_default_str.
    std::string format = "K";
    bool read = false;
    bool no_read = false;
};

// A query has a '?' in the header of one of its ';'-separated units (the part before
// the first blank): "*IDN?", ":FREQ:STAR?", ":FORM REAL,32;:TRAC:DATA? TRACE1"; a '?'
// inside a quoted argument is not one.
bool is_query(std::string_view command) {
    bool header = true;
    char quote = 0;
    for (char c : command) {
        if (quote) {
            // Only the same kind of quote closes the argument. A doubled quote closes and reopens
            // it at once, so the text after it still counts as quoted.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            header = false;
        } else if (c == ';') {
            header = true;
        } else if (c == ' ' || c == '\t') {
            header = false;
        } else if (c == '?' && header) {
            return true;
        }
    }
    return false;
}

void run_scpi(Context& ctx, const ScpiOptions& o) {
    if (o.command.empty()) throw CliError(kExitUsage, "the command is empty");
    // --read forces an answer to be read, --no-read prevents it, and only without either does the
    // command text decide.
    const bool query = o.read || (!o.no_read && is_query(o.command));
    auto ez = ctx.ez();
    check(ez->Output(Variant::from_utf8(o.command)), "cannot send " + o.command);
    if (!query) return;
    Variant answer;
    check(ez->Enter(&answer, Bstr::from_utf8(o.format)), "cannot read the answer to " + o.command);
    if (ctx.options.json) {
        ctx.out() << nlohmann::ordered_json{{"command", o.command}, {"answer", variant_json(answer)}}.dump(2) << "\n";
        return;
    }
    // Line ends that came with the answer are stripped, so the output ends in exactly one newline.
    std::string text = variant_text(answer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    ctx.out() << text << "\n";
}

}  // namespace

void add_scpi_command(CLI::App& app, Context& ctx) {
    auto o = std::make_shared<ScpiOptions>();
    auto* cmd = app.add_subcommand("scpi", "send one raw command; print the answer of a query");
    cmd->add_option("COMMAND", o->command, "the command, quoted when it holds blanks")->required();
    cmd->add_option("--format", o->format,
                    "how the answer is read: K text, A numbers, I1 bytes of a block, R4BE reals of a block, ...")
        ->capture_default_str();
    // The option is kept so that --no-read can be declared as excluding it; giving both is a usage
    // error raised during parsing.
    auto* read = cmd->add_flag("--read", o->read, "read an answer even when the command has no '?'");
    cmd->add_flag("--no-read", o->no_read, "read no answer even when the command has a '?'")->excludes(read);
    cmd->footer(
        "A command whose header ends in '?' is a query and its answer is printed.\n"
        "Examples:\n"
        "  zeta scpi '*IDN?' --simulate\n"
        "  zeta scpi ':FREQ:CENT 1GHZ' -a GPIB0::18::INSTR\n"
        "  zeta scpi ':FORM REAL,32;:TRAC:DATA? TRACE1' --format R4BE --simulate");
    cmd->callback([&ctx, o] { run_scpi(ctx, *o); });
}

}  // namespace zeta::cli
