/*
 * Finds the product's modules on disk, looks up what the registry names for them, and registers or
 * unregisters them by loading each file and calling its entry point. product_modules() joins the
 * two lookups into records, register_modules() acts on the records that have a file, and
 * ensure_registered() calls it when a record shows a registration that is absent or points to no
 * file. The lookups report failure as empty strings, while loading and registering throw CliError.
 */
#include "apps/zeta/registration.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "apps/zeta/cli.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/registry/registry.h"

namespace zeta::cli {
namespace {

namespace fs = std::filesystem;
using namespace automation;

struct ModuleName {
    const char* file;
    const char* progid;
};

// The analyzer server first: every command needs it; the NI-488 I/O server serves GPIB addresses.
constexpr ModuleName kModules[] = {
    {"NvlZeta.so", "NvlZeta.ZetaEZ"},
    {"NvlNI488.so", "NvlIONI488.GPIB"},
    {"ZetaOffice.so", "ZetaOffice.SpreadsheetApplication"},
};

// Reads the link to the running executable, so the answer does not depend on the working directory
// or on how the program was called.
fs::path program_directory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::string find_module(const char* file) {
    const fs::path dir = program_directory();
    if (dir.empty()) return {};
    // For a program in /opt/z/bin this tries /opt/z/bin first and then /opt/z/lib; the first
    // regular file wins.
    for (const fs::path& candidate : {dir / file, dir.parent_path() / "lib" / file}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            const fs::path real = fs::canonical(candidate, ec);
            return ec ? candidate.string() : real.string();
        }
    }
    return {};
}

std::string registered_path_of(const char* progid) {
    CLSID clsid;
    if (failed(clsid_from_progid(std::string_view(progid), &clsid))) return {};
    std::string path;
    if (failed(inproc_server_of(clsid, &path))) return {};
    return path;
}

std::string hr_text(HRESULT hr) {
    std::string text;
    if (ComPtr<IErrorInfo> info = take_error_info()) text = read_error_fields(info.get()).description.utf8();
    if (text.empty()) text = hresult_message(hr);
    return text + " (" + hresult_hex(hr) + ")";
}

void call_entry(const std::string& path, const char* entry) {
    // Discards a pending loader error, so that the text read after a failed dlopen belongs to that
    // call.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw CliError(kExitFailure, "cannot load the module " + path + ": " + (why ? why : "unknown error"));
    }
    auto fn = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle, entry));
    if (!fn) {
        dlclose(handle);
        throw CliError(kExitFailure, "the module " + path + " does not export " + entry);
    }
    // Drops error text left by earlier calls, which hr_text() would otherwise report as the reason
    // for this failure.
    clear_error_info();
    const HRESULT hr = fn();
    // The module stays loaded: objects it published (type libraries) may still be referenced.
    if (failed(hr)) throw CliError(kExitFailure, std::string(entry) + " of " + path + " failed: " + hr_text(hr));
}

}  // namespace

std::vector<ModuleRecord> product_modules() {
    std::vector<ModuleRecord> out;
    for (const ModuleName& m : kModules)
        out.push_back({m.file, m.progid, find_module(m.file), registered_path_of(m.progid)});
    return out;
}

std::string registry_path() {
    return registry::Registry::default_path();
}

std::vector<ModuleRecord> register_modules(bool unregister) {
    std::vector<ModuleRecord> modules = product_modules();
    bool any = false;
    for (const ModuleRecord& m : modules) {
        if (m.path.empty()) continue;
        any = true;
        // A failure throws out of the loop, and the modules handled before it keep their new
        // state.
        call_entry(m.path, unregister ? "DllUnregisterServer" : "DllRegisterServer");
    }
    if (!any) {
        const fs::path dir = program_directory();
        throw CliError(kExitFailure, "no module of the product found beside " + dir.string() + " or in " +
                                         (dir.parent_path() / "lib").string());
    }
    // Looked up again, because the entry points have changed what the registry holds.
    return product_modules();
}

bool ensure_registered() {
    for (const ModuleRecord& m : product_modules()) {
        std::error_code ec;
        if (m.path.empty()) continue;  // nothing to register it from; creation reports what is missing
        // A registered path that differs from the one found is accepted as long as its file
        // exists. One bad record is enough, since register_modules() handles all the modules in
        // one go.
        if (m.registered_path.empty() || !fs::is_regular_file(m.registered_path, ec)) {
            register_modules(false);
            return true;
        }
    }
    return false;
}

}  // namespace zeta::cli
