// Where the connection settings get their I/O manager: on this computer from the
// program identifier "NvlIOUtils.NvlIOManager", on another host through the remote
// host maker in force; without one, through the VXI-11 gateway in front of that host's
// instruments (gateway_io_manager.h).
#pragma once

#include <functional>
#include <string_view>

#include "io_contract/interfaces.h"

namespace zeta::iosetting {

using RemoteIOManagerMaker =
    std::function<automation::HRESULT(std::u16string_view host, io::IIOManager** out)>;

/// True when host names this computer: "My Computer", exactly or, with ignore_case,
/// without regard to letter case.
bool is_local_host(std::u16string_view host, bool ignore_case) noexcept;

/// The I/O manager for host: locally when local, else through the remote maker.
/// Failures leave error information.
automation::HRESULT make_io_manager(std::u16string_view host, bool local, io::IIOManager** out) noexcept;

/// Installs the maker for remote hosts (an empty one restores the default); returns
/// the one before.
RemoteIOManagerMaker set_remote_io_manager_maker(RemoteIOManagerMaker maker);

class ScopedRemoteIOManagerMaker {
public:
    explicit ScopedRemoteIOManagerMaker(RemoteIOManagerMaker maker)
        : previous_(set_remote_io_manager_maker(std::move(maker))) {}
    ~ScopedRemoteIOManagerMaker() { set_remote_io_manager_maker(std::move(previous_)); }
    ScopedRemoteIOManagerMaker(const ScopedRemoteIOManagerMaker&) = delete;
    ScopedRemoteIOManagerMaker& operator=(const ScopedRemoteIOManagerMaker&) = delete;

private:
    RemoteIOManagerMaker previous_;
};

}  // namespace zeta::iosetting
