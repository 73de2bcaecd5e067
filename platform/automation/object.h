// Object helper: the IUnknown part of every automation object of ours.
//
//   class CThing : public Object<CThing, IThing, IOther> { ... };
//
// gives reference counting that starts at 1, QueryInterface over the listed
// interfaces and their bases (the first listed interface that derives from a base
// answers for it, so list the default interface first), aggregation by an outer
// unknown, and the module's live-object count. A class adds tear-offs or extra
// interfaces by defining QueryInterfaceExtra, and may define FinalConstruct, which
// create_instance calls after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/automation/error_info.h"
#include "platform/automation/unknown.h"

namespace zeta::automation {

namespace detail {
// One pair per shared object: our symbols are hidden, so every module that links
// this library counts its own objects and locks.
inline std::atomic<long> module_objects{0};
inline std::atomic<long> module_locks{0};
}  // namespace detail

/// Objects made by this module (executable or shared library) that are alive.
inline long module_object_count() noexcept { return detail::module_objects.load(); }
/// Objects made by the automation library itself (error information, property
/// bags, enumerators) that are alive; they are not any module's objects.
long library_object_count() noexcept;
/// Locks taken through IClassFactory::LockServer in this module.
inline long module_lock_count() noexcept { return detail::module_locks.load(); }

template <class Derived, class... Interfaces>
class Object : public Interfaces... {
    static_assert(sizeof...(Interfaces) > 0, "an object offers at least one interface");

public:
    Object() noexcept : inner_(this) { ++detail::module_objects; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(const Guid& riid, void** out) override {
        if (outer_) return outer_->QueryInterface(riid, out);
        return InnerQueryInterface(riid, out);
    }
    std::uint32_t AddRef() override { return outer_ ? outer_->AddRef() : InnerAddRef(); }
    std::uint32_t Release() override { return outer_ ? outer_->Release() : InnerRelease(); }

    /// The non-delegating QueryInterface: what the object itself answers.
    HRESULT InnerQueryInterface(const Guid& riid, void** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (riid == IUnknown::iid) {
            if (outer_) {
                *out = static_cast<IUnknown*>(&inner_);
                InnerAddRef();
            } else {
                // Through the virtual AddRef, so a class that forwards its reference
                // counting counts this reference like any other.
                *out = primary_unknown();
                AddRef();
            }
            return S_OK;
        }
        void* found = nullptr;
        ((found = found ? found : match<Interfaces, Interfaces>(riid)), ...);
        if (!found) return static_cast<Derived*>(this)->QueryInterfaceExtra(riid, out);
        *out = found;
        AddRef();
        return S_OK;
    }
    std::uint32_t InnerAddRef() noexcept { return ++refs_; }
    std::uint32_t InnerRelease() noexcept {
        const std::uint32_t n = --refs_;
        if (n == 0) {
            refs_ = 1;  // guards against a second destruction by references taken in the destructor
            delete this;
        }
        return n;
    }

    /// The outer unknown while aggregated, else null.
    IUnknown* outer_unknown() const noexcept { return outer_; }
    /// The controlling unknown: the outer one when aggregated, else our own.
    IUnknown* controlling_unknown() noexcept { return outer_ ? outer_ : primary_unknown(); }
    /// The non-delegating unknown handed to an outer object.
    IUnknown* inner_unknown() noexcept { return &inner_; }
    std::uint32_t ref_count() const noexcept { return refs_.load(); }

    /// Default hooks; a class hides them with its own.
    HRESULT QueryInterfaceExtra(const Guid&, void**) { return E_NOINTERFACE; }
    HRESULT FinalConstruct() { return S_OK; }

    /// Internal: used by create_instance.
    void set_outer_unknown(IUnknown* outer) noexcept { outer_ = outer; }

protected:
    virtual ~Object() { --detail::module_objects; }

private:
    struct NondelegatingUnknown final : IUnknown {
        explicit NondelegatingUnknown(Object* o) : owner(o) {}
        HRESULT QueryInterface(const Guid& riid, void** out) override { return owner->InnerQueryInterface(riid, out); }
        std::uint32_t AddRef() override { return owner->InnerAddRef(); }
        std::uint32_t Release() override { return owner->InnerRelease(); }
        Object* owner;
    };

    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;
    IUnknown* primary_unknown() noexcept { return static_cast<IUnknown*>(static_cast<First*>(this)); }

    // Walks Top's chain of base interfaces looking for iid (IUnknown is answered above).
    template <class Top, class I>
    void* match(const Guid& riid) noexcept {
        if constexpr (std::is_void_v<I> || std::is_same_v<I, IUnknown>) {
            return nullptr;
        } else {
            if (riid == I::iid) return static_cast<I*>(static_cast<Top*>(this));
            return match<Top, typename I::base_interface>(riid);
        }
    }

    std::atomic<std::uint32_t> refs_{1};
    IUnknown* outer_ = nullptr;
    NondelegatingUnknown inner_;
};

/// Makes a new object that is not aggregated and returns it holding the first
/// reference. Throws what the constructor throws.
template <class T, class... Args>
ComPtr<T> make_object(Args&&... args) {
    return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

/// Class-factory style creation: with an outer unknown only IUnknown may be asked
/// for (the inner unknown is returned); FinalConstruct's failure fails the creation.
template <class T>
HRESULT create_instance(IUnknown* outer, const Guid& riid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && riid != IUnknown::iid) return CLASS_E_NOAGGREGATION;
    T* p = nullptr;
    try {
        p = new T();
    } catch (...) {
        // A constructor that throws leaves the error information its exception carries.
        return hresult_from_current_exception(riid);
    }
    if (outer) p->set_outer_unknown(outer);
    HRESULT hr = p->FinalConstruct();
    if (failed(hr)) {
        p->InnerRelease();
        return hr;
    }
    if (outer) {
        *out = p->inner_unknown();  // carries the first reference
        return S_OK;
    }
    hr = p->InnerQueryInterface(riid, out);
    p->InnerRelease();
    return hr;
}

}  // namespace zeta::automation
