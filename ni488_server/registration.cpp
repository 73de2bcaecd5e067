// Creation and registration of the NI-488 I/O object: the class table of the module,
// the local class for programs that link the classes, and the GPIB kind of the I/O
// manager.
#include <algorithm>
#include <mutex>

#include "ni488_server/ni488_object.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_manager.h"

namespace zeta::ni488 {

using namespace automation;

namespace {

constexpr std::u16string_view kKindName = u"NI-488.2 GPIB";

constexpr ClassEntry kClasses[] = {
    {CLSID_NvlNI488, create_ni488, kNI488ProgId, kNI488VersionIndependentProgId, "NvlNI488 Class",
     ThreadingModel::Both, LIBID_NorvaleIONI488Lib},
};

}  // namespace

HRESULT create_ni488(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<detail::NvlNI488>(outer, riid, out);
}

std::span<const ClassEntry> ni488_classes() noexcept { return kClasses; }

HRESULT register_gpib_io_kind() noexcept {
    static std::mutex mutex;
    try {
        std::lock_guard lock(mutex);
        // The table is the process's; a module and a program that both link this code
        // must not enter the kind twice.
        const std::vector<std::u16string> kinds = io::registered_io_kinds();
        if (std::find(kinds.begin(), kinds.end(), kKindName) != kinds.end()) return S_OK;
        return io::register_io_kind(
            io::progid_io_kind(std::string(kNI488VersionIndependentProgId), {u"GPIB"}, std::u16string(kKindName)));
    } catch (...) {
        return hresult_from_current_exception(io::IIOManager::iid, kNI488ProgId16);
    }
}

HRESULT register_ni488_classes() noexcept {
    static std::mutex mutex;
    static bool class_registered = false;
    try {
        std::lock_guard lock(mutex);
        HRESULT hr = io::register_io_library_classes();
        if (failed(hr)) return hr;
        if (!class_registered) {
            hr = register_local_class(kClasses[0]);
            if (failed(hr)) return hr;
            class_registered = true;
        }
        hr = publish_ni488_type_library();
        if (failed(hr)) return hr;
        return register_gpib_io_kind();
    } catch (...) {
        return hresult_from_current_exception(io::IIO::iid, kNI488ProgId16);
    }
}

}  // namespace zeta::ni488
