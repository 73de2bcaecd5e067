// Bus control of the NI-488 I/O object: device clear and triggers, trigger lists,
// remote and local control, bus commands, serial polls, interface clear and END
// control, bus and board status, and service requests.
#include <algorithm>
#include <array>
#include <vector>

#include "ni488_server/address.h"
#include "ni488_server/ni488_object.h"

namespace zeta::ni488::detail {

namespace {

constexpr std::size_t kTriggerListSize = 32;  ///< entries the driver's list holds, the -1 included
// Bounds DrainServiceRequests, which holds the object's lock while it polls: an instrument that
// keeps requesting service cannot keep it there forever.
constexpr int kMaxDrainPolls = 1024;
constexpr std::uint8_t kLocalLockout = 0x11;  ///< IEEE 488.1 LLO

}  // namespace

// ---- one driver call each ----

HRESULT NvlNI488::Clear() {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIO::iid, help::kClear);
    const int ud = data_->descriptor;
    return check(run([&](const GpibEntryPoints& ib) { return ib.ibclr(ud); }), IIO::iid, help::kClear);
}

// Addresses the device through its board and primary address instead of its descriptor. The driver
// routine returns no value, so success is judged by the status run hands back.
HRESULT NvlNI488::Trigger() {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kTrigger);
    const int board = data_->board;
    const Addr4882 pad = data_->primary;
    return check(run([&](const GpibEntryPoints& ib) { ib.Trigger(board, pad); }), IIOGpib::iid, help::kTrigger);
}

HRESULT NvlNI488::PassControl(std::int32_t address) {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kPassControl);
    const int board = data_->board;
    // Only the low 16 bits reach the driver. An NI-488.2 address holds the primary address in the
    // low byte and the secondary in the high one, so primary 7 with secondary 0x60 is 0x6007.
    const auto to = static_cast<Addr4882>(address);
    return check(run([&](const GpibEntryPoints& ib) { ib.PassControl(board, to); }), IIOGpib::iid,
                 help::kPassControl);
}

HRESULT NvlNI488::GoToLocal() {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kGoToLocal);
    const int ud = data_->descriptor;
    return check(run([&](const GpibEntryPoints& ib) { return ib.ibloc(ud); }), IIOGpib::iid, help::kGoToLocal);
}

HRESULT NvlNI488::RemoteEnable() {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kRemoteEnable);
    const int board = data_->board;
    return check(run([&](const GpibEntryPoints& ib) { return ib.ibsre(board, 1); }), IIOGpib::iid,
                 help::kRemoteEnable);
}

HRESULT NvlNI488::SerialPoll(std::uint8_t* status) {
    if (!status) return E_POINTER;
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kSerialPoll);
    const int ud = data_->descriptor;
    // ibrsp fills a plain char, which may be signed; the cast below keeps the bits, so a status of
    // 0xC0 comes out as 192 and not -64.
    char byte = 0;
    const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibrsp(ud, &byte); });
    *status = static_cast<std::uint8_t>(byte);
    return check(st, IIOGpib::iid, help::kSerialPoll);
}

HRESULT NvlNI488::LocalLockout() {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kLocalLockout);
    const int board = data_->board;
    // Remote enable has to be asserted first, because devices honour the lockout command only
    // while REN is true. If this step fails, the command is not sent.
    const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibsre(board, 1); });
    if (st.failed()) return check(st, IIOGpib::iid, help::kLocalLockout);
    const std::uint8_t command = kLocalLockout;
    return check(run([&](const GpibEntryPoints& ib) { return ib.ibcmd(board, &command, 1); }), IIOGpib::iid,
                 help::kLocalLockout);
}

// ---- line and state bits ----

HRESULT NvlNI488::get_RemoteState(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kRemoteState);
    *value = (data_->driver->last_status() & kRem) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NvlNI488::put_RemoteState(VARIANT_BOOL value) {
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kRemoteState);
    const int board = data_->board;
    // VARIANT_TRUE is -1, so the value is normalised to the 1 or 0 that ibsre takes.
    const int enable = value != VARIANT_FALSE ? 1 : 0;
    run([&](const GpibEntryPoints& ib) { return ib.ibsre(board, enable); });
    return S_OK;
}

HRESULT NvlNI488::get_ATN(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kATN);
    *value = (data_->driver->last_status() & kAtn) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- lists and commands ----

HRESULT NvlNI488::TriggerAddresses(const Variant& addresses) {
    try {
        const Lock lock(object_mutex_);
        if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kTriggerAddresses);
        const int board = data_->board;
        const Variant given = addresses.is_byref() ? addresses.deref() : addresses;
        // COM passes an omitted optional argument as VT_ERROR. Without a list, the trigger goes
        // out with no addressing, to the devices already addressed to listen.
        if (given.is_empty() || given.vt() == VT_ERROR)
            return check(run([&](const GpibEntryPoints& ib) { ib.Trigger(board, kNoAddress); }), IIOGpib::iid,
                         help::kTriggerAddresses);
        const SafeArray* array = given.is_array() ? given.as_array() : nullptr;
        if (!array || array->is_null())
            return errors_.io_failed(IIOGpib::iid, kMsgAddressesNotArray, help::kTriggerAddresses);

        std::vector<Addr4882> list;
        switch (array->element_type()) {
            case VT_I2:
                for (std::int16_t a : array->data<std::int16_t>()) list.push_back(a);
                break;
            // After the cut, 65535 ends the list just as -1 does.
            case VT_I4:
                // 32-bit addresses are cut to the driver's 16 bits.
                for (std::int32_t a : array->data<std::int32_t>()) list.push_back(static_cast<Addr4882>(a));
                break;
            case VT_UI1:
                // A byte cannot hold -1: 255 stands for the end of the list.
                for (std::uint8_t a : array->data<std::uint8_t>())
                    list.push_back(a == 0xFF ? kNoAddress : static_cast<Addr4882>(a));
                break;
            default:
                return errors_.io_failed(IIOGpib::iid, kMsgUnsupportedType, help::kTriggerAddresses);
        }
        // The terminator may stand anywhere in the list. It is required because the driver gets no
        // length and reads up to the first -1.
        if (std::find(list.begin(), list.end(), kNoAddress) == list.end())
            return errors_.io_failed(IIOGpib::iid, kMsgNotTerminated, help::kTriggerAddresses);
        // The terminator counts here: 31 addresses and the -1 fit, one more entry is refused. This
        // keeps the copy below inside the table.
        if (list.size() > kTriggerListSize)
            return errors_.io_failed(IIOGpib::iid, kMsgListTooLong, help::kTriggerAddresses);
        std::array<Addr4882, kTriggerListSize> table{};
        table.fill(kNoAddress);
        std::copy(list.begin(), list.end(), table.begin());
        return check(run([&](const GpibEntryPoints& ib) { ib.TriggerList(board, table.data()); }), IIOGpib::iid,
                     help::kTriggerAddresses);
    } catch (...) {
        return errors_.from_exception(IIOGpib::iid, help::kTriggerAddresses);
    }
}

HRESULT NvlNI488::SendCommand(const Variant& bytes, std::int32_t count) {
    try {
        const Lock lock(object_mutex_);
        if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kSendCommand);
        const Variant given = bytes.is_byref() ? bytes.deref() : bytes;
        const SafeArray* array = given.vt() == (VT_ARRAY | VT_UI1) ? given.as_array() : nullptr;
        if (!array || array->is_null())
            return errors_.io_failed(IIOGpib::iid, kMsgCommandNotBytes, help::kSendCommand);
        // Must come before the cast to size_t, where -1 would become a huge count and the minimum
        // below would then send the whole array.
        if (count < 0) return errors_.io_failed(IIOGpib::iid, io::kMsgNegativeLength, help::kSendCommand);
        const auto data = array->data<std::uint8_t>();
        // A count beyond the array is cut to its size: 10 with 4 bytes sends 4.
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), data.size());
        const std::vector<std::uint8_t> commands(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        const int board = data_->board;
        return check(run([&](const GpibEntryPoints& ib) {
                         return ib.ibcmd(board, commands.data(), static_cast<long>(commands.size()));
                     }),
                     IIOGpib::iid, help::kSendCommand);
    } catch (...) {
        return errors_.from_exception(IIOGpib::iid, help::kSendCommand);
    }
}

// ---- interface and status requests ----

HRESULT NvlNI488::ControlRequest(std::int32_t request, std::int32_t value) {
    // No connection check: on a closed object the driver refuses the descriptor.
    const Lock lock(object_mutex_);
    const int ud = data_->descriptor;
    DriverStatus st;
    // An unknown request returns before any driver call. The value argument is used for the
    // end-of-transfer setting alone, where 0 turns off END with the last byte of a write.
    switch (request) {
        case io::NvlIO_ControlRequest_InterfaceClear:
            st = run([&](const GpibEntryPoints& ib) { return ib.ibsic(ud); });
            break;
        case io::NvlIO_ControlRequest_EndOfTransfer:
            st = run([&](const GpibEntryPoints& ib) { return ib.ibeot(ud, value); });
            break;
        default:
            return errors_.io_failed(IIOGpib::iid, kMsgUnknownControl, help::kControlRequest);
    }
    return check(st, IIOGpib::iid, help::kControlRequest);
}

HRESULT NvlNI488::StatusRequest(std::int32_t request, std::int32_t* value) {
    if (!value) return E_POINTER;
    const Lock lock(object_mutex_);
    if (!connected()) return errors_.not_connected(IIOGpib::iid, help::kStatusRequest);
    const int board = data_->board;
    // A line counts when the board can sense it (low byte) and it is asserted (high byte).
    const auto line = [&](int valid) -> HRESULT {
        short lines = 0;
        const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.iblines(board, &lines); });
        if (st.failed()) {
            // The HRESULT of check is dropped here; the caller gets E_FAIL.
            check(st, IIOGpib::iid, help::kStatusRequest);
            return E_FAIL;
        }
        *value = (lines & valid) && (lines & (valid << 8)) ? 1 : 0;
        return S_OK;
    };
    // Hands out the masked bit itself, not 1, so callers should test for nonzero.
    const auto status_bit = [&](int bit) {
        *value = data_->driver->last_status() & bit;
        return S_OK;
    };
    switch (request) {
        case io::NvlIO_StatusRequest_REN: return line(0x10);
        case io::NvlIO_StatusRequest_SRQ: return line(0x20);
        case io::NvlIO_StatusRequest_NDAC: return line(0x02);
        case io::NvlIO_StatusRequest_SystemController: {
            int answer = 0;
            const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibask(board, 10, &answer); });
            if (st.failed()) {
                check(st, IIOGpib::iid, help::kStatusRequest);
                return E_FAIL;
            }
            *value = answer;
            return S_OK;
        }
        case io::NvlIO_StatusRequest_ControllerInCharge: return status_bit(kCic);
        case io::NvlIO_StatusRequest_Talker: return status_bit(kTacs);
        case io::NvlIO_StatusRequest_Listener: return status_bit(kLacs);
        case io::NvlIO_StatusRequest_BoardNumber: *value = board; return S_OK;
        case io::NvlIO_StatusRequest_Reserved: return S_OK;
        default: return errors_.io_failed(IIOGpib::iid, kMsgUnknownStatus, help::kStatusRequest);
    }
}

// ---- service requests ----

HRESULT NvlNI488::WaitForSRQ(std::int32_t timeout, std::uint8_t* status) {
    if (!status) return E_POINTER;
    const Lock lock(object_mutex_);
    // Has to be read before put_Timeout replaces it.
    const std::int32_t remembered = snapshot().timeout_ms;
    put_Timeout(timeout);
    const int ud = data_->descriptor;
    const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibwait(ud, kTimo | kRqs); });
    HRESULT hr = S_OK;
    // A request is looked for first, so it wins even if another bit is set too. The serial poll
    // both fetches the byte and acknowledges the request.
    if (st.sta & kRqs) {
        char byte = 0;
        run([&](const GpibEntryPoints& ib) { return ib.ibrsp(ud, &byte); });
        *status = static_cast<std::uint8_t>(byte);
    } else if (st.failed()) {
        hr = check(st, IIOGpib::iid, help::kWaitForSRQ);
    } else {
        // Neither a request nor an error is left, so the wait ended by its time limit.
        hr = errors_.fail(io::NVLIO_E_TIMEOUT, IIOGpib::iid, kMsgNoSRQ, help::kWaitForSRQ);
    }
    // The limit goes back exactly as it was (not rounded anew).
    {
        const std::lock_guard settings(mutex_);
        settings_.timeout_ms = remembered;
    }
    // The driver knows only codes, so its limit is derived again: a remembered 500 ms stays 500 in
    // the settings, while the driver gets code 11, 1000 ms.
    if (connected()) {
        const int code = time_limit_for(remembered).code;
        run([&](const GpibEntryPoints& ib) { return ib.ibtmo(ud, code); });
    }
    return hr;
}

// Serial polls until RQS is gone from the status that follows a poll, discarding the bytes. A
// failed poll ends the loop with its error, and using up the polls is reported as a failure of its
// own.
HRESULT NvlNI488::DrainServiceRequests() {
    const Lock lock(object_mutex_);
    const int ud = data_->descriptor;
    char byte = 0;
    for (int polls = 0; polls < kMaxDrainPolls; ++polls) {
        const DriverStatus st = run([&](const GpibEntryPoints& ib) { return ib.ibrsp(ud, &byte); });
        if (st.failed()) return check(st, IIOGpib::iid, help::kDrainServiceRequests);
        if (!(st.sta & kRqs)) return S_OK;
    }
    return errors_.io_failed(IIOGpib::iid, kMsgServiceRequestsNeverEnd, help::kDrainServiceRequests);
}

HRESULT NvlNI488::EnableSRQEvent(std::int32_t mechanism) {
    const Lock lock(object_mutex_);
    // Tested first, so a request that combines both mechanisms is refused as a whole and the mask
    // stays as it was.
    if (mechanism & io::NvlIO_SRQMechanism_IOEvent)
        return errors_.io_failed(IIOGpib::iid, kMsgAsyncSRQ, help::kEnableSRQEvent);
    if (mechanism & io::NvlIO_SRQMechanism_Poll) {
        // Enabling polling only records the bits; no driver call is made and no connection is
        // needed.
        srq_mask_ |= mechanism;
        return S_OK;
    }
    return errors_.io_failed(IIOGpib::iid, kMsgBadSRQMechanism, help::kEnableSRQEvent);
}

HRESULT NvlNI488::DisableSRQEvent(std::int32_t mechanism) {
    const Lock lock(object_mutex_);
    if (mechanism & io::NvlIO_SRQMechanism_IOEvent)
        return errors_.io_failed(IIOGpib::iid, kMsgAsyncSRQDisable, help::kDisableSRQEvent);
    if (mechanism & io::NvlIO_SRQMechanism_Poll) {
        // Clears just the bits passed in. Disabling a mechanism that was not enabled changes
        // nothing and still succeeds.
        srq_mask_ &= ~mechanism;
        return S_OK;
    }
    return errors_.io_failed(IIOGpib::iid, kMsgBadSRQMechanism, help::kDisableSRQEvent);
}

}  // namespace zeta::ni488::detail
