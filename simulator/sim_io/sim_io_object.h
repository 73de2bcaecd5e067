// Internal to the simulated-instrument I/O object: the object's class CSimIO, its
// initializer and what their source files share. Include sim_io.h instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_object_support.h"
#include "platform/io_library/log_sink.h"
#include "simulator/instrument.h"
#include "simulator/sim_io/sim_io.h"

namespace zeta::sim::detail {

using namespace automation;
using io::IIO;
using io::IIOGpib;
using io::IInitialize;
using io::IOErrorReporter;
using io::IResponse;
using io::IWrite;
namespace help = io::help;

inline constexpr std::u16string_view kManufacturer = u"Norvale Technologies";
inline constexpr std::u16string_view kDescription = u"Norvale Technologies Simulated Instrument I/O Server";
inline constexpr std::u16string_view kVersion = u"1, 0, 0, 0";
inline constexpr std::u16string_view kNotConnectedAddress = u"Not Connected";

inline constexpr std::u16string_view kMsgLost = u"The connection to the simulated instrument was lost.";
inline constexpr std::u16string_view kMsgAborted = u"The I/O operation was ended by a Close or Connect.";
inline constexpr std::u16string_view kMsgNoAddress = u"Must set an Address before connecting without one.";
inline constexpr std::u16string_view kMsgNoAddressInit = u"Must set an Address before Initialize is called.";
inline constexpr std::u16string_view kMsgFindConnected =
    u"Must close the session before object can be used for Find().";
inline constexpr std::u16string_view kMsgNoSRQ = u"No SRQ's detected, timeout occurred!";
inline constexpr std::u16string_view kMsgNotByteArray = u"Buffer must be an array of Bytes.";
inline constexpr std::u16string_view kMsgNoUtility = u"Could not create NvlUtilsObject object.";

inline constexpr std::int32_t kDefaultTimeoutMs = 2500;
inline constexpr std::int32_t kDefaultBufferSize = 1024;
inline constexpr std::int16_t kDefaultWriteTerminator = 10;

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
};

/// Settings of one object as an exchange uses them.
struct Snapshot {
    std::int32_t timeout_ms;
    std::int32_t buffer_size;
    std::int16_t read_terminator;
    std::int16_t write_terminator;
};

class CSimIO;

/// The initializer of one object: holds its owner, which does the work.
class CSimIOInit final
    : public Object<CSimIOInit, DispatchImpl<IInitialize>, io::SupportsErrorInfo<IInitialize>> {
public:
    explicit CSimIOInit(CSimIO* owner);

    HRESULT Close() override;
    HRESULT Properties(Variant* value) override;
    HRESULT Initialize() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag) override;

private:
    ComPtr<CSimIO> owner_;
};

class CSimIO final : public Object<CSimIO, DispatchImpl<IIOGpib>, io::IResponseSource, ISimIOInternal,
                                   io::SupportsErrorInfo<IIO, IIOGpib>> {
public:
    CSimIO();
    ~CSimIO() override;
    /// Makes the utility object; creation fails without one.
    HRESULT FinalConstruct();

    // ---- IComponentInfo ----
    HRESULT get_ComponentManufacturer(Bstr* value) override { return text_out(value, kManufacturer); }
    HRESULT get_ComponentDescription(Bstr* value) override { return text_out(value, kDescription); }
    HRESULT get_ComponentVersion(Bstr* value) override { return text_out(value, kVersion); }
    HRESULT get_ComponentProgID(Bstr* value) override;
    HRESULT put_LogInterface(VARIANT_BOOL value) override;
    HRESULT get_LogInterface(VARIANT_BOOL* value) override;
    HRESULT get_InstanceName(Bstr* value) override;
    HRESULT put_InstanceName(const Bstr& value) override;

    // ---- IIO ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;
    HRESULT Connect(const Variant& address) override;
    HRESULT get_Address(Bstr* value) override;
    HRESULT Unused105() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Unused106() override { return errors_.not_implemented(IIO::iid); }
    HRESULT Enter(Variant* result, const Bstr& format) override;
    HRESULT Find(const Bstr& pattern, std::int32_t* count, SafeArray* addresses) override;
    HRESULT get_Initializer(IInitialize** value) override;
    HRESULT get_InterfaceType(Bstr* value) override { return text_out(value, kSimInterfaceType); }
    HRESULT Output(const Variant& data) override;
    HRESULT Read(IResponse** response) override;
    HRESULT get_BufferSize(std::int32_t* value) override { return setting_out(value, &Snapshot::buffer_size); }
    HRESULT put_BufferSize(std::int32_t value) override;
    HRESULT ReadBytes(std::int32_t* count, SafeArray* buffer) override;
    HRESULT get_ReadTerminator(std::int16_t* value) override {
        return setting_out(value, &Snapshot::read_terminator);
    }
    HRESULT put_ReadTerminator(std::int16_t value) override;
    HRESULT Query(const Variant& command, Variant* result) override;
    HRESULT get_Timeout(std::int32_t* value) override { return setting_out(value, &Snapshot::timeout_ms); }
    HRESULT put_Timeout(std::int32_t value) override;
    HRESULT get_Writer(IWrite** value) override;
    HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) override;
    HRESULT get_WriteTerminator(std::int16_t* value) override {
        return setting_out(value, &Snapshot::write_terminator);
    }
    HRESULT put_WriteTerminator(std::int16_t value) override;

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

    // ---- for the initializer ----
    /// Stops logging and closes the connection; a read waiting on it ends.
    void close() noexcept;
    HRESULT connect_from_settings(const Guid& iid, std::uint32_t help_context);
    /// The persisted settings as they are now.
    io::AddressedIOSettings persisted_settings();
    HRESULT properties(Variant* value);
    HRESULT load(IPropertyBag* bag);
    HRESULT save(IPropertyBag* bag);

private:
    /// The open connection, or null after reporting why there is none.
    std::shared_ptr<Link> open_link(const Guid& iid, std::uint32_t help_context);
    /// Marks the connection lost (the instrument dropped it after its byte budget).
    void lose(Link& link);
    Snapshot snapshot() const;
    IUnknown* identity() { return static_cast<IUnknown*>(static_cast<DispatchImpl<IIOGpib>*>(this)); }
    IIO* self() { return static_cast<IIO*>(static_cast<DispatchImpl<IIOGpib>*>(this)); }
    void log(std::int32_t logging, std::string_view message) { io::log_io(identity(), logging, message); }
    HRESULT register_log_locked(std::unique_lock<std::mutex>& lock);
    HRESULT gpib_not_implemented() { return errors_.not_implemented(IIOGpib::iid); }

    static HRESULT text_out(Bstr* out, std::u16string_view text) {
        if (!out) return E_POINTER;
        *out = Bstr(text);
        return S_OK;
    }
    template <class T>
    HRESULT setting_out(T* out, T Snapshot::*member) {
        if (!out) return E_POINTER;
        *out = snapshot().*member;
        return S_OK;
    }

    mutable std::mutex mutex_;   // settings, link_, log registration
    std::mutex exchange_mutex_;  // one exchange with the instrument at a time
    std::shared_ptr<Link> link_;
    Snapshot settings_{kDefaultTimeoutMs, kDefaultBufferSize, -1, kDefaultWriteTerminator};
    std::u16string address_{kNotConnectedAddress};
    bool has_address_ = false;
    bool log_interface_ = false;
    std::u16string instance_name_;
    std::int32_t log_cookie_ = 0;
    bool remote_enable_ = false;
    ComPtr<io::IIOUtility> utility_;
    const IOErrorReporter errors_;
};


}  // namespace zeta::sim::detail
