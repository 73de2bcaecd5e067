// How I/O objects fail: the result codes of the I/O library, the help contexts of
// their members, the messages several objects share, the reporter that leaves error
// information (description, source = the program identifier of the object's class,
// help file "NvlIOUtils.hlp", help context, interface identifier), and
// ISupportErrorInfo for a fixed list of interfaces.
//
//   class CGpib : public Object<CGpib, DispatchImpl<IIOGpib>, SupportsErrorInfo<IIO, IIOGpib>> {
//       const IOErrorReporter errors_{u"NvlIONI488.GPIB.1"};
//       HRESULT Clear() override {
//           if (!connected_) return errors_.not_connected(IIO::iid, help::kClear);
//           ...
//           return errors_.fail(NVLIO_E_FAILED, IIO::iid, u"Timeout occurred", help::kClear);
//       }
//   };
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/automation/error_info.h"
#include "platform/automation/hresult.h"

namespace zeta::io {

using automation::HRESULT;

/// Operation failed; the description says why.
inline constexpr HRESULT NVLIO_E_FAILED = automation::ZETA_E_IO_0;        // 0x80040500
/// The I/O driver reported a timeout.
inline constexpr HRESULT NVLIO_E_TIMEOUT = automation::ZETA_E_IO_1;       // 0x80040501
/// The event status bit of the status byte is set (AutoCheckErrors).
inline constexpr HRESULT NVLIO_E_EVENT_STATUS = automation::ZETA_E_IO_2;  // 0x80040502
/// A search pattern the object cannot use.
inline constexpr HRESULT NVLIO_E_BAD_PATTERN = automation::ZETA_E_IO_3;   // 0x80040503

/// "NVLIO_E_FAILED" ... for the four codes above, empty for any other.
std::string_view io_error_name(HRESULT hr) noexcept;
/// A generic description of one of the four codes ("I/O operation failed", ...),
/// used when a caller has nothing better; empty for any other code.
std::u16string_view io_error_text(HRESULT hr) noexcept;

/// The help file named by every I/O error.
inline constexpr std::u16string_view kIOHelpFile = u"NvlIOUtils.hlp";

// Messages that several I/O objects report.
inline constexpr std::u16string_view kMsgNotConnected = u"Must connect to a device before attempting I/O.";
inline constexpr std::u16string_view kMsgNotImplemented = u"Not Implemented";
inline constexpr std::u16string_view kMsgBadConnectString = u"Bad Connect String";
inline constexpr std::u16string_view kMsgCouldNotOpen = u"Could not open instrument.";
inline constexpr std::u16string_view kMsgNegativeLength = u"Negative Length is invalid.";
inline constexpr std::u16string_view kMsgEventStatus = u"Event Status Bit is asserted";
inline constexpr std::u16string_view kMsgTimeout = u"Timeout occurred";
inline constexpr std::u16string_view kMsgAborted = u"The I/O operation was ended by a Close or Connect.";
inline constexpr std::u16string_view kMsgNoAddress = u"Must set an Address before connecting without one.";
inline constexpr std::u16string_view kMsgNoAddressInit = u"Must set an Address before Initialize is called.";
inline constexpr std::u16string_view kMsgFindConnected = u"Must close the session before object can be used for Find().";
inline constexpr std::u16string_view kMsgNotByteArray = u"Buffer must be an array of Bytes.";
inline constexpr std::u16string_view kMsgNoUtility = u"Could not create NvlUtilsObject object.";
inline constexpr std::u16string_view kMsgFindInitializer = u"Could not find IInitialize object.";
inline constexpr std::u16string_view kMsgNoWriter = u"Can not create an IWrite Object.";
inline constexpr std::u16string_view kMsgNoSRQ = u"No SRQ's detected, timeout occurred!";

/// Help contexts reported with the errors of each member.
namespace help {
inline constexpr std::uint32_t kNegativeLength = 1;
inline constexpr std::uint32_t kNotImplemented = 2;
inline constexpr std::uint32_t kCreation = 3;
inline constexpr std::uint32_t kATN = 5;
inline constexpr std::uint32_t kBoardNumber = 7;
inline constexpr std::uint32_t kPrimaryAddress = 8;
inline constexpr std::uint32_t kRemoteState = 9;
inline constexpr std::uint32_t kSecondaryAddress = 10;
inline constexpr std::uint32_t kClear = 35;
inline constexpr std::uint32_t kConnect = 40;
inline constexpr std::uint32_t kEnter = 44;
inline constexpr std::uint32_t kInitializer = 46;
inline constexpr std::uint32_t kOutput = 50;
inline constexpr std::uint32_t kQuery = 51;
inline constexpr std::uint32_t kRead = 52;
inline constexpr std::uint32_t kReadBytes = 53;
inline constexpr std::uint32_t kWriter = 58;
inline constexpr std::uint32_t kWriteBytes = 59;
inline constexpr std::uint32_t kT1Delay = 74;
inline constexpr std::uint32_t kInitialize = 92;
inline constexpr std::uint32_t kControlRequest = 97;
inline constexpr std::uint32_t kFind = 107;
inline constexpr std::uint32_t kStatusRequest = 109;
inline constexpr std::uint32_t kTriggerAddresses = 122;
inline constexpr std::uint32_t kDisableSRQEvent = 129;
inline constexpr std::uint32_t kEnableSRQEvent = 131;
inline constexpr std::uint32_t kGoToLocal = 134;
inline constexpr std::uint32_t kLocalLockout = 135;
inline constexpr std::uint32_t kPassControl = 136;
inline constexpr std::uint32_t kRemoteEnable = 137;
inline constexpr std::uint32_t kSendCommand = 138;
inline constexpr std::uint32_t kSerialPoll = 139;
inline constexpr std::uint32_t kTrigger = 140;
inline constexpr std::uint32_t kWaitForSRQ = 141;
inline constexpr std::uint32_t kDrainServiceRequests = 153;
}  // namespace help

/// Leaves error information in the form of the I/O library for one object class.
/// Every member returns the code it reports; none throws.
class IOErrorReporter {
public:
    /// source: the program identifier of the object's class ("NvlIONI488.GPIB.1").
    explicit IOErrorReporter(std::u16string source) : source_(std::move(source)) {}

    const std::u16string& source() const noexcept { return source_; }

    /// Sets the thread's error information and returns hr. iid: the interface that
    /// declares the failing member.
    HRESULT fail(HRESULT hr, const automation::Guid& iid, std::u16string_view description,
                 std::uint32_t help_context) const noexcept;
    /// NVLIO_E_FAILED with the description.
    HRESULT io_failed(const automation::Guid& iid, std::u16string_view description,
                      std::uint32_t help_context) const noexcept {
        return fail(NVLIO_E_FAILED, iid, description, help_context);
    }
    /// NVLIO_E_FAILED "Must connect to a device before attempting I/O.".
    HRESULT not_connected(const automation::Guid& iid, std::uint32_t help_context) const noexcept {
        return fail(NVLIO_E_FAILED, iid, kMsgNotConnected, help_context);
    }
    /// E_NOTIMPL "Not Implemented", help context 2.
    HRESULT not_implemented(const automation::Guid& iid) const noexcept {
        return fail(automation::E_NOTIMPL, iid, kMsgNotImplemented, help::kNotImplemented);
    }
    /// For a catch (...) block: HResultError keeps its code (a success code becomes
    /// NVLIO_E_FAILED), bad_alloc is E_OUTOFMEMORY, anything else NVLIO_E_FAILED; the
    /// exception's text is the description.
    HRESULT from_exception(const automation::Guid& iid, std::uint32_t help_context) const noexcept;
    /// Passes on a lower-level failure hr: its pending error information is kept
    /// when there is some, otherwise error information of ours is left with the
    /// description of the code. Success codes are returned as they are.
    HRESULT forward(HRESULT hr, const automation::Guid& iid, std::uint32_t help_context) const noexcept;

private:
    std::u16string source_;
};

/// ISupportErrorInfo answering S_OK for the listed interfaces, S_FALSE for others.
/// List it among the interfaces of Object<> (never first).
template <class... Interfaces>
class SupportsErrorInfo : public automation::ISupportErrorInfo {
public:
    /// Lets Object<> find ISupportErrorInfo through this class.
    using base_interface = automation::ISupportErrorInfo;

    HRESULT InterfaceSupportsErrorInfo(const automation::Guid& riid) override {
        return automation::interface_in(riid, {Interfaces::iid...}) ? automation::S_OK : automation::S_FALSE;
    }

protected:
    ~SupportsErrorInfo() = default;
};

/// The program identifier registered for a class (local class table or registry),
/// else fallback. Leaves no error information behind.
std::u16string progid_of_class(const automation::Guid& clsid, std::u16string_view fallback);

}  // namespace zeta::io
