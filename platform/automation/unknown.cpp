/*
 * Decides object identity by comparing the IUnknown pointers both objects return, because other
 * interface pointers to one object may differ, and forwards the module's object count.
 */
#include "platform/automation/unknown.h"

#include "platform/automation/object.h"

namespace zeta::automation {

bool same_object(IUnknown* a, IUnknown* b) noexcept {
    if (!a || !b) return a == b;
    ComPtr<IUnknown> ua, ub;
    if (failed(a->QueryInterface(IUnknown::iid, ua.put_void()))) return false;
    if (failed(b->QueryInterface(IUnknown::iid, ub.put_void()))) return false;
    return ua.get() == ub.get();
}

long library_object_count() noexcept { return module_object_count(); }

}  // namespace zeta::automation
