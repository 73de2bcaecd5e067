// The simulated-instrument I/O object: connection, CheckAddress and Find over the
// table of named simulated instruments.
#include <optional>

#include "platform/io_library/io_manager.h"
#include "simulator/sim_io/sim_io_object.h"

namespace zeta::sim::detail {

void CSimIO::lose(Link& link) {
    if (link.lost.exchange(true)) return;
    log(io::NvlIO_Logging_Error, "connection lost");
}

HRESULT CSimIO::connect_to(const std::u16string& text, const Guid&, std::uint32_t) {
    ZETA_AUTOMATION_TRY {
        const std::optional<std::string> name = parse_sim_address(narrow(text));
        if (!name) return errors_.io_failed(IIO::iid, io::kMsgBadConnectString, help::kConnect);

        close();
        std::shared_ptr<Instrument> instrument = SimInstrumentTable::instance().find_or_create_model(*name);
        if (!instrument) return errors_.io_failed(IIO::iid, io::kMsgCouldNotOpen, help::kConnect);
        {
            std::lock_guard lock(mutex_);
            remote_enable_ = true;  // the controller asserts remote enable on connecting
        }
        return attach(std::make_shared<Link>(std::move(instrument)), text, IIO::iid, help::kConnect);
    }
    catch (...) {
        return errors_.from_exception(IIO::iid, help::kConnect);
    }
}

HRESULT CSimIO::CheckAddress(const Bstr& address, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = VARIANT_FALSE;
    try {
        const std::optional<std::string> name = parse_sim_address(address.utf8());
        if (!name) return S_OK;
        *supported = SimInstrumentTable::instance().can_open(*name) ? VARIANT_TRUE : VARIANT_FALSE;
    } catch (...) {
        // Answering "not supported" is the one result this member has for trouble.
    }
    return S_OK;
}

std::vector<std::u16string> CSimIO::find_addresses(std::u16string_view p) {
    // "SIM" alone lists everything; any other pattern of ours is matched with the
    // manager's wildcards against each entry's address. Other kinds' patterns find
    // nothing here.
    if (!io::starts_with_ignore_case(p, u"SIM")) return {};
    if (p.size() == 3) p = u"SIM*";
    std::vector<std::u16string> found;
    for (const std::string& name : SimInstrumentTable::instance().names()) {
        std::u16string address = utf8_to_utf16(sim_address(name));
        if (io::address_matches(p, address)) found.push_back(std::move(address));
    }
    return found;
}

}  // namespace zeta::sim::detail
