#include "simulator/announce/lan_finder.h"

#include <string>
#include <vector>

#include "platform/veld_core/lan_io.h"
#include "simulator/announce/local_instruments.h"

namespace zeta::sim {

namespace {

std::vector<std::string> announced_addresses() {
    std::vector<std::string> out;
    // A directory that is missing or refused announces nothing; that is no failure of Find.
    for (const LocalInstrument& i : read_local_instruments()) out.push_back(i.address);
    return out;
}

}  // namespace

automation::HRESULT register_announced_instruments_finder() noexcept {
    return veld::register_lan_finder(announced_addresses);
}

}  // namespace zeta::sim
