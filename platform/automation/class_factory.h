// Class factories and the server side of a module: IClassFactory, a factory over
// create_instance, and the class table from which ZETA_MODULE defines a module's
// entry points (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer, and DllGetTypeLib for its published type libraries).
//
// A module is a shared library built with zeta_add_module. It lists its classes once:
//
//   using namespace zeta::automation;
//   constexpr ClassEntry kClasses[] = {
//       {CSample::clsid, create_instance<CSample>, "Zeta.Sample.1", "Zeta.Sample",
//        "Zeta Sample Class", ThreadingModel::Apartment, kLibId},
//   };
//   constexpr TypeLibEntry kTypeLib{kLibId, 1, 0, "Zeta Sample Library"};
//   ZETA_MODULE(kClasses, &kTypeLib);     // or ZETA_MODULE(kClasses, nullptr);
//
// ZETA_MODULE must stand at global scope in exactly one source file of the module.
//
// ABI of the entry points: they are declared extern "C" only so that their names are
// not mangled and dlsym finds them by their plain names. Their parameters are our C++
// Guid passed by reference (a pointer to the 16-byte struct of guid.h), so a caller
// must use this same Guid definition; nothing about them is C-compatible beyond the
// name.
#pragma once

#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/automation/export.h"
#include "platform/automation/object.h"
#include "platform/automation/type_info.h"

namespace zeta::registry {
class Registry;
}

namespace zeta::automation {

/// Makes objects of one class. Clients normally go through co_create_instance
/// (module.h); a factory is what DllGetClassObject hands out.
struct IClassFactory : IUnknown {
    ZETA_INTERFACE("{00000001-0000-0000-C000-000000000046}", IUnknown);
    /// Makes one object. With an outer unknown only IUnknown may be asked for
    /// (CLASS_E_NOAGGREGATION otherwise, or always for a class that cannot be
    /// aggregated); the inner unknown is returned.
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& riid, void** out) = 0;
    /// true adds one lock on the module, false removes one; a module with locks does
    /// not unload.
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

/// The creation function of one class, with the CreateInstance contract.
using CreatorFunction = HRESULT (*)(IUnknown* outer, const Guid& riid, void** out);

/// Entry point signatures, as a client resolves them with dlsym.
using DllGetClassObjectFunction = HRESULT (*)(const CLSID& clsid, const IID& riid, void** out);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
using DllUnregisterServerFunction = HRESULT (*)();

/// Like create_instance<T>, for classes that cannot be aggregated: any outer
/// unknown fails with CLASS_E_NOAGGREGATION.
template <class T>
HRESULT create_instance_no_aggregation(IUnknown* outer, const Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return create_instance<T>(nullptr, riid, out);
}

/// Adds or removes one module lock (what LockServer does).
inline void lock_module(bool lock) noexcept {
    if (lock)
        ++detail::module_locks;
    else
        --detail::module_locks;
}

/// The class factory of class T. The factory itself counts as a live object of the
/// module, so a module never unloads while a client holds one of its factories.
template <class T>
class ClassFactory final : public Object<ClassFactory<T>, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, const Guid& riid, void** out) override {
        return create_instance<T>(outer, riid, out);
    }
    HRESULT LockServer(bool lock) override {
        lock_module(lock);
        return S_OK;
    }
};

// The server side below is inline on purpose: it must count objects and locks, and
// run its code, in the binary that serves the classes (every binary has its own
// hidden counters), whether zeta_automation is linked statically or not.

namespace detail {
class FunctionClassFactory final : public Object<FunctionClassFactory, IClassFactory> {
public:
    explicit FunctionClassFactory(CreatorFunction create) noexcept : create_(create) {}
    HRESULT CreateInstance(IUnknown* outer, const Guid& riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        return create_(outer, riid, out);
    }
    HRESULT LockServer(bool lock) override {
        lock_module(lock);
        return S_OK;
    }

private:
    CreatorFunction create_;
};
}  // namespace detail

/// A new class factory over a creation function, asked for riid (normally
/// IClassFactory). E_POINTER for a null out or creator.
inline HRESULT make_class_factory(CreatorFunction create, const Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!create) return E_POINTER;
    auto* factory = new (std::nothrow) detail::FunctionClassFactory(create);
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, out);
    factory->Release();
    return hr;
}

/// How the objects of a class may be called from threads, as recorded under
/// InprocServer32\ThreadingModel. Single writes no value (the class is used from one
/// thread only).
enum class ThreadingModel { Single, Apartment, Both, Free };

/// "Apartment", "Both", "Free"; empty for Single.
std::string_view threading_model_name(ThreadingModel model) noexcept;
/// The inverse, without regard to case; an empty text is Single; nothing for other text.
std::optional<ThreadingModel> parse_threading_model(std::string_view text) noexcept;

/// True for a usable program identifier: 1 to 255 characters, ASCII letters, digits,
/// '.', '_' and '-', beginning with a letter or '_' ("NvlZeta.ZetaEZ.1").
bool is_valid_progid(std::string_view progid) noexcept;

/// One class a module (or an executable, see register_local_class in module.h) serves.
/// Empty program identifiers are not registered; a null typelib names no type library.
struct ClassEntry {
    constexpr ClassEntry(const CLSID& clsid_, CreatorFunction create_, std::string_view progid_,
                         std::string_view version_independent_progid_, std::string_view description_,
                         ThreadingModel threading_ = ThreadingModel::Apartment, const Guid& typelib_ = {}) noexcept
        : clsid(clsid_), create(create_), progid(progid_), version_independent_progid(version_independent_progid_),
          description(description_), threading(threading_), typelib(typelib_) {}

    CLSID clsid;
    CreatorFunction create;
    std::string_view progid;                      ///< versioned, "Library.Class.1"
    std::string_view version_independent_progid;  ///< "Library.Class"
    std::string_view description;                 ///< registry description, "Sample Class"
    ThreadingModel threading;
    Guid typelib;                                 ///< library identifier, or GUID_NULL
};

/// The type library a module registers, under TypeLib\{libid}\<major.minor>.
struct TypeLibEntry {
    constexpr TypeLibEntry(const Guid& libid_, std::uint16_t major_, std::uint16_t minor_,
                           std::string_view description_, std::uint32_t lcid_ = 0,
                           std::string_view help_dir_ = {}) noexcept
        : libid(libid_), major(major_), minor(minor_), description(description_), lcid(lcid_), help_dir(help_dir_) {}

    Guid libid;
    std::uint16_t major;
    std::uint16_t minor;
    std::string_view description;
    std::uint32_t lcid;         ///< locale subkey, written in hex ("0" language neutral)
    std::string_view help_dir;  ///< HELPDIR value when not empty
};

/// DllGetClassObject over a class table: a new factory for a served class,
/// CLASS_E_CLASSNOTAVAILABLE for any other.
inline HRESULT module_get_class_object(std::span<const ClassEntry> classes, const CLSID& clsid, const IID& riid,
                                       void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    for (const ClassEntry& e : classes) {
        if (e.clsid == clsid) return make_class_factory(e.create, riid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
/// DllCanUnloadNow: S_OK when this module has no live object and no lock, else S_FALSE.
inline HRESULT module_can_unload_now() noexcept {
    return module_object_count() == 0 && module_lock_count() == 0 ? S_OK : S_FALSE;
}

/// Absolute path of the shared object (module or executable) that holds address,
/// found with dladdr; empty when it cannot be told.
std::string module_path_of(const void* address);

/// Writes the registration of every class and of the type library into
/// HKEY_CLASSES_ROOT, with module_path as the in-process server:
///   <ProgID.1>                 (default)=description, CLSID\(default)={clsid}
///   <ProgID>                   (default)=description, CLSID\(default)={clsid}, CurVer\(default)=<ProgID.1>
///   CLSID\{clsid}              removed, then (default)=description, ProgID, VersionIndependentProgID,
///                              Programmable, InprocServer32\(default)=path and ThreadingModel,
///                              TypeLib\(default)={libid}
///   TypeLib\{libid}\<maj.min>  (default)=description, <lcid>\linux\(default)=path, HELPDIR
/// On a failure what was written is removed again and REGDB_E_WRITEREGDB returned
/// with thread error information.
HRESULT register_classes(registry::Registry& reg, std::span<const ClassEntry> classes, const TypeLibEntry* typelib,
                         const std::string& module_path) noexcept;
/// Removes what register_classes wrote. A program identifier key is removed only
/// while its CLSID still names the class, so another server's registration under the
/// same name survives. Absent keys are not an error.
HRESULT unregister_classes(registry::Registry& reg, std::span<const ClassEntry> classes,
                           const TypeLibEntry* typelib) noexcept;

/// DllRegisterServer / DllUnregisterServer: the two above on the default registry
/// (ZETA_REGISTRY), with the path of the module that holds self_address.
HRESULT module_register_server(std::span<const ClassEntry> classes, const TypeLibEntry* typelib,
                               const void* self_address) noexcept;
HRESULT module_unregister_server(std::span<const ClassEntry> classes, const TypeLibEntry* typelib) noexcept;

}  // namespace zeta::automation

/// Defines the four exported entry points of a module over a class table (an array
/// or span of ClassEntry) and a type library (const TypeLibEntry*, or nullptr), and
/// DllGetTypeLib, which hands out the type libraries the module published with
/// publish_type_lib (type_info.h) so that its loader can find them. Everything else
/// of the module stays hidden.
#define ZETA_MODULE(class_table, typelib_ptr)                                                                    \
    ZETA_EXPORT_C ::zeta::automation::HRESULT DllGetClassObject(const ::zeta::automation::CLSID& clsid,          \
                                                                const ::zeta::automation::IID& riid,             \
                                                                void** out) {                                    \
        return ::zeta::automation::module_get_class_object(class_table, clsid, riid, out);                       \
    }                                                                                                            \
    ZETA_EXPORT_C ::zeta::automation::HRESULT DllCanUnloadNow() {                                                \
        return ::zeta::automation::module_can_unload_now();                                                      \
    }                                                                                                            \
    ZETA_EXPORT_C ::zeta::automation::HRESULT DllRegisterServer() {                                              \
        return ::zeta::automation::module_register_server(class_table, typelib_ptr, std::data(class_table));     \
    }                                                                                                            \
    ZETA_EXPORT_C ::zeta::automation::HRESULT DllUnregisterServer() {                                            \
        return ::zeta::automation::module_unregister_server(class_table, typelib_ptr);                           \
    }                                                                                                            \
    ZETA_EXPORT_C ::zeta::automation::HRESULT DllGetTypeLib(const ::zeta::automation::Guid& libid,               \
                                                            ::zeta::automation::ITypeLib** out) {                \
        return ::zeta::automation::find_published_type_lib(libid, out);                                          \
    }                                                                                                            \
    static_assert(true)
