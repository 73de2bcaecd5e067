/*
 * Writes and removes the registry entries of a module's classes and type library, and finds the
 * module's own path for them. The module-level functions open the default registry and pass it to
 * register_classes or unregister_classes, which validate the whole table before they touch a key.
 * Both work through a KeyWriter, which turns its remaining steps into no-ops after the first
 * failure, so the result is checked once at the end. A failed registration calls the
 * unregistration to clear what it wrote. Exceptions become HRESULTs at these functions, since they
 * are noexcept.
 */
#include "platform/automation/class_factory.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <fmt/format.h>

#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/registry/registry.h"

namespace zeta::automation {

namespace {

using registry::Hive;

// Writes keys under HKEY_CLASSES_ROOT and remembers the first failure, so that the
// registration reads as a plain list of writes.
class KeyWriter {
public:
    explicit KeyWriter(registry::Registry& reg) : reg_(reg) {}

    // An empty name addresses the default value of the key. After a failure nothing more is
    // written, so callers need not test each step.
    void set(const std::string& path, std::string_view name, std::string_view value) {
        if (ok()) note(reg_.set_string(Hive::ClassesRoot, path, name, value), path);
    }
    void create(const std::string& path) {
        if (ok()) note(reg_.create_key(Hive::ClassesRoot, path), path);
    }
    // An absent key counts as removed; register_classes relies on this when it clears a key that a
    // first registration has not created yet.
    void remove(const std::string& path) {
        if (!ok()) return;
        const registry::Error e = reg_.delete_key(Hive::ClassesRoot, path, true);
        if (e != registry::Error::NotFound) note(e, path);
    }

    bool ok() const { return error_ == registry::Error::Ok; }
    HRESULT report(std::u16string_view source) const {
        return report_error(REGDB_E_WRITEREGDB, GUID_NULL, source,
                            utf8_to_utf16(fmt::format("Cannot write HKEY_CLASSES_ROOT\\{}: {}", failed_path_,
                                                      detail_.empty() ? registry::error_message(error_) : detail_)));
    }

private:
    // Runs only while no earlier error is held, because the callers test ok() first; that keeps
    // the first failure. The detail text is copied now, since report() comes after the remaining
    // steps.
    void note(registry::Error e, const std::string& path) {
        if (e == registry::Error::Ok) return;
        error_ = e;
        failed_path_ = path;
        detail_ = reg_.last_error();
    }

    registry::Registry& reg_;
    registry::Error error_ = registry::Error::Ok;
    std::string failed_path_;
    std::string detail_;
};

// Version 1.10 therefore gets the key ending in 1.a. Registration and removal must both build the
// key here, or the removal would miss it.
std::string typelib_key(const TypeLibEntry& t) {
    // Versions are written in hex, as type library versions always have been.
    return fmt::format("TypeLib\\{}\\{:x}.{:x}", t.libid.to_string(), t.major, t.minor);
}

// A missing CLSID value or text that does not parse counts as another owner, so unregister_classes
// leaves such a program identifier alone.
bool progid_names_class(registry::Registry& reg, std::string_view progid, const CLSID& clsid) {
    std::string text;
    if (reg.get_string(Hive::ClassesRoot, std::string(progid) + "\\CLSID", "", &text) != registry::Error::Ok)
        return false;
    const auto found = Guid::try_parse(text);
    return found && *found == clsid;
}

// Checks what would otherwise turn into odd key paths (a backslash in a program
// identifier would write into another key).
HRESULT validate(std::span<const ClassEntry> classes, const TypeLibEntry* typelib, std::u16string_view source) {
    // An empty program identifier passes, as it means that the class has none. Removal runs the
    // same checks, so even there an entry needs a creation function.
    for (const ClassEntry& e : classes) {
        for (std::string_view p : {e.progid, e.version_independent_progid}) {
            if (!p.empty() && !is_valid_progid(p))
                return report_error(E_INVALIDARG, GUID_NULL, source,
                                    utf8_to_utf16(fmt::format("Malformed program identifier \"{}\" of class {}", p,
                                                              e.clsid.to_string())));
        }
        if (!e.create)
            return report_error(E_INVALIDARG, GUID_NULL, source,
                                utf8_to_utf16(fmt::format("Class {} has no creation function", e.clsid.to_string())));
    }
    if (typelib && typelib->libid.is_null())
        return report_error(E_INVALIDARG, GUID_NULL, source, u"The type library has a null identifier");
    return S_OK;
}

}  // namespace

// The empty name for Single makes register_classes write no ThreadingModel value. The return after
// the switch covers a value outside the enumerators.
std::string_view threading_model_name(ThreadingModel model) noexcept {
    switch (model) {
        case ThreadingModel::Single: return {};
        case ThreadingModel::Apartment: return "Apartment";
        case ThreadingModel::Both: return "Both";
        case ThreadingModel::Free: return "Free";
    }
    return {};
}

std::optional<ThreadingModel> parse_threading_model(std::string_view text) noexcept {
    if (text.empty()) return ThreadingModel::Single;
    // Single is left out because its name is empty and empty text has been answered above.
    for (ThreadingModel m : {ThreadingModel::Apartment, ThreadingModel::Both, ThreadingModel::Free}) {
        if (equals_ignore_case(text, threading_model_name(m))) return m;
    }
    return std::nullopt;
}

bool is_valid_progid(std::string_view progid) noexcept {
    if (progid.empty() || progid.size() > 255) return false;
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(progid.front())) return false;
    for (char c : progid) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
    }
    return true;
}

std::string module_path_of(const void* address) {
    // dladdr returns 0 when no loaded object holds the address. The name it finds belongs to the
    // loader, so it is copied into a string.
    Dl_info info{};
    std::string name;
    if (address && dladdr(address, &info) != 0 && info.dli_fname) name = info.dli_fname;
    if (name.empty()) {
        // The main program's link map may carry no name; the kernel knows it.
        char buf[PATH_MAX];
        // readlink does not terminate the text, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        return std::string(buf, static_cast<std::size_t>(n));
    }
    // dli_fname is the name given to dlopen, which may be relative to the current
    // directory; the registry needs a path that works from anywhere.
    std::unique_ptr<char, decltype(&free)> real(realpath(name.c_str(), nullptr), &free);
    // realpath allocated the buffer, hence the free deleter. It returns null when the path cannot
    // be resolved, and then the loader's name is used as it stands.
    return real ? std::string(real.get()) : name;
}

HRESULT register_classes(registry::Registry& reg, std::span<const ClassEntry> classes, const TypeLibEntry* typelib,
                         const std::string& module_path) noexcept {
    constexpr std::u16string_view source = u"DllRegisterServer";
    try {
        if (HRESULT hr = validate(classes, typelib, source); failed(hr)) return hr;
        if (module_path.empty()) return report_error(E_INVALIDARG, GUID_NULL, source, u"The module path is empty");
        KeyWriter w(reg);
        for (const ClassEntry& e : classes) {
            const std::string clsid = e.clsid.to_string();
            if (!e.progid.empty()) {
                const std::string key(e.progid);
                w.set(key, "", e.description);
                w.set(key + "\\CLSID", "", clsid);
            }
            if (!e.version_independent_progid.empty()) {
                const std::string key(e.version_independent_progid);
                w.set(key, "", e.description);
                w.set(key + "\\CLSID", "", clsid);
                // CurVer leads from the version independent name to the versioned one, for example
                // from Zeta.Sample to Zeta.Sample.1. When both names are the same key, it would
                // only point at itself.
                if (!e.progid.empty() && !equals_ignore_case(e.progid, e.version_independent_progid))
                    w.set(key + "\\CurVer", "", e.progid);
            }
            // The class key is rewritten whole so that nothing of an older registration
            // (another module path, a dropped type library) stays behind.
            const std::string key = "CLSID\\" + clsid;
            // The removal must precede the writes to this key, or it would delete them.
            w.remove(key);
            w.set(key, "", e.description);
            if (!e.progid.empty()) w.set(key + "\\ProgID", "", e.progid);
            if (!e.version_independent_progid.empty())
                w.set(key + "\\VersionIndependentProgID", "", e.version_independent_progid);
            // Programmable carries no value; the presence of the key is the whole entry.
            w.create(key + "\\Programmable");
            w.set(key + "\\InprocServer32", "", module_path);
            if (e.threading != ThreadingModel::Single)
                w.set(key + "\\InprocServer32", "ThreadingModel", threading_model_name(e.threading));
            if (!e.typelib.is_null()) w.set(key + "\\TypeLib", "", e.typelib.to_string());
        }
        if (typelib) {
            const std::string key = typelib_key(*typelib);
            // Only this version's key is cleared, so other versions of the library stay
            // registered. With version 1.0 and lcid 0, the path of the module then goes under
            // 1.0\0\linux.
            w.remove(key);
            w.set(key, "", typelib->description);
            w.set(fmt::format("{}\\{:x}\\linux", key, typelib->lcid), "", module_path);
            if (!typelib->help_dir.empty()) w.set(key + "\\HELPDIR", "", typelib->help_dir);
        }
        if (!w.ok()) {
            const HRESULT hr = w.report(source);
            // The error information is taken out before the cleanup and put back after it, because
            // the cleanup may report an error of its own on this thread. The result of the cleanup
            // is dropped: the caller gets the failure that stopped the registration.
            ComPtr<IErrorInfo> info = take_error_info();
            unregister_classes(reg, classes, typelib);  // leave no half registration
            set_error_info(info.get());
            return hr;
        }
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, source);
    }
}

HRESULT unregister_classes(registry::Registry& reg, std::span<const ClassEntry> classes,
                           const TypeLibEntry* typelib) noexcept {
    constexpr std::u16string_view source = u"DllUnregisterServer";
    try {
        if (HRESULT hr = validate(classes, typelib, source); failed(hr)) return hr;
        KeyWriter w(reg);
        for (const ClassEntry& e : classes) {
            w.remove("CLSID\\" + e.clsid.to_string());
            // The test reads the CLSID stored under the program identifier, so it does not matter
            // that the class key has gone already. If both names are the same, the second pass
            // finds no key and does nothing.
            for (std::string_view p : {e.version_independent_progid, e.progid}) {
                if (!p.empty() && progid_names_class(reg, p, e.clsid)) w.remove(std::string(p));
            }
        }
        if (typelib) {
            w.remove(typelib_key(*typelib));
            const std::string lib = "TypeLib\\" + typelib->libid.to_string();
            std::vector<std::string> versions;
            // The library key goes only when no version is left beneath it. With 2.0 still
            // registered after 1.0 is removed, the list is not empty and the key stays; it also
            // stays when the listing fails.
            if (reg.enum_subkeys(Hive::ClassesRoot, lib, &versions) == registry::Error::Ok && versions.empty())
                w.remove(lib);
        }
        return w.ok() ? S_OK : w.report(source);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, source);
    }
}

namespace {

// On failure the result is null and *hr holds the reported error; on success *hr is left as the
// caller set it.
std::unique_ptr<registry::Registry> open_registry(std::u16string_view source, HRESULT* hr) {
    registry::Error err = registry::Error::Ok;
    std::string detail;
    auto reg = registry::Registry::open_default(&err, &detail);
    if (!reg) {
        *hr = report_error(REGDB_E_WRITEREGDB, GUID_NULL, source,
                           utf8_to_utf16(fmt::format("Cannot open the registry {}: {}",
                                                     registry::Registry::default_path(),
                                                     detail.empty() ? registry::error_message(err) : detail)));
    }
    return reg;
}

}  // namespace

HRESULT module_register_server(std::span<const ClassEntry> classes, const TypeLibEntry* typelib,
                               const void* self_address) noexcept {
    constexpr std::u16string_view source = u"DllRegisterServer";
    try {
        // ZETA_MODULE passes the address of the class table, which lies in the module itself, so
        // the path found is the module's even if this function runs from another shared library.
        const std::string path = module_path_of(self_address);
        if (path.empty()) return report_error(E_FAIL, GUID_NULL, source, u"Cannot find the path of the module");
        HRESULT hr = S_OK;
        auto reg = open_registry(source, &hr);
        if (!reg) return hr;
        return register_classes(*reg, classes, typelib, path);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, source);
    }
}

// Needs no module path, since the keys to remove follow from the identifiers in the table.
HRESULT module_unregister_server(std::span<const ClassEntry> classes, const TypeLibEntry* typelib) noexcept {
    constexpr std::u16string_view source = u"DllUnregisterServer";
    try {
        HRESULT hr = S_OK;
        auto reg = open_registry(source, &hr);
        if (!reg) return hr;
        return unregister_classes(*reg, classes, typelib);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, source);
    }
}

}  // namespace zeta::automation
