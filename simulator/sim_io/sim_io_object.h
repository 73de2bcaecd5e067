// Internal to the simulated-instrument I/O object: the object's class CSimIO, its
// initializer and what their source files share. Include sim_io.h instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_object.h"
#include "platform/io_library/log_sink.h"
#include "simulator/instrument.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::sim::detail {

using namespace automation;
using io::IIO;
using io::IIOGpib;
namespace help = io::help;

inline constexpr std::u16string_view kMsgLost = u"The connection to the simulated instrument was lost.";

inline std::string narrow(std::u16string_view s) { return utf16_to_utf8(s); }

/// The object's private face: the instrument behind it.
struct ISimIOInternal : IUnknown {
    ZETA_INTERFACE("{BA582012-185F-4B4A-B275-1C7353743793}", IUnknown);
    virtual std::shared_ptr<Instrument> instrument() = 0;

protected:
    ~ISimIOInternal() = default;
};

/// One open connection. The object drops its pointer on Close; an exchange in
/// progress keeps its own and sees abort.
struct Link {
    explicit Link(std::shared_ptr<Instrument> i) : instrument(std::move(i)) {}
    std::shared_ptr<Instrument> instrument;
    std::atomic<bool> abort{false};
    std::atomic<bool> lost{false};
    void end() noexcept { abort = true; }
};

class CSimIO final : public io::IOObject<CSimIO, IIOGpib, Link, ISimIOInternal, io::SupportsErrorInfo<IIO, IIOGpib>> {
public:
    static constexpr io::IOObjectTexts kTexts{u"Norvale Technologies Simulated Instrument I/O Server", kSimInterfaceType,
                                              "Simulated I/O Server", kSimIOProgId, CLSID_SimIO};
    static constexpr io::IOSettings kDefaults{2500, 1024, -1, 10};
    /// ReadBytes and WriteBytes ask for the connection before they look at the buffer.
    static constexpr io::IOTraits kTraits{.connection_before_buffer = true};

    // ---- IIO: the transport ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;

    // ---- IIOGpib: what a single simulated device has ----
    HRESULT GoToLocal() override;
    HRESULT LocalLockout() override;
    HRESULT RemoteEnable() override;
    HRESULT get_RemoteState(VARIANT_BOOL* value) override;
    HRESULT put_RemoteState(VARIANT_BOOL value) override;
    HRESULT SerialPoll(std::uint8_t* status) override;
    HRESULT Trigger() override;
    HRESULT WaitForSRQ(std::int32_t timeout, std::uint8_t* status) override;

    // ---- IIOGpib: bus and board members a simulated device has no use for ----
    HRESULT get_ATN(VARIANT_BOOL*) override { return gpib_not_implemented(); }
    HRESULT put_ATN(VARIANT_BOOL) override { return gpib_not_implemented(); }
    HRESULT get_AutoCheckErrors(VARIANT_BOOL*) override { return gpib_not_implemented(); }
    HRESULT put_AutoCheckErrors(VARIANT_BOOL) override { return gpib_not_implemented(); }
    HRESULT get_BoardNumber(std::int16_t*) override { return gpib_not_implemented(); }
    HRESULT put_BoardNumber(std::int16_t) override { return gpib_not_implemented(); }
    HRESULT TriggerAddresses(const Variant&) override { return gpib_not_implemented(); }
    HRESULT Unused205(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return gpib_not_implemented();
    }
    HRESULT DisableSRQEvent(std::int32_t) override { return gpib_not_implemented(); }
    HRESULT Unused207() override { return gpib_not_implemented(); }
    HRESULT DrainServiceRequests() override { return gpib_not_implemented(); }
    HRESULT Unused209(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return gpib_not_implemented();
    }
    HRESULT EnableSRQEvent(std::int32_t) override { return gpib_not_implemented(); }
    HRESULT Unused211() override { return gpib_not_implemented(); }
    HRESULT ControlRequest(std::int32_t, std::int32_t) override { return gpib_not_implemented(); }
    HRESULT StatusRequest(std::int32_t, std::int32_t*) override { return gpib_not_implemented(); }
    HRESULT Unused214() override { return gpib_not_implemented(); }
    HRESULT PassControl(std::int32_t) override { return gpib_not_implemented(); }
    HRESULT get_PrimaryAddress(std::int16_t*) override { return gpib_not_implemented(); }
    HRESULT put_PrimaryAddress(std::int16_t) override { return gpib_not_implemented(); }
    HRESULT get_SecondaryAddress(std::int16_t*) override { return gpib_not_implemented(); }
    HRESULT put_SecondaryAddress(std::int16_t) override { return gpib_not_implemented(); }
    HRESULT SendCommand(const Variant&, std::int32_t) override { return gpib_not_implemented(); }
    HRESULT get_T1Delay(std::int32_t*) override { return gpib_not_implemented(); }
    HRESULT put_T1Delay(std::int32_t) override { return gpib_not_implemented(); }
    HRESULT Unused226(const Variant&, const Variant&, const Variant&) override { return gpib_not_implemented(); }

    // ---- ISimIOInternal ----
    std::shared_ptr<Instrument> instrument() override {
        std::lock_guard lock(mutex_);
        return link_ ? link_->instrument : nullptr;
    }

    // ---- the transport table ----
    /// Connects to a simulated instrument; failures name Connect, also for Initialize.
    HRESULT connect_to(const std::u16string& text, const Guid& iface, std::uint32_t help_context);
    /// A connection the instrument dropped after its byte budget is lost for good.
    HRESULT link_check(const Link& link, const Guid& iface, std::uint32_t help_context) {
        return link.lost ? errors_.io_failed(iface, kMsgLost, help_context) : S_OK;
    }
    HRESULT write_message(Link& link, const std::string& bytes, const io::IOSettings& s);
    HRESULT read_message(Link& link, const io::IOSettings& s, std::string* data);
    HRESULT read_bytes(Link& link, const io::IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count);
    std::vector<std::u16string> find_addresses(std::u16string_view pattern);

private:
    /// Marks the connection lost (the instrument dropped it after its byte budget).
    void lose(Link& link);
    HRESULT gpib_not_implemented() { return errors_.not_implemented(IIOGpib::iid); }

    bool remote_enable_ = false;  // under mutex_
};

}  // namespace zeta::sim::detail
