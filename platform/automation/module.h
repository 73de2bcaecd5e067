// The client side of modules: creating objects by class identifier or program
// identifier. A class is found first in this process's local class table, then in
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 of the registry (ZETA_REGISTRY),
// whose module is loaded once per process and asked for its class factory.
//
//   HRESULT hr;
//   ComPtr<ISample> s = create<ISample>("Zeta.Sample", &hr);    // or a CLSID, or "{...}"
//   if (!s) return hr;                                          // error information is set
//
// Failures: REGDB_E_CLASSNOTREG (no such class), CO_E_CLASSSTRING (unknown or malformed
// program identifier), CO_E_DLLNOTFOUND (the module cannot be loaded; the loader's
// message is in the thread error information), CO_E_ERRORINDLL (the module lacks
// DllGetClassObject), CLASS_E_CLASSNOTAVAILABLE (the module does not serve the class),
// CLASS_E_NOAGGREGATION, REGDB_E_READREGDB (the registry cannot be read).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/automation/class_factory.h"

namespace zeta::automation {

/// Creates an object of class clsid, aggregated by outer when given (then riid must
/// be IUnknown and the inner unknown is returned).
HRESULT co_create_instance(const CLSID& clsid, IUnknown* outer, const Guid& riid, void** out) noexcept;
inline HRESULT create_instance_by_clsid(const CLSID& clsid, IUnknown* outer, const Guid& riid, void** out) noexcept {
    return co_create_instance(clsid, outer, riid, out);
}
/// The class factory of clsid (riid normally IClassFactory), from the local class
/// table or the class's module.
HRESULT co_get_class_object(const CLSID& clsid, const Guid& riid, void** out) noexcept;

/// The class identifier of a program identifier. A version-independent identifier
/// resolves through its CurVer entry when that names a registered version; a text in
/// braces "{...}" is parsed as a class identifier. CO_E_CLASSSTRING when the text is
/// malformed or names no class.
HRESULT clsid_from_progid(std::string_view progid, CLSID* out) noexcept;
HRESULT clsid_from_progid(std::u16string_view progid, CLSID* out) noexcept;
/// The versioned program identifier of a class (CLSID\{clsid}\ProgID);
/// REGDB_E_CLASSNOTREG when the class or its ProgID entry is absent.
HRESULT progid_from_clsid(const CLSID& clsid, std::string* out) noexcept;
/// The recorded threading model of a class (Single when the module records none).
HRESULT threading_model_of(const CLSID& clsid, ThreadingModel* out) noexcept;
/// The module path registered for a class (InprocServer32); REGDB_E_CLASSNOTREG when
/// absent. Classes of the local table have none and answer REGDB_E_CLASSNOTREG too.
HRESULT inproc_server_of(const CLSID& clsid, std::string* path) noexcept;

/// Asks every loaded module DllCanUnloadNow and unloads those that answer S_OK and
/// are not inside a creation call. Returns how many were unloaded.
std::size_t free_unused_modules() noexcept;
/// Modules loaded by this process's creation calls and not unloaded yet.
std::size_t loaded_module_count() noexcept;

/// Adds a class served by this executable itself to the local class table, which is
/// consulted before the registry by every call above (program identifiers included).
/// The entry's texts are copied. E_INVALIDARG for a null creator, a malformed program
/// identifier or a class identifier already in the table.
HRESULT register_local_class(const ClassEntry& entry) noexcept;
/// Removes a class from the local table; S_FALSE when it was not there.
HRESULT revoke_local_class(const CLSID& clsid) noexcept;

/// Keeps a local class registered for its lifetime.
class LocalClassRegistration {
public:
    explicit LocalClassRegistration(const ClassEntry& entry) noexcept
        : clsid_(entry.clsid), hr_(register_local_class(entry)) {}
    ~LocalClassRegistration() {
        if (succeeded(hr_)) revoke_local_class(clsid_);
    }
    LocalClassRegistration(const LocalClassRegistration&) = delete;
    LocalClassRegistration& operator=(const LocalClassRegistration&) = delete;
    /// The result of the registration.
    HRESULT result() const noexcept { return hr_; }

private:
    CLSID clsid_;
    HRESULT hr_;
};

/// Creates an object of clsid and asks it for T; null on failure, with the code in *hr.
template <class T>
ComPtr<T> create(const CLSID& clsid, HRESULT* hr = nullptr) noexcept {
    ComPtr<T> p;
    const HRESULT r = co_create_instance(clsid, nullptr, T::iid, p.put_void());
    if (hr) *hr = r;
    if (failed(r)) p.reset();
    return p;
}

/// Creates an object by program identifier (versioned or not) or "{clsid}" text.
template <class T>
ComPtr<T> create(std::string_view progid_or_clsid, HRESULT* hr = nullptr) noexcept {
    CLSID clsid;
    const HRESULT r = clsid_from_progid(progid_or_clsid, &clsid);
    if (failed(r)) {
        if (hr) *hr = r;
        return nullptr;
    }
    return create<T>(clsid, hr);
}

}  // namespace zeta::automation
