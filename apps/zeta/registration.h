// The product's modules as the command line registers them: where they are found
// (beside the program, or in the lib/ directory next to its bin/ directory), whether
// the registry names them already, and their registration and unregistration.
#pragma once

#include <string>
#include <vector>

namespace zeta::cli {

/// One module of the product and what registering it did.
struct ModuleRecord {
    std::string file;       ///< "NvlZeta.so"
    std::string progid;     ///< a program identifier it serves ("NvlZeta.ZetaEZ")
    std::string path;       ///< where it was found; empty when it was not
    std::string registered_path;  ///< what the registry names for progid; empty when nothing
};

/// The product's modules in registration order, with where each was found and what
/// the registry holds for it now. Never throws for a missing module.
std::vector<ModuleRecord> product_modules();

/// The registry database in use (ZETA_REGISTRY, else the per-user default).
std::string registry_path();

/// Registers (or unregisters) every module found; throws CliError(kExitFailure)
/// naming the module and the reason when one cannot be loaded or its entry point
/// fails, and when no module is found at all. Returns the records after the change.
std::vector<ModuleRecord> register_modules(bool unregister);

/// Registers the modules when the registry does not name an existing file for one
/// of them. Returns true when it registered. Throws as register_modules.
bool ensure_registered();

}  // namespace zeta::cli
