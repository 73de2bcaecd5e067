/*
 * Chooses and makes the I/O manager for a host. A local request creates the registered manager
 * class; any other goes to the installed maker or, when none is installed, to the gateway. The
 * maker is state of the whole program, guarded by one mutex, and the caller decides through the
 * local flag which path is taken.
 */
#include "io_setting/io_manager_factory.h"

#include <mutex>

#include "io_setting/gateway_io_manager.h"
#include "io_setting/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

constexpr std::string_view kIOManagerProgId = "NvlIOUtils.NvlIOManager";

// Mutex and maker live inside functions so that they exist at first use, even when that happens
// during static initialization elsewhere.
std::mutex& maker_mutex() {
    static std::mutex m;
    return m;
}
RemoteIOManagerMaker& remote_maker() {
    static RemoteIOManagerMaker maker;
    return maker;
}

}  // namespace

bool is_local_host(std::u16string_view host, bool ignore_case) noexcept {
    return ignore_case ? equals_ignore_case(host, kMyComputer) : host == kMyComputer;
}

RemoteIOManagerMaker set_remote_io_manager_maker(RemoteIOManagerMaker maker) {
    std::lock_guard lock(maker_mutex());
    return std::exchange(remote_maker(), std::move(maker));
}

HRESULT make_io_manager(std::u16string_view host, bool local, io::IIOManager** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        if (local) {
            HRESULT hr = S_OK;
            ComPtr<io::IIOManager> m = create<io::IIOManager>(kIOManagerProgId, &hr);
            // A null object with a success code still has to be reported as a failure, hence
            // E_NOINTERFACE.
            if (!m) return failed(hr) ? hr : E_NOINTERFACE;
            *out = m.detach();
            return S_OK;
        }
        RemoteIOManagerMaker maker;
        {
            // The maker is copied under the lock and called outside it, so a slow connection
            // blocks nobody and a maker may itself install another without deadlock.
            std::lock_guard lock(maker_mutex());
            maker = remote_maker();
        }
        // Without a maker of its own the program reaches other computers through the
        // VXI-11 gateway in front of their instruments.
        if (!maker) return make_gateway_io_manager(host, out);
        return maker(host, out);
    } catch (...) {
        return hresult_from_current_exception(_IOSetting::iid, u"NvlIOSettingProj.IOSetting");
    }
}

}  // namespace zeta::iosetting
