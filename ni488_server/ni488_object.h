// Internal to the NI-488 I/O server: the driver state record, the I/O object class
// NvlNI488 and its initializer NvlNI488Init. Include ni488.h instead.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "ni488_server/gpib_binding.h"
#include "ni488_server/ni488.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/automation/property_bag.h"
#include "platform/io_library/io_object.h"

namespace zeta::ni488::detail {

using namespace automation;
using io::IIO;
using io::IIOGpib;
using io::IInitialize;
using io::IOErrorReporter;
using io::IResponse;
using io::IWrite;
namespace help = io::help;

// Messages the server shares with the other I/O objects.
using io::kMsgFindInitializer;
using io::kMsgNoSRQ;

// Messages of the server's own checks.
inline constexpr std::u16string_view kMsgNoLibrary = u"Could not load NI-488.2 Library.";
inline constexpr std::u16string_view kMsgNoLibraryOnConnect = u"Could not load the NI488 Library";
inline constexpr std::u16string_view kMsgNoInitializer = u"Could not create IInitialize object.";
inline constexpr std::u16string_view kMsgNoName =
    u"Must set Board Number and Primary Address before connecting without a name.";
inline constexpr std::u16string_view kMsgNoNameInitialize =
    u"Must set Board Number and Primary Address befor Initiailze is called.";
inline constexpr std::u16string_view kMsgCloseBoard = u"Must close before changing Board Number.";
inline constexpr std::u16string_view kMsgClosePrimary = u"Must close before changing Primary Address.";
inline constexpr std::u16string_view kMsgCloseSecondary = u"Must close before changing Secondary Address.";
inline constexpr std::u16string_view kMsgT1Delay = u"T1Delay value out of range.  Valid range is 1-3.";
inline constexpr std::u16string_view kMsgAddressesNotArray = u"Addresses Must be an array!";
inline constexpr std::u16string_view kMsgUnsupportedType = u"Unsupported Data type for argument conversion.";
inline constexpr std::u16string_view kMsgNotTerminated = u"Address list not terminated with -1.";
inline constexpr std::u16string_view kMsgListTooLong = u"Address list holds more than 32 entries.";
inline constexpr std::u16string_view kMsgCommandNotBytes = u"Command must be an array of Bytes.";
inline constexpr std::u16string_view kMsgUnknownControl = u"Error::Unknown GPIB Control request.";
inline constexpr std::u16string_view kMsgUnknownStatus = u"Unknown request!";
inline constexpr std::u16string_view kMsgAsyncSRQ =
    u"This NI-488-based GPIB Server does not currently support the asynchronous event Mechanism for SRQ's.";
inline constexpr std::u16string_view kMsgAsyncSRQDisable = u"Currently IO_Event_Fired Mechanism not supported for SRQ's.";
inline constexpr std::u16string_view kMsgBadSRQMechanism = u"Invalid SRQ Event Mechanism";
inline constexpr std::u16string_view kMsgBadFindPattern =
    u"Incorrect GPIB expression, must be in form of \"GPIB[0-9][*]\".";
inline constexpr std::u16string_view kMsgServiceRequestsNeverEnd =
    u"The device kept requesting service after 1024 serial polls.";

/// The driver state record of one I/O object, shared with its initializer (the
/// settings every I/O object has are the base's). Guarded by the owner's lock.
struct NI488Data {
    NI488Data();
    ~NI488Data();
    NI488Data(const NI488Data&) = delete;
    NI488Data& operator=(const NI488Data&) = delete;

    std::unique_ptr<GpibDriver> driver;  ///< the bound entry points and the library handle
    bool connected = false;
    int descriptor = -1;
    std::int16_t board = -1;
    std::int16_t primary = -1;
    std::int16_t secondary = -1;
    int controller_address = 0;  ///< the board's own primary address, read at open
    std::int32_t token = 0;  ///< names the record among the live ones (SetNI488)
};

/// The open connection: the record's descriptor. Ending it takes the device and the
/// board off line and leaves the record closed (board number -1).
struct NI488Link {
    explicit NI488Link(std::shared_ptr<NI488Data> r) : record(std::move(r)) {}
    void end() noexcept;
    std::shared_ptr<NI488Data> record;
};

/// A new record, entered among the live ones.
std::shared_ptr<NI488Data> make_record();
/// The live record of a token; null when there is none.
std::shared_ptr<NI488Data> find_record(std::int32_t token);

/// Where an open lands: a descriptor (-1 when the open failed) and the parts of the
/// address it found.
struct OpenResult {
    int descriptor = -1;
    int board = -1;
    int primary = -1;
    int secondary = -1;
    int controller_address = 0;
    bool device = false;  ///< opened by its GPIB address (ibdev), not by name
};

class NvlNI488;

/// The initializer of one I/O object. It is part of its owner: its reference count
/// is the owner's, so a client that holds only the initializer keeps the I/O object
/// alive, and the two are destroyed together.
class NvlNI488Init final
    : public Object<NvlNI488Init, DispatchImpl<IInitialize>, DispatchImpl<INI488IOInit>,
                    io::SupportsErrorInfo<IInitialize, INI488IOInit>> {
public:
    explicit NvlNI488Init(NvlNI488* owner);

    /// Its own interfaces; IUnknown included, counted on the owner like every reference.
    HRESULT QueryInterface(const Guid& riid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    // IInitialize
    HRESULT Close() override;
    HRESULT Properties(Variant* value) override;
    HRESULT Initialize() override;
    HRESULT Load(IPropertyBag* bag) override;
    HRESULT Save(IPropertyBag* bag) override;

    // INI488IOInit
    HRESULT SetNI488(std::int32_t* NI488Data) override;

    const std::shared_ptr<detail::NI488Data>& data() const noexcept { return data_; }

private:
    NvlNI488* owner_;
    std::shared_ptr<detail::NI488Data> data_;
    const IOErrorReporter errors_;
};

/// The NI-488 I/O object over the I/O object base. What it does its own way: one
/// lock for the whole object (it serialises its own I/O, across the utility's calls
/// back, and may be called from any thread), the driver state record shared with its
/// initializer, persistence through its dispatch table, log registration failures
/// dropped, the event-status check after writes, time limits rounded to the driver's
/// steps, and its Find, which opens each board and asks the bus.
class NvlNI488 final
    : public io::IOObject<NvlNI488, IIOGpib, NI488Link, IPersistPropertyBag, io::SupportsErrorInfo<IIO, IIOGpib>,
                          ConnectionPointContainer> {
    using Base = io::IOObject<NvlNI488, IIOGpib, NI488Link, IPersistPropertyBag,
                              io::SupportsErrorInfo<IIO, IIOGpib>, ConnectionPointContainer>;
    friend Base;

public:
    static constexpr io::IOObjectTexts kTexts{kDescription, kInterfaceType, "NI-488 I/O Server", kNI488ProgId,
                                              CLSID_NvlNI488, kVersion};
    static constexpr io::IOSettings kDefaults{2500, 1024, -1, -1};
    static constexpr io::IOTraits kTraits{.connection_before_buffer = true,
                                          .not_byte_array = io::NVLIO_E_FAILED,
                                          .signed_bytes = false,
                                          .negative_terminator_is_none = false,
                                          .logs_connect = false};

    NvlNI488();
    ~NvlNI488() override;
    /// Binds the driver, makes the initializer and the utility object; creation
    /// fails when one of them cannot be had.
    HRESULT FinalConstruct();

    // ---- IIO: the transport's own ----
    HRESULT CheckAddress(const Bstr& address, VARIANT_BOOL* supported) override;
    HRESULT Clear() override;
    HRESULT get_Initializer(IInitialize** value) override;
    /// Rounded up to the driver's time-limit steps, and set on the open descriptor.
    HRESULT put_Timeout(std::int32_t value) override;
    /// Also the driver's end-of-string character of reads.
    HRESULT put_ReadTerminator(std::int16_t value) override;

    // ---- IIOGpib ----
    HRESULT get_ATN(VARIANT_BOOL* value) override;
    HRESULT put_ATN(VARIANT_BOOL) override { return gpib_not_implemented(); }
    HRESULT get_AutoCheckErrors(VARIANT_BOOL* value) override;
    HRESULT put_AutoCheckErrors(VARIANT_BOOL value) override;
    HRESULT get_BoardNumber(std::int16_t* value) override;
    HRESULT put_BoardNumber(std::int16_t value) override;
    HRESULT TriggerAddresses(const Variant& addresses) override;
    HRESULT Unused205(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return gpib_not_implemented();
    }
    HRESULT DisableSRQEvent(std::int32_t mechanism) override;
    HRESULT Unused207() override { return gpib_not_implemented(); }
    HRESULT DrainServiceRequests() override;
    HRESULT Unused209(const Variant&, const Variant&, const Variant&, const Variant&, const Variant&,
                      const Variant&) override {
        return gpib_not_implemented();
    }
    HRESULT EnableSRQEvent(std::int32_t mechanism) override;
    HRESULT Unused211() override { return gpib_not_implemented(); }
    HRESULT ControlRequest(std::int32_t request, std::int32_t value) override;
    HRESULT StatusRequest(std::int32_t request, std::int32_t* value) override;
    HRESULT Unused214() override { return gpib_not_implemented(); }
    HRESULT GoToLocal() override;
    HRESULT LocalLockout() override;
    HRESULT PassControl(std::int32_t address) override;
    HRESULT get_PrimaryAddress(std::int16_t* value) override;
    HRESULT put_PrimaryAddress(std::int16_t value) override;
    HRESULT RemoteEnable() override;
    HRESULT get_RemoteState(VARIANT_BOOL* value) override;
    HRESULT put_RemoteState(VARIANT_BOOL value) override;
    HRESULT get_SecondaryAddress(std::int16_t* value) override;
    HRESULT put_SecondaryAddress(std::int16_t value) override;
    HRESULT SendCommand(const Variant& bytes, std::int32_t count) override;
    HRESULT SerialPoll(std::uint8_t* status) override;
    HRESULT get_T1Delay(std::int32_t* value) override;
    HRESULT put_T1Delay(std::int32_t value) override;
    HRESULT Trigger() override;
    HRESULT Unused226(const Variant&, const Variant&, const Variant&) override { return gpib_not_implemented(); }
    HRESULT WaitForSRQ(std::int32_t timeout, std::uint8_t* status) override;

    // ---- IPersistPropertyBag: through the dispatch table ----
    HRESULT GetClassID(CLSID* out) override;
    HRESULT InitNew() override { return S_OK; }
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override;
    HRESULT Save(IPropertyBag* bag, bool clear_dirty, bool save_all_properties) override;

    // ---- the transport table ----
    /// The whole object's lock.
    std::unique_lock<std::recursive_mutex> serialise() const { return std::unique_lock(object_mutex_); }
    /// Connect without an address: the address of the board and device settings.
    HRESULT address_when_none(std::u16string* text);
    HRESULT connect_to(const std::u16string& text, const Guid& iface, std::uint32_t help_context);
    /// Logging is a convenience: an operation goes on without it.
    HRESULT log_failure(HRESULT, const Guid&, std::uint32_t) {
        clear_error_info();
        return S_OK;
    }
    /// With AutoCheckErrors: 0x80040502 when bit 0x20 of the serial poll's status byte is set.
    HRESULT after_output(std::uint32_t help_context);
    HRESULT write_message(NI488Link& link, const std::string& bytes, const io::IOSettings& s);
    HRESULT read_message(NI488Link& link, const io::IOSettings& s, std::string* data);
    HRESULT read_bytes(NI488Link& link, const io::IOSettings& s, std::span<std::uint8_t> target, std::int32_t* count);
    HRESULT find_into(const Bstr& pattern, std::vector<std::u16string>* found);

    // ---- for the initializer ----
    /// IInitialize Properties: the persisted properties through the dispatch table.
    HRESULT properties(Variant* value);
    /// The address the settings make (empty without a board number).
    std::u16string settings_address();
    using Base::close;
    /// The object's identity and its IIO.
    using Base::identity;
    using Base::self;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    const GpibEntryPoints& ib() const noexcept { return data_->driver->calls(); }
    template <class F>
    DriverStatus run(F&& f) const {
        return data_->driver->run(std::forward<F>(f));
    }
    /// The error convention: success when ERR is clear, else the driver's error text
    /// with 0x80040501 for a time-out and 0x80040500 otherwise.
    HRESULT check(const DriverStatus& st, const Guid& iid, std::uint32_t help_context) const noexcept;
    /// Opens an address as Connect and CheckAddress do; changes nothing of the object.
    OpenResult open_address(std::u16string_view text);
    /// Scans the open board for listeners (Find), appending to found; a driver error
    /// other than "no listeners" ends the scan and is kept in *scan_error.
    void scan_board(std::vector<std::u16string>& found, ComPtr<IErrorInfo>* scan_error);
    HRESULT gpib_not_implemented() const { return errors_.not_implemented(IIOGpib::iid); }
    bool connected() const noexcept { return data_->connected; }

    mutable std::recursive_mutex object_mutex_;  // the object's critical section, taken before the base's
    std::shared_ptr<NI488Data> data_;
    bool auto_check_errors_ = false;
    std::int32_t t1_delay_ = 1;
    std::int32_t srq_mask_ = 0;
    NvlNI488Init* init_ = nullptr;  ///< part of this object; destroyed with it
};

/// The persisted properties and their order (io_contract's list).
inline constexpr auto& kPersisted = io::kGpibPersistedProperties;

}  // namespace zeta::ni488::detail
