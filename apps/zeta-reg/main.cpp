// zeta-reg: the registration tool of the automation layer.
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "apps/zeta-reg/commands.h"
#include "platform/registry/registry.h"

// Parses one subcommand into local strings, exports the registry choice to the environment, then
// runs the matching command and passes its result on as the exit code. The order matters: the
// environment has to be set before a command loads a module.
int main(int argc, char** argv) {
    using namespace zeta::reg;
    CLI::App app{"Registers automation modules and inspects the registry.\n"
                 "The registry is the database named by ZETA_REGISTRY, else " +
                     zeta::registry::Registry::default_path() + "."};
    // Exactly one subcommand is accepted, which is why the dispatch below can stop at the first
    // match.
    app.require_subcommand(1, 1);
    app.footer("Exit status: 0 done, 1 failed, 2 bad usage.");

    std::string registry_path;
    app.add_option("--registry", registry_path, "Registry database to use instead of ZETA_REGISTRY");

    // The register, unregister and demo subcommands share the module variable; since only one of
    // them can be given, they cannot overwrite each other's value.
    std::string module, key, progid, demo_progid;

    CLI::App* reg = app.add_subcommand("register", "Register a module (calls its DllRegisterServer)");
    reg->add_option("MODULE", module, "Path of the module .so")->required();
    reg->footer("Example:\n  zeta-reg register build/default/lib/zeta_sample_module.so");

    CLI::App* unreg = app.add_subcommand("unregister", "Unregister a module (calls its DllUnregisterServer)");
    unreg->add_option("MODULE", module, "Path of the module .so")->required();
    unreg->footer("Example:\n  zeta-reg unregister build/default/lib/zeta_sample_module.so");

    CLI::App* print = app.add_subcommand("print", "Print a key with its values and subkeys as a tree");
    print->add_option("KEY", key, "HIVE\\path; hives HKCR, HKLM, HKCU or their long names")->required();
    // The single quotes keep the shell from treating the backslashes and braces as its own syntax.
    print->footer("Example:\n  zeta-reg print 'HKCR\\CLSID\\{B1EDB6B0-CAB6-4BA0-8F42-A2FDEDE57D1B}'");

    CLI::App* create = app.add_subcommand("create", "Create an object and list the interfaces it answers");
    create->add_option("PROGID", progid, "Program identifier (versioned or not) or {CLSID}")->required();
    create->footer("Example:\n  zeta-reg create Zeta.Sample");

    CLI::App* demo_cmd = app.add_subcommand(
        "demo", "Register a module, create an object of it, call it by name, unregister it");
    demo_cmd->add_option("MODULE", module, "Path of the module .so")->required();
    demo_cmd->add_option("--progid", demo_progid, "Class to drive (default: the module's first)");
    demo_cmd->footer("Example:\n  ZETA_REGISTRY=/tmp/demo.db zeta-reg demo build/default/lib/zeta_sample_module.so");

    // The help requests derive from ParseError in CLI11, so they must be caught first; otherwise
    // asking for help would end with the usage code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called only to print the message: its return value is CLI11's own code, which is dropped
        // in favour of 2.
        app.exit(e);
        return kExitUsage;
    }

    // The modules open the registry themselves, through the environment.
    if (!registry_path.empty()) setenv("ZETA_REGISTRY", registry_path.c_str(), 1);

    // A subcommand converts to true when it was given on the command line. Exceptions derived from
    // std::exception become one line on the error stream and code 1.
    try {
        if (*reg) return register_module(module, false);
        if (*unreg) return register_module(module, true);
        if (*print) return print_key(key);
        if (*create) return create_object(progid);
        if (*demo_cmd) return demo(module, demo_progid);
    } catch (const std::exception& e) {
        std::cerr << "zeta-reg: " << e.what() << "\n";
        return kExitFailure;
    }
    return kExitUsage;
}
