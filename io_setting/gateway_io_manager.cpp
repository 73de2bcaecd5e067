/*
 * Makes the instruments behind a LAN gateway usable through the ordinary IIOManager interface.
 * make_gateway_io_manager checks the host name, obtains this computer's manager, opens a trial
 * link and only then wraps both in a CGatewayIOManager. Its CreateIO rewrites GPIB addresses with
 * gateway_address and lets the local manager open the result, and FindInstruments searches by
 * calling CreateIO for one bus address after another.
 */
#include "io_setting/gateway_io_manager.h"

#include "io_setting/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_collection.h"
#include "io_setting/io_manager_factory.h"

namespace zeta::iosetting {

using namespace automation;

namespace {

constexpr std::u16string_view kSource = u"NvlIOSettingProj.GatewayIOManager";
// Primary addresses on a GPIB bus run from 0 to 30. gateway_address accepts all of them, while the
// search starts at 1 because 0 is by custom the controller's own.
constexpr int kHighestBusAddress = 30;

bool starts_with_ignore_case(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

/// Digits at the front of text as a number (-1 without any), and the rest.
int take_number(std::u16string_view& text) {
    // Starting at -1 keeps "no digits" apart from the number 0. At most three digits are read, so
    // n cannot overflow: "1234" gives 123 and leaves "4" in text, which the callers' check of what
    // follows then rejects.
    int n = -1;
    std::size_t i = 0;
    while (i < text.size() && i < 3 && text[i] >= u'0' && text[i] <= u'9') n = (n < 0 ? 0 : n * 10) + (text[i++] - u'0');
    text.remove_prefix(i);
    return n;
}

class CGatewayIOManager final : public Object<CGatewayIOManager, DispatchImpl<IIOManager>> {
public:
    CGatewayIOManager(std::u16string host, ComPtr<IIOManager> local) : host_(std::move(host)), local_(std::move(local)) {}

    HRESULT CreateIO(const Bstr& address, IIO** io) override {
        if (!io) return E_POINTER;
        *io = nullptr;
        // Addresses that are already LAN addresses need no mapping and may name any host, not just
        // host_.
        if (starts_with_ignore_case(address.view(), u"TCPIP") || starts_with_ignore_case(address.view(), u"lan["))
            return local_->CreateIO(address, io);
        // An empty result means that the address is no GPIB device address, "COM1" for example. It
        // is reported here with the host's name, so the local manager never opens a port of this
        // computer by mistake.
        const std::u16string mapped = gateway_address(host_, address.view());
        if (mapped.empty())
            return report_error(E_INVALIDARG, IIOManager::iid, kSource,
                                u"Bad Connect String: " + address.str() + u" is no GPIB device address of the host " +
                                    host_ + u", whose instruments are reached through its VXI-11 gateway");
        return local_->CreateIO(Bstr(mapped), io);
    }

    HRESULT FindInstruments(const Bstr& pattern, io::IIOCollection** list) override {
        if (!list) return E_POINTER;
        *list = nullptr;
        try {
            std::vector<ComPtr<IIO>> found;
            // Any other pattern skips the search and yields an empty collection with success, not
            // an error.
            if (starts_with_ignore_case(pattern.view(), u"GPIB") || pattern.view() == u"*") {
                // Each address is tried by really opening it, so a search makes up to 30 attempts
                // in turn, and the objects that opened are handed over in the collection.
                for (int pad = 1; pad <= kHighestBusAddress; ++pad) {
                    const std::u16string gpib = u"GPIB0::" + utf8_to_utf16(std::to_string(pad)) + u"::INSTR";
                    ComPtr<IIO> io;
                    if (succeeded(CreateIO(Bstr(gpib), io.put())) && io) found.push_back(io);
                    clear_error_info();  // an address without a device is no failure of the search
                }
            }
            return io::make_io_collection(std::move(found), list);
        } catch (...) {
            return hresult_from_current_exception(IIOManager::iid, kSource);
        }
    }

private:
    std::u16string host_;
    ComPtr<IIOManager> local_;  // this computer's, whose LAN I/O object talks to the gateway
};

}  // namespace

// With host "lab1", "GPIB0::17::INSTR" loses its first four characters, gives board 0 and then pad
// 17, and leaves "::INSTR", so the result is "TCPIP0::lab1::gpib0,17::INSTR". "GPIB::5" has no
// board number and gives an empty string.
std::u16string gateway_address(std::u16string_view host, std::u16string_view address) {
    if (!starts_with_ignore_case(address, u"GPIB")) return {};
    std::u16string_view rest = address.substr(4);
    const int board = take_number(rest);
    if (board < 0 || !starts_with_ignore_case(rest, u"::")) return {};
    rest.remove_prefix(2);
    const int pad = take_number(rest);
    if (pad < 0 || pad > kHighestBusAddress) return {};
    // Only a bare address or the ending "::INSTR" is accepted; a secondary address, as in
    // "GPIB0::5::2::INSTR", gives an empty string.
    if (!rest.empty() && !equals_ignore_case(rest, u"::INSTR")) return {};
    return u"TCPIP0::" + std::u16string(host) + u"::gpib" + utf8_to_utf16(std::to_string(board)) + u"," +
           utf8_to_utf16(std::to_string(pad)) + u"::INSTR";
}

HRESULT make_gateway_io_manager(std::u16string_view host, io::IIOManager** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // A colon in the host would add a separator to the address and shift its parts. A comma is let
    // through because it introduces the port.
    try {
        // The host must be a name (and port) only: it becomes part of an address.
        for (char16_t c : host)
            if (c <= u' ' || c == u':' || c == u'[' || c == u']')
                return report_error(E_INVALIDARG, IIOManager::iid, kSource,
                                    u"The host name " + std::u16string(host) + u" holds characters a host name cannot have");
        ComPtr<IIOManager> local;
        if (HRESULT hr = make_io_manager(kMyComputer, true, local.put()); failed(hr)) return hr;
        // The trial link names the bus interface gpib0 without a device, so it needs no instrument
        // to be switched on. It is released when probe goes out of scope; its failure code goes
        // back unchanged, and out stays null.
        ComPtr<IIO> probe;
        if (HRESULT hr = local->CreateIO(Bstr(u"TCPIP0::" + std::u16string(host) + u"::gpib0::INSTR"), probe.put());
            failed(hr))
            return hr;
        *out = make_object<CGatewayIOManager>(std::u16string(host), local).detach();
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(IIOManager::iid, kSource);
    }
}

}  // namespace zeta::iosetting
