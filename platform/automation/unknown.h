// IUnknown, interface identifiers on interface types, and the reference-holding
// smart pointer ComPtr.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/automation/guid.h"
#include "platform/automation/hresult.h"

/// Declares the interface identifier of an interface type and the interface it
/// derives from, e.g. ZETA_INTERFACE("{...}", IDispatch).
#define ZETA_INTERFACE(guid_text, base_interface_type)                                  \
    static constexpr ::zeta::automation::Guid iid = ::zeta::automation::Guid::literal(guid_text); \
    using base_interface = base_interface_type

namespace zeta::automation {

/// The root of every interface. Reference counts start at 1 when an object is made;
/// QueryInterface nulls its out-parameter first and adds a reference to what it
/// returns.
struct IUnknown {
    static constexpr Guid iid = Guid::literal("{00000000-0000-0000-C000-000000000046}");
    using base_interface = void;

    virtual HRESULT QueryInterface(const Guid& riid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

template <class T>
constexpr const Guid& uuidof() {
    return T::iid;
}

/// True when interface I is Target or derives from it through base_interface.
template <class I, class Target>
constexpr bool interface_derives_from() {
    if constexpr (std::is_void_v<I>)
        return false;
    else if constexpr (std::is_same_v<I, Target>)
        return true;
    else
        return interface_derives_from<typename I::base_interface, Target>();
}

/// Holds one reference. Assignment adds the new reference before it releases the
/// old one, so self-assignment and assignment from a member of the old object work.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    /// Shares p: adds a reference.
    ComPtr(T* p) noexcept : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& o) noexcept : ComPtr(static_cast<T*>(o.get())) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(ComPtr<U>&& o) noexcept : p_(o.detach()) {}
    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept {
        assign(o.p_);
        return *this;
    }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            if (old) old->Release();
        }
        return *this;
    }
    ComPtr& operator=(T* p) noexcept {
        assign(p);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    /// Takes over a reference the caller already owns.
    static ComPtr adopt(T* p) noexcept {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    void attach(T* p) noexcept {
        T* old = std::exchange(p_, p);
        if (old) old->Release();
    }
    [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    /// Releases what is held and returns the slot for an out-parameter.
    T** put() noexcept {
        reset();
        return &p_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    /// Hands out a new reference through an out-parameter.
    HRESULT copy_to(T** out) const noexcept {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

    /// QueryInterface for U; null when the object does not answer it.
    template <class U>
    ComPtr<U> try_query() const noexcept {
        ComPtr<U> r;
        if (p_) p_->QueryInterface(U::iid, r.put_void());
        return r;
    }
    /// QueryInterface for U; throws HResultError when the object does not answer it.
    template <class U>
    ComPtr<U> query() const {
        if (!p_) throw HResultError(E_POINTER);
        ComPtr<U> r;
        throw_if_failed(p_->QueryInterface(U::iid, r.put_void()));
        return r;
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    void assign(T* p) noexcept {
        if (p) p->AddRef();
        T* old = std::exchange(p_, p);
        if (old) old->Release();
    }

    T* p_ = nullptr;
};

/// Hands out a new reference to p through out (QueryInterface-style helper).
template <class T>
HRESULT copy_out(T* p, T** out) noexcept {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
}

/// True when both pointers name the same object (COM identity through IUnknown).
bool same_object(IUnknown* a, IUnknown* b) noexcept;

}  // namespace zeta::automation
