// Find of the NI-488 I/O object: the listeners on one board or on every board, found
// by opening the board and asking the driver about each primary address.
#include <string>
#include <vector>

#include "ni488_server/ni488_object.h"

namespace zeta::ni488::detail {

namespace {

constexpr int kBoards = 10;
constexpr int kHighestAddress = 30;
constexpr std::int32_t kScanTimeoutMs = 10000;

std::u16string decimal(int v) {
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

bool starts_with_gpib(std::u16string_view p) {
    return p.size() >= 4 && equals_ignore_case(p.substr(0, 4), u"GPIB");
}

}  // namespace

void NvlNI488::scan_board(std::vector<std::u16string>& found, ComPtr<IErrorInfo>* scan_error) {
    const int ud = data_->descriptor;
    const int board = data_->board;
    const int own = data_->controller_address;
    const auto add = [&found](std::u16string address) {
        if (found.size() == found.capacity()) found.reserve(found.size() + 10);
        found.push_back(std::move(address));
    };
    for (int pad = 0; pad <= kHighestAddress; ++pad) {
        if (pad == own) continue;
        short listener = 0;
        const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibln(ud, pad, 0, &listener); });
        if (st.failed()) {
            // Nothing on the bus at all: the board itself is what there is to find.
            if (st.err == kErrorNoListener || st.err == kErrorBus) {
                if (found.empty()) add(u"GPIB" + decimal(board));
            } else {
                check(st, IIO::iid, help::kFind);
                *scan_error = take_error_info();
            }
            return;
        }
        if (listener) add(u"GPIB" + decimal(board) + u"::" + decimal(pad) + u"::INSTR");
    }
}

// Under the object's lock, taken by the base's Find, which has refused a connected
// object already.
HRESULT NvlNI488::find_into(const Bstr& pattern, std::vector<std::u16string>* found) {
    const std::u16string_view p = pattern.view();
    if (!starts_with_gpib(p)) return S_OK;  // another kind's interfaces: nothing of ours

    ComPtr<IErrorInfo> scan_error;
    const auto is_digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    if (p.size() > 4 && is_digit(p[4])) {
        if (succeeded(Connect(Variant(pattern)))) {
            scan_board(*found, &scan_error);
            close();
        }
    } else if (p.size() > 4 && p[4] == u'*') {
        for (int board = 0; board < kBoards; ++board) {
            if (failed(Connect(Variant(Bstr(u"GPIB" + decimal(board)))))) continue;  // no such board
            put_Timeout(kScanTimeoutMs);
            scan_board(*found, &scan_error);
            close();
        }
    } else {
        return errors_.fail(io::NVLIO_E_BAD_PATTERN, io::IIOManager::iid, kMsgBadFindPattern, help::kFind);
    }
    // Boards that did not open are no failure of Find; a scan that met a driver
    // error leaves its text behind.
    set_error_info(scan_error.get());
    return S_OK;
}

}  // namespace zeta::ni488::detail
