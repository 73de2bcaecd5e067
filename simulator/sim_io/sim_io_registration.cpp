// Creation and registration of the simulated-instrument I/O object.
#include <mutex>

#include "platform/automation/module.h"
#include "platform/io_library/io_manager.h"
#include "simulator/sim_io/sim_io_object.h"

namespace zeta::sim {

using namespace automation;
using detail::CSimIO;
using detail::ISimIOInternal;

// ---- public entry points ----

HRESULT create_sim_io(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CSimIO>(outer, riid, out);
}

ComPtr<io::IIO> connect_sim_io(std::string_view address, HRESULT* hr) noexcept {
    return io::connect_new(kSimIOClass, address, hr);
}

// Gives null for a null object, for an object of another class and for one that is not connected.
// The shared pointer returned keeps the instrument alive after the object closes.
std::shared_ptr<Instrument> connected_instrument(io::IIO* io) noexcept {
    if (!io) return nullptr;
    ComPtr<ISimIOInternal> sim;
    // Only an object that answers to the private interface can name its instrument, so this query
    // sorts out other kinds of IIO.
    if (failed(io->QueryInterface(ISimIOInternal::iid, sim.put_void())) || !sim) return nullptr;
    return sim->instrument();
}

namespace {

// Every table entry whose address matches, as a connected object.
HRESULT find_kind(const Bstr& pattern, std::vector<ComPtr<io::IIO>>* found) {
    // Matches are appended, so entries already in the list stay.
    if (!found) return E_POINTER;
    for (const std::string& name : SimInstrumentTable::instance().names()) {
        const std::string address = sim_address(name);
        // The pattern is compared with the full address built from the name, not with the bare
        // table name.
        if (!io::address_matches(pattern.view(), utf8_to_utf16(address))) continue;
        // The code in hr is not passed on: one entry that fails to connect does not fail the
        // search.
        HRESULT hr = S_OK;
        // An entry removed meanwhile does not connect; it is left out.
        if (ComPtr<io::IIO> io = connect_sim_io(address, &hr)) found->push_back(std::move(io));
        else clear_error_info();
    }
    return S_OK;
}

// Has static storage because the registration must outlive the call that fills it in.
io::IORegistration g_registration;

}  // namespace

HRESULT register_sim_io_classes() noexcept {
    io::IOKind kind;
    kind.prefixes = {std::u16string(kSimInterfaceType)};
    kind.connect = io::connector_for(kSimIOClass);
    // Lets a search by address pattern reach the simulated instruments through find_kind.
    kind.find = find_kind;
    kind.name = u"Simulated instrument";
    return io::register_io_object(g_registration, kSimIOClass, std::move(kind),
                                  u"The simulated I/O class could not be entered in the local class table.");
}

}  // namespace zeta::sim
