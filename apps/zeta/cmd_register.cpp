// zeta register [--unregister]: the product's modules into (or out of) the registry.
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/registration.h"

namespace zeta::cli {

namespace {

// register_modules does the work in both directions and returns one record for each module; the
// rest only reports. An empty path marks a module that was not found.
void run_register(Context& ctx, bool unregister) {
    const auto modules = register_modules(unregister);
    if (ctx.options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ModuleRecord& m : modules) {
            // Modules that were not found are left out of the JSON list, while the text output
            // below names them.
            if (m.path.empty()) continue;
            // The "registered" value is taken from the record's registered_path, not from the
            // action that was asked for.
            list.push_back({{"module", m.path}, {"progid", m.progid}, {"registered", !m.registered_path.empty()}});
        }
        ctx.out() << nlohmann::ordered_json{{"registry", registry_path()}, {"modules", list}}.dump(2) << "\n";
        return;
    }
    for (const ModuleRecord& m : modules) {
        if (m.path.empty()) {
            ctx.out() << "not found: " << m.file << "\n";
            continue;
        }
        ctx.out() << (unregister ? "unregistered " : "registered ") << m.path << " (" << m.progid << ")\n";
    }
    ctx.out() << "registry: " << registry_path() << "\n";
}

}  // namespace

void add_register_command(CLI::App& app, Context& ctx) {
    // The flag lives on the heap because CLI11 writes through the reference during parsing, when
    // this function has already returned; the callback's copy of the pointer keeps it alive.
    auto unregister = std::make_shared<bool>(false);
    auto* cmd = app.add_subcommand("register", "register the product's modules (NvlZeta, NvlNI488) in the registry");
    cmd->add_flag("--unregister", *unregister, "remove their registration instead");
    cmd->footer(
        "The modules are found beside the program or in the lib/ directory next to its bin/.\n"
        "Other commands register them on first use, so this is needed only to move the\n"
        "registration or to remove it. The registry is ZETA_REGISTRY, else\n"
        "$XDG_CONFIG_HOME/zeta/registry.db.\n"
        "Examples:\n"
        "  zeta register\n"
        "  ZETA_REGISTRY=/tmp/r.db zeta register --unregister");
    cmd->callback([&ctx, unregister] { run_register(ctx, *unregister); });
}

}  // namespace zeta::cli
