/*
 * Turns class identifiers and program identifiers into objects and class information. A creation
 * request looks first among the classes registered in this process; failing that, it reads the
 * module path from the registry, loads the module once and asks its DllGetClassObject for the
 * class object. Loaded modules and local classes sit in two process-wide tables, each under its
 * own mutex. A busy count per module, held through ModuleUse for the length of one creation call,
 * keeps free_unused_modules from dropping a module while its code is running.
 */
#include "platform/automation/module.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/automation/type_info.h"
#include "platform/registry/registry.h"

namespace zeta::automation {

namespace {

using registry::Hive;

// ---- loaded modules -------------------------------------------------------------

struct LoadedModule {
    // The canonical path, which is also the key in by_path, not the spelling found in the
    // registry.
    std::string path;
    void* handle = nullptr;
    DllGetClassObjectFunction get_class_object = nullptr;
    DllCanUnloadNowFunction can_unload_now = nullptr;  // null: the module never unloads
    TypeLibSource type_libs = nullptr;                 // DllGetTypeLib, when exported
    // Raised under the table's mutex but lowered without it, hence atomic.
    std::atomic<int> busy{0};                          // creation calls running inside it
};

// The mutex guards by_path and retired, and is held while modules load and while DllCanUnloadNow
// runs. It is not recursive, so module code called at those points must not come back to this
// table.
struct ModuleTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<LoadedModule>> by_path;
    // Handles of modules that left the table. They stay open: the last Release of
    // an object still runs the module's code after its count reached zero, so
    // unmapping the module then would pull that code from under the caller.
    std::vector<void*> retired;
};

ModuleTable& modules() {
    // Modules still loaded at exit stay loaded: objects of theirs may outlive us.
    static ModuleTable table;
    return table;
}

// Marks a module as in use for the length of one creation call, so that
// free_unused_modules on another thread does not unload it under our feet.
class ModuleUse {
public:
    ModuleUse() = default;
    // Takes over a busy count that the caller has already raised; it does not raise it itself.
    // Wrapping a module without the increment would drive the count below zero on release.
    explicit ModuleUse(std::shared_ptr<LoadedModule> m) : m_(std::move(m)) {}
    // Moving empties the source's pointer, so the source's destructor lowers nothing and each
    // count is given back once.
    ModuleUse(ModuleUse&& o) noexcept = default;
    ModuleUse& operator=(ModuleUse&& o) noexcept {
        // The module held so far gives up its count before the new one is taken over.
        release();
        m_ = std::move(o.m_);
        return *this;
    }
    ~ModuleUse() { release(); }
    LoadedModule* operator->() const { return m_.get(); }

private:
    void release() {
        // This runs outside the table's mutex. If free_unused_modules reads the count just before
        // it drops, it merely leaves the module loaded until its next call.
        if (m_) --m_->busy;
        m_.reset();
    }
    std::shared_ptr<LoadedModule> m_;
};

// Resolves links and relative parts so that two spellings of one file share one table entry. When
// realpath fails, as for a bare library name that dlopen searches for itself, the text is used
// unchanged.
std::string canonical_path(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : path;
}

// On success *use holds one busy count on the module. On failure *use is left as it was and error
// information has been reported.
HRESULT acquire_module(const std::string& registered_path, const CLSID& clsid, ModuleUse* use) {
    const std::string path = canonical_path(registered_path);
    ModuleTable& t = modules();
    std::lock_guard lock(t.mutex);
    if (auto it = t.by_path.find(path); it != t.by_path.end()) {
        // The count rises under the same lock under which free_unused_modules tests it, so the
        // module cannot leave the table between being found and being marked.
        ++it->second->busy;
        *use = ModuleUse(it->second);
        return S_OK;
    }
    // Loading under the table's lock makes "loaded once" hold when threads race to
    // the same module; a module's static constructors must therefore not create
    // objects through this table.
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps one module's symbols from satisfying references in others.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, so the message below has a fallback text.
        const char* why = dlerror();
        return report_error(CO_E_DLLNOTFOUND, GUID_NULL, u"co_create_instance",
                            utf8_to_utf16(fmt::format("Cannot load the module {} of class {}: {}", registered_path,
                                                      clsid.to_string(), why ? why : "unknown error")));
    }
    auto m = std::make_shared<LoadedModule>();
    m->path = path;
    m->handle = handle;
    m->get_class_object = reinterpret_cast<DllGetClassObjectFunction>(dlsym(handle, "DllGetClassObject"));
    // An optional export: when it is absent the pointer stays null and free_unused_modules skips
    // the module.
    m->can_unload_now = reinterpret_cast<DllCanUnloadNowFunction>(dlsym(handle, "DllCanUnloadNow"));
    if (!m->get_class_object) {
        dlclose(handle);
        return report_error(CO_E_ERRORINDLL, GUID_NULL, u"co_create_instance",
                            utf8_to_utf16(fmt::format("The module {} of class {} does not export DllGetClassObject",
                                                      registered_path, clsid.to_string())));
    }
    // The module's type libraries become reachable through find_type_lib.
    m->type_libs = reinterpret_cast<TypeLibSource>(dlsym(handle, TYPE_LIB_ENTRY_POINT));
    if (m->type_libs) add_type_lib_source(m->type_libs);
    // The count is set before the module enters the table, standing for the caller's use that *use
    // takes over below.
    m->busy = 1;
    t.by_path.emplace(path, m);
    *use = ModuleUse(std::move(m));
    return S_OK;
}

// ---- local classes ----------------------------------------------------------------

struct LocalClass {
    CLSID clsid;
    CreatorFunction create = nullptr;
    std::string progid;
    std::string version_independent_progid;
    ThreadingModel threading = ThreadingModel::Apartment;
};

// The mutex covers only lookups and changes of the list. Lookups copy their result out, so a
// class's creator runs without the lock and may itself create or register classes.
struct LocalTable {
    std::mutex mutex;
    std::vector<LocalClass> classes;
};

LocalTable& locals() {
    // Built on first use, so a class can be registered from another file's static initializer,
    // whatever the initialization order.
    static LocalTable table;
    return table;
}

// Copies the whole record, so the caller can go on using it after another thread revokes the
// class.
bool find_local(const CLSID& clsid, LocalClass* out) {
    LocalTable& t = locals();
    std::lock_guard lock(t.mutex);
    for (const LocalClass& c : t.classes) {
        if (c.clsid == clsid) {
            *out = c;
            return true;
        }
    }
    return false;
}

bool find_local_progid(std::string_view progid, CLSID* out) {
    LocalTable& t = locals();
    std::lock_guard lock(t.mutex);
    for (const LocalClass& c : t.classes) {
        // An empty stored name means the class has none and is skipped. Names are not checked for
        // duplicates on registration, so when two classes share one, the class registered first
        // wins.
        if ((!c.progid.empty() && equals_ignore_case(c.progid, progid)) ||
            (!c.version_independent_progid.empty() && equals_ignore_case(c.version_independent_progid, progid))) {
            *out = c.clsid;
            return true;
        }
    }
    return false;
}

// ---- registry ---------------------------------------------------------------------

std::unique_ptr<registry::Registry> open_registry(std::u16string_view source, HRESULT* hr) {
    registry::Error err = registry::Error::Ok;
    std::string detail;
    auto reg = registry::Registry::open_default(&err, &detail);
    // On failure *hr receives the reported code and the caller returns it; on success *hr is left
    // alone.
    if (!reg) {
        *hr = report_error(REGDB_E_READREGDB, GUID_NULL, source,
                           utf8_to_utf16(fmt::format("Cannot open the registry {}: {}",
                                                     registry::Registry::default_path(),
                                                     detail.empty() ? registry::error_message(err) : detail)));
    }
    return reg;
}

HRESULT class_not_registered(const CLSID& clsid, std::u16string_view source) {
    return report_error(REGDB_E_CLASSNOTREG, GUID_NULL, source,
                        utf8_to_utf16(fmt::format("Class {} is not registered", clsid.to_string())));
}

HRESULT unknown_progid(std::string_view progid) {
    return report_error(CO_E_CLASSSTRING, GUID_NULL, u"clsid_from_progid",
                        utf8_to_utf16(fmt::format("\"{}\" is not a registered program identifier", progid)));
}

std::string class_key(const CLSID& clsid) { return "CLSID\\" + clsid.to_string(); }

// The class identifier a program identifier's key names directly.
bool read_progid_clsid(registry::Registry& reg, std::string_view progid, CLSID* out) {
    // A missing value, text that is not a GUID and the null GUID all give false and leave *out
    // alone, so the caller can go on to another key.
    std::string text;
    if (reg.get_string(Hive::ClassesRoot, std::string(progid) + "\\CLSID", "", &text) != registry::Error::Ok)
        return false;
    const auto clsid = Guid::try_parse(text);
    if (!clsid || clsid->is_null()) return false;
    *out = *clsid;
    return true;
}

HRESULT read_inproc_server(const CLSID& clsid, std::string* path, std::u16string_view source) {
    HRESULT hr = S_OK;
    auto reg = open_registry(source, &hr);
    if (!reg) return hr;
    std::string value;
    const registry::Error e = reg->get_string(Hive::ClassesRoot, class_key(clsid) + "\\InprocServer32", "", &value);
    // A missing key, a value of another type and an empty path all mean the class has no usable
    // server, which is reported as not registered. Other errors are trouble with the registry
    // itself and get REGDB_E_READREGDB.
    if (e == registry::Error::NotFound || e == registry::Error::WrongType || (e == registry::Error::Ok && value.empty()))
        return class_not_registered(clsid, source);
    if (e != registry::Error::Ok)
        return report_error(REGDB_E_READREGDB, GUID_NULL, source,
                            utf8_to_utf16(fmt::format("Cannot read the class {}: {}", clsid.to_string(),
                                                      registry::error_message(e))));
    *path = std::move(value);
    return S_OK;
}

// Finds the module of a class and asks it for riid of its class object; the module
// stays marked in use through *use.
HRESULT module_class_object(const CLSID& clsid, const Guid& riid, void** out, ModuleUse* use) {
    std::string path;
    if (HRESULT hr = read_inproc_server(clsid, &path, u"co_create_instance"); failed(hr)) return hr;
    // The module is marked in use before its code is called, and stays so until the caller's
    // ModuleUse ends, even when the class object is refused.
    if (HRESULT hr = acquire_module(path, clsid, use); failed(hr)) return hr;
    return (*use)->get_class_object(clsid, riid, out);
}

}  // namespace

// Local classes win over the registry: a class registered in this process hides a registered
// module with the same identifier. For a local class a factory is made around its creator
// function.
HRESULT co_get_class_object(const CLSID& clsid, const Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        LocalClass local;
        if (find_local(clsid, &local)) return make_class_factory(local.create, riid, out);
        // The use ends when this function returns. From then on the module's own DllCanUnloadNow
        // has to answer for the class object it handed out.
        ModuleUse use;
        return module_class_object(clsid, riid, out, &use);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"co_get_class_object");
    }
}

HRESULT co_create_instance(const CLSID& clsid, IUnknown* outer, const Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Under COM's aggregation rules the outer object may ask only for IUnknown at creation, since
    // it needs the inner object's own, non-delegating one.
    if (outer && riid != IUnknown::iid) return CLASS_E_NOAGGREGATION;
    try {
        LocalClass local;
        if (find_local(clsid, &local)) return local.create(outer, riid, out);
        // Declared before factory so that it is destroyed after it: the factory's last Release
        // runs module code, and the module must still be marked in use at that point.
        ModuleUse use;
        ComPtr<IClassFactory> factory;
        if (HRESULT hr = module_class_object(clsid, IClassFactory::iid, factory.put_void(), &use); failed(hr))
            return hr;
        // Guards against a module that reports success without handing over a factory.
        if (!factory) return E_UNEXPECTED;
        return factory->CreateInstance(outer, riid, out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"co_create_instance");
    }
}

// Tries braced class identifier text, then local classes, then the registry. *out starts as
// GUID_NULL and is written again only on success, so after a failure it is still null.
HRESULT clsid_from_progid(std::string_view progid, CLSID* out) noexcept {
    if (!out) return E_POINTER;
    *out = GUID_NULL;
    try {
        // Text opening with a brace is only parsed; whether such a class is registered is not
        // checked. For example, a well-formed but unknown identifier still returns S_OK.
        if (!progid.empty() && progid.front() == '{') {
            const auto clsid = Guid::try_parse(progid);
            if (!clsid)
                return report_error(CO_E_CLASSSTRING, GUID_NULL, u"clsid_from_progid",
                                    utf8_to_utf16(fmt::format("\"{}\" is not a class identifier", progid)));
            *out = *clsid;
            return S_OK;
        }
        if (!is_valid_progid(progid)) return unknown_progid(progid);
        if (find_local_progid(progid, out)) return S_OK;
        HRESULT hr = S_OK;
        auto reg = open_registry(u"clsid_from_progid", &hr);
        if (!reg) return hr;
        // A version-independent identifier names its current version; follow one step
        // only, so that a CurVer naming itself or a loop cannot hang us.
        std::string current;
        // If "App.Doc" has a CurVer of "App.Doc.2", the class is read from App.Doc.2\CLSID. If
        // that name is invalid, is the same name again or has no usable CLSID, the lookup falls
        // back to App.Doc\CLSID below.
        if (reg->get_string(Hive::ClassesRoot, std::string(progid) + "\\CurVer", "", &current) ==
                registry::Error::Ok &&
            is_valid_progid(current) && !equals_ignore_case(current, progid) && read_progid_clsid(*reg, current, out))
            return S_OK;
        if (read_progid_clsid(*reg, progid, out)) return S_OK;
        return unknown_progid(progid);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"clsid_from_progid");
    }
}

HRESULT clsid_from_progid(std::u16string_view progid, CLSID* out) noexcept {
    try {
        // The UTF-8 text is a temporary that lives until the inner call returns, so the view on it
        // holds. The inner call is noexcept, so the handler below serves only the conversion.
        return clsid_from_progid(std::string_view(utf16_to_utf8(progid)), out);
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"clsid_from_progid");
    }
}

HRESULT progid_from_clsid(const CLSID& clsid, std::string* out) noexcept {
    if (!out) return E_POINTER;
    out->clear();
    try {
        LocalClass local;
        // A local class answers for itself even when it has no name: the registry is not consulted
        // and the result is "not registered".
        if (find_local(clsid, &local)) {
            *out = !local.progid.empty() ? local.progid : local.version_independent_progid;
            return out->empty() ? class_not_registered(clsid, u"progid_from_clsid") : S_OK;
        }
        HRESULT hr = S_OK;
        auto reg = open_registry(u"progid_from_clsid", &hr);
        if (!reg) return hr;
        std::string value;
        if (reg->get_string(Hive::ClassesRoot, class_key(clsid) + "\\ProgID", "", &value) != registry::Error::Ok ||
            value.empty())
            return class_not_registered(clsid, u"progid_from_clsid");
        *out = std::move(value);
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"progid_from_clsid");
    }
}

// *out is written only on success, so a caller must check the code before reading it.
HRESULT threading_model_of(const CLSID& clsid, ThreadingModel* out) noexcept {
    if (!out) return E_POINTER;
    try {
        LocalClass local;
        if (find_local(clsid, &local)) {
            *out = local.threading;
            return S_OK;
        }
        HRESULT hr = S_OK;
        auto reg = open_registry(u"threading_model_of", &hr);
        if (!reg) return hr;
        const std::string key = class_key(clsid) + "\\InprocServer32";
        // Checked on its own so that an unregistered class is told apart from a registered one
        // that merely lacks a ThreadingModel value.
        if (!reg->key_exists(Hive::ClassesRoot, key)) return class_not_registered(clsid, u"threading_model_of");
        std::string text;
        const registry::Error e = reg->get_string(Hive::ClassesRoot, key, "ThreadingModel", &text);
        // By COM convention an in-process server that records no threading model is
        // single-threaded.
        if (e == registry::Error::NotFound) {
            *out = ThreadingModel::Single;
            return S_OK;
        }
        // A value that cannot be read as a string takes the same path as an unknown word, and both
        // end in the error below.
        const auto model = e == registry::Error::Ok ? parse_threading_model(text) : std::nullopt;
        if (!model)
            return report_error(REGDB_E_READREGDB, GUID_NULL, u"threading_model_of",
                                utf8_to_utf16(fmt::format("Class {} records an unknown threading model \"{}\"",
                                                          clsid.to_string(), text)));
        *out = *model;
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"threading_model_of");
    }
}

// Reads the registry only: a class known solely as a local class counts as not registered here,
// since it has no module path.
HRESULT inproc_server_of(const CLSID& clsid, std::string* path) noexcept {
    if (!path) return E_POINTER;
    path->clear();
    try {
        return read_inproc_server(clsid, path, u"inproc_server_of");
    } catch (...) {
        return hresult_from_current_exception(GUID_NULL, u"inproc_server_of");
    }
}

// Returns how many modules left the table. Their handles stay open in retired, so their code
// remains mapped.
std::size_t free_unused_modules() noexcept {
    ModuleTable& t = modules();
    std::lock_guard lock(t.mutex);
    std::size_t unloaded = 0;
    for (auto it = t.by_path.begin(); it != t.by_path.end();) {
        LoadedModule& m = *it->second;
        // The busy test comes first so that a module in the middle of a creation call is not even
        // asked. A module without DllCanUnloadNow stays loaded.
        if (m.busy == 0 && m.can_unload_now && m.can_unload_now() == S_OK) {
            // The source points at a function in the module, so it is withdrawn along with the
            // module. A later request for the same path adds it again through acquire_module.
            if (m.type_libs) remove_type_lib_source(m.type_libs);
            t.retired.push_back(m.handle);
            // erase returns the next element, so only the other branch advances the iterator.
            it = t.by_path.erase(it);
            ++unloaded;
        } else {
            ++it;
        }
    }
    return unloaded;
}

std::size_t loaded_module_count() noexcept {
    ModuleTable& t = modules();
    std::lock_guard lock(t.mutex);
    // Retired modules are not counted, although their handles are still open.
    return t.by_path.size();
}

HRESULT register_local_class(const ClassEntry& entry) noexcept {
    if (!entry.create) return E_INVALIDARG;
    // Either name may be empty, meaning the class has none, but a name that is given must be well
    // formed. Both are checked before the table is locked.
    for (std::string_view p : {entry.progid, entry.version_independent_progid}) {
        if (!p.empty() && !is_valid_progid(p)) return E_INVALIDARG;
    }
    try {
        LocalTable& t = locals();
        std::lock_guard lock(t.mutex);
        for (const LocalClass& c : t.classes) {
            // A second registration of the same class is refused rather than replacing the first;
            // revoke the class before registering it anew.
            if (c.clsid == entry.clsid) return E_INVALIDARG;
        }
        // The names are copied into strings of the table's own, so the caller's text need not
        // outlive this call.
        t.classes.push_back(LocalClass{entry.clsid, entry.create, std::string(entry.progid),
                                       std::string(entry.version_independent_progid), entry.threading});
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;  // only the copies of the names can fail
    }
}

// A creation call that has already copied the class record still runs its creator after this
// returns, so the creator must remain callable until such calls are done.
HRESULT revoke_local_class(const CLSID& clsid) noexcept {
    LocalTable& t = locals();
    std::lock_guard lock(t.mutex);
    for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
        if (it->clsid == clsid) {
            t.classes.erase(it);
            return S_OK;
        }
    }
    // S_FALSE is a success code, so a caller that tests failed() treats revoking an unknown class
    // as harmless.
    return S_FALSE;
}

}  // namespace zeta::automation
