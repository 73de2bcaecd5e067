// zeta get NAME... and zeta set NAME=VALUE...: settings of the analyzer and switches
// of the server.
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/settings.h"
#include "apps/zeta/value_text.h"

namespace zeta::cli {

using namespace automation;

namespace {

// Pads each line to fixed columns: the short name starts at 27 and the unit at 42. resize also
// cuts, so with the indent of 2 a name has room for 25 characters and a short name for 15; longer
// ones would lose their end.
std::string names_help() {
    std::string text = "Settings (name, short name, unit):\n";
    for (const Setting& s : settings()) {
        std::string line = "  " + std::string(s.name);
        line.resize(27, ' ');
        line += std::string(s.alias);
        line.resize(42, ' ');
        line += s.unit.empty() ? std::string(s.help) : std::string(s.unit) + ", " + std::string(s.help);
        text += line + "\n";
    }
    return text;
}

// Returns a reference to the entry that find_setting points to. run_get and run_set keep its
// address, so entries must stay in place while a command runs.
const Setting& setting_or_usage(const std::string& name) {
    const Setting* s = find_setting(name);
    if (!s) throw CliError(kExitUsage, "unknown setting '" + name + "' (zeta get --help lists them)");
    return *s;
}

void run_get(Context& ctx, const std::vector<std::string>& names) {
    std::vector<const Setting*> chosen;
    // Names are resolved before the connection is made, so a misspelt one fails without reaching
    // the instrument.
    for (const auto& n : names) chosen.push_back(&setting_or_usage(n));
    // Has to be taken before the list is filled below, since afterwards "none named" can no longer
    // be told from "all of them named".
    const bool all = chosen.empty();
    if (all)
        for (const Setting& s : settings()) chosen.push_back(&s);
    auto ez = ctx.ez();
    auto u = ctx.utilities();
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const Setting* s : chosen) {
        Variant v;
        check(s->get(ez.get(), u.get(), &v), "cannot read " + std::string(s->name));
        // Keyed by the full name, so a setting asked for twice, say by name and by short name,
        // appears once in the JSON but twice in the text lines.
        json[std::string(s->name)] = variant_json(v);
        lines.emplace_back(std::string(s->name), variant_text(v, ","));
    }
    if (ctx.options.json) {
        ctx.out() << json.dump(2) << "\n";
    } else if (lines.size() == 1 && !all) {
        ctx.out() << lines.front().second << "\n";  // one value alone, for scripts
    } else {
        for (const auto& [name, value] : lines) ctx.out() << name << "=" << value << "\n";
    }
}

void run_set(Context& ctx, const std::vector<std::string>& assignments) {
    // Everything is checked before the first change reaches the instrument.
    std::vector<std::pair<const Setting*, Variant>> changes;
    for (const auto& a : assignments) {
        const auto eq = a.find('=');
        // The first '=' separates name and value, so "a=b=c" assigns "b=c" to a. An empty name is
        // refused here; an empty value is left to parse_setting_value.
        if (eq == std::string::npos || eq == 0) throw CliError(kExitUsage, "'" + a + "' is no NAME=VALUE assignment");
        const Setting& s = setting_or_usage(a.substr(0, eq));
        // A setting without a put function is read only.
        if (!s.put) throw CliError(kExitUsage, std::string(s.name) + " is read only");
        std::string why;
        auto value = parse_setting_value(s, a.substr(eq + 1), &why);
        if (!value)
            throw CliError(kExitUsage,
                           "bad value '" + a.substr(eq + 1) + "' for " + std::string(s.name) + ": want " + why);
        changes.emplace_back(&s, std::move(*value));
    }
    auto ez = ctx.ez();
    auto u = ctx.utilities();
    // Changes are applied in the order given, and check stops at the first failure: with three
    // assignments and a failing second, the first stays in effect and the third is never sent.
    for (const auto& [s, value] : changes)
        check(s->put(ez.get(), u.get(), value), "cannot set " + std::string(s->name) + " to " + variant_text(value));
}

}  // namespace

void add_get_set_commands(CLI::App& app, Context& ctx) {
    auto get_names = std::make_shared<std::vector<std::string>>();
    auto* get = app.add_subcommand("get", "read settings of the analyzer and the server (all when none is named)");
    get->add_option("NAME", *get_names, "setting names or short names");
    // The settings table is put into the help text when the command is added, whichever command is
    // run afterwards.
    get->footer(names_help() +
                "\nOne name prints its value alone; several print NAME=VALUE lines.\n"
                "Examples:\n"
                "  zeta get start --simulate\n"
                "  zeta get StartFrequency StopFrequency rbw -a GPIB0::18::INSTR\n"
                "  zeta get --json --simulate");
    get->callback([&ctx, get_names] { run_get(ctx, *get_names); });

    auto assignments = std::make_shared<std::vector<std::string>>();
    auto* set = app.add_subcommand("set", "change settings of the analyzer and the server");
    set->add_option("NAME=VALUE", *assignments, "assignments, applied in the order given")->required();
    set->footer(
        "Values take units: frequencies 1.5GHz, 300kHz, 1e9; times 20ms, 1.5; levels -10dBm;\n"
        "switches on/off. The names are those of zeta get (read-only ones excepted).\n"
        "Examples:\n"
        "  zeta set start=100MHz stop=1GHz --simulate\n"
        "  zeta set rbw=30kHz reflevel=-10 timeout=10000 -a GPIB0::18::INSTR");
    set->callback([&ctx, assignments] { run_set(ctx, *assignments); });
}

}  // namespace zeta::cli
