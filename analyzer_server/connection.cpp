// Connection and identification: creating or adopting the I/O object, identifying
// the instrument with "*IDN?" against the expected identity and the model table,
// reading its options, closing and cleaning up.
//
//   state                        entered by                           left by
//   no I/O object                creation, CleanupConnection,         CreateNewIO, InstallExistingIO
//                                InstallExistingIO(null)
//   I/O object, not connected    CreateNewIO, InstallExistingIO,      ConnectToInstrument, CleanupConnection
//                                Close
//   connected                    ConnectToInstrument                  Close, CleanupConnection
#include <new>

#include "analyzer_server/zeta_core.h"
#include "io_contract/enums.h"
#include "io_contract/type_library.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::E_UNEXPECTED;
using automation::failed;
using automation::HResultError;
using automation::S_FALSE;
using automation::S_OK;
using automation::SafeArray;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;

namespace {

// CreateNewIO uses this message at two points: before it touches an existing I/O object, and again
// after storing an empty address when there is none.
constexpr std::u16string_view kMsgNoConnectionName = u"The connection failed because no connection name was specified";
constexpr std::u16string_view kMsgReconnectFailed =
    u"The instrument automation server failed to reconnect to the current I/O address.";
constexpr std::u16string_view kMsgNameNotSupported = u"The specified connection name is not supported";
constexpr std::u16string_view kMsgInstallFailed =
    u"Failed to install a pre-existing I/O object in to the device server core object.";
constexpr std::u16string_view kMsgNoIdentification =
    u"The device automation server failed to connect to the instrument (the instrument did not return an "
    u"identification string)";
constexpr std::u16string_view kMsgCloseFailed = u"The instrument connection failed to close";
constexpr std::u16string_view kMsgSupportedModelsFailed =
    u"Failed to obtain the list of supported instruments for this device server.";
constexpr std::u16string_view kMsgConnectedModelFailed = u"Failed to obtain the current connection status.";
[[maybe_unused]] constexpr std::u16string_view kMsgSupportedStatusFailed =
    u"Failed to obtain the instrument's support status for this device server.";
constexpr std::u16string_view kMsgOptionsFailed = u"IUtilities::Options method failed";
constexpr std::u16string_view kMsgVerifyDeviceFailed = u"IUtilities::VerifyDevice method failed";
constexpr std::u16string_view kMsgIOReadFailed = u"IUtilities::IO (read) property failed";

// One mismatch report: the message and the help context that goes with it. The position in
// kIdentityChecks ties an entry to a field of the reply, so the table, identity[] and expected[]
// in ConnectToInstrument must keep the same order. The property setters below also pick their help
// context by that position.
struct IdentityCheck {
    std::u16string_view message;
    std::uint32_t help;
};
// Manufacturer, model, serial number, firmware version: the fields of "*IDN?".
constexpr IdentityCheck kIdentityChecks[4] = {
    {u"The expected instrument manufacturer name failed to verify with connected instrument", 42},
    {u"The expected instrument model name/number failed to verify with connected instrument", 43},
    {u"The expected instrument serial number failed to verify with connected instrument", 44},
    {u"The expected instrument firmware version failed to verify with connected instrument", 46},
};

// Set on the field collection before the first item is read, so that the identity fields are
// requested as strings.
constexpr std::int32_t kIdentificationItemKind = io::NvlIO_ItemKind_String;
// An instrument's error queue holds a few dozen entries; an instrument that never
// reports an empty queue must not hold the connection forever.
constexpr int kMaxErrorQueueReads = 256;

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// Text passes through unchanged and any other variant type goes through the automation conversion,
// so a reply that arrives as a number still yields text. A failed conversion comes back as the
// result code.
HRESULT text_of(const Variant& value, Bstr* out) {
    if (value.vt() == automation::VT_BSTR) {
        *out = value.as_bstr();
        return S_OK;
    }
    return automation::to_bstr(value, out);
}

// The first run of characters that are not blanks, line feeds or carriage returns.
Bstr first_token(std::u16string_view text) {
    // Tabs and commas are not delimiters. The text u" AB CD\r\n" gives begin 1 and end 3, hence
    // "AB"; whatever follows the first blank is dropped. Text made up only of delimiters, or empty
    // text, leaves begin equal to end and gives an empty token.
    auto is_delimiter = [](char16_t c) { return c == u' ' || c == u'\n' || c == u'\r'; };
    std::size_t begin = 0;
    while (begin < text.size() && is_delimiter(text[begin])) ++begin;
    std::size_t end = begin;
    while (end < text.size() && !is_delimiter(text[end])) ++end;
    return Bstr(text.substr(begin, end - begin));
}

}  // namespace

// ---- helpers ----

void CZetaCore::forget_identity() noexcept {
    // These strings have two roles: before connecting they hold the values the client expects,
    // afterwards what the instrument answered. Clearing them therefore also drops expectations,
    // and the client has to set them again before the next attempt. Index -1 means the model is
    // not in the table.
    manufacturer_ = Bstr();
    model_ = Bstr();
    serial_number_ = Bstr();
    firmware_version_ = Bstr();
    model_index_ = -1;
    option_set_ = 0;
}

// The common exit for a failed connection attempt. It ends with no I/O object and no identity, and
// returns the code for the caller to pass on.
HRESULT CZetaCore::fail_connection(HRESULT hr) noexcept {
    // Cleanup comes first but preserves the pending error information, so the report that follows
    // can still append the lower-level description. For an empty connection name, Connect ends up
    // with the general connect message, a line feed, and the text CreateNewIO reported.
    CleanupConnection();
    return ReportExceptionEx(kMsgConnectFailed, hr, kHelpConnect);
}

// ---- IEZ ----

HRESULT CZetaCore::Connect(const Bstr& ConnectionName, const Bstr& IOProgID) {
    // Both steps share one failure path. CreateNewIO may already have cleaned up by then; a second
    // cleanup only resets members that are already reset.
    try {
        HRESULT hr = CreateNewIO(ConnectionName, IOProgID);
        if (!failed(hr)) {
            Bstr model;
            hr = ConnectToInstrument(&model);
        }
        if (failed(hr)) return fail_connection(hr);
        // The result of the device check is returned as it is, without fail_connection: an error
        // the instrument reports after a successful identification does not make Connect drop the
        // connection.
        return DeviceErrorCheck();
    } catch (...) {
        return fail_connection(current_exception_code());
    }
}

HRESULT CZetaCore::Close() {
    // Returning before forget_identity matters. CreateNewIO and InstallExistingIO call Close to
    // replace an object that may not be connected, and the expected values set for the coming
    // connection must survive that.
    if (!connected_) return S_OK;
    try {
        forget_identity();
        // Starts as a failure so that a missing I/O object skips the next steps and ends in the
        // report below.
        HRESULT hr = E_UNEXPECTED;
        ComPtr<io::IInitialize> initializer;
        if (io_)
            hr = io_->get_Initializer(initializer.put());
        else
            set_no_io_error();
        // A call that succeeds but delivers no object is turned into a failure here, because the
        // next line dereferences the pointer. The same guard follows the other calls in this file
        // that hand out an object.
        if (!failed(hr) && !initializer) hr = E_POINTER;
        if (!failed(hr)) hr = initializer->Close();
        if (failed(hr)) return ReportExceptionEx(kMsgCloseFailed, hr, 0);
        // Cleared only once the I/O object has closed. After a failure the flag stays set, so a
        // further call to Close tries again instead of returning at the top. The I/O object itself
        // is kept, which lets CreateNewIO reconnect it later.
        connected_ = false;
        return S_OK;
    } catch (...) {
        return ReportExceptionEx(kMsgCloseFailed, current_exception_code(), 0);
    }
}

HRESULT CZetaCore::get_ConnectionName(Bstr* pVal) {
    // Needs no connection: the name outlives Close and CleanupConnection, neither of which clears
    // it. A name that was never set reads as an empty string, not as a null one.
    if (!pVal) return E_POINTER;
    *pVal = connection_name_.is_null() ? Bstr(u"") : connection_name_;
    return S_OK;
}

// ---- ISupportDeviceConnect ----

HRESULT CZetaCore::CreateNewIO(const Bstr& Address, const Bstr& ProgID) {
    // Provides an I/O object for the address in one of three ways: reuse the present one, create
    // the component the client named, or let the I/O manager create one. The instrument is not
    // identified here and connected_ is not set; ConnectToInstrument has to follow.
    try {
        const bool progid_given = !ProgID.empty();
        if (io_) {
            // Refused before anything is closed, so the present I/O object stays in place when
            // this method is called directly. Connect treats the failure like any other and
            // releases it.
            if (Address.empty()) return ReportErrorEx(kMsgNoConnectionName, E_UNEXPECTED, kHelpConnect);
            // Without a program identifier the address alone decides. Since io_progid_ is filled
            // in from the object when none was given, creating with ("A", "") and then asking for
            // ("A", "P") still counts as the same if the object reported "P".
            const bool same = Address == connection_name_ && (!progid_given || ProgID == io_progid_);
            // No new I/O is needed, but Connect still goes on to ConnectToInstrument, which
            // queries the identity again.
            if (same && connected_) return S_OK;
            if (same) {
                // The object is ours already; only its connection went away.
                const HRESULT hr = io_->Connect(Variant(connection_name_));
                // Two reports are nested here: the inner one sets the reconnect message, and
                // fail_connection wraps it as the lower-level error after releasing the object.
                if (failed(hr)) return fail_connection(ReportException(kMsgReconnectFailed, hr));
                return S_OK;
            }
            // A different address or component: close the old connection before its object is
            // released. For an object that is not connected Close returns at once, and the release
            // is all that happens.
            const HRESULT hr = Close();
            if (failed(hr)) return fail_connection(hr);
            io_.reset();
        }
        // Stored before the new object exists, so after a failed attempt get_ConnectionName gives
        // the address that was tried.
        connection_name_ = Address;
        io_progid_ = progid_given ? ProgID : Bstr();
        if (connection_name_.empty()) return ReportErrorEx(kMsgNoConnectionName, E_UNEXPECTED, kHelpConnect);

        if (progid_given) {
            // Program identifier to class identifier to instance, each step skipped once one has
            // failed. The local pointer is copied to io_ only after all of them succeed.
            automation::CLSID clsid;
            HRESULT hr = automation::clsid_from_progid(io_progid_.view(), &clsid);
            ComPtr<io::IIO> io;
            if (!failed(hr)) hr = automation::co_create_instance(clsid, nullptr, io::IIO::iid, io.put_void());
            if (!failed(hr) && !io) hr = E_POINTER;
            if (failed(hr)) return fail_connection(hr);
            io_ = io;
            VARIANT_BOOL supported = VARIANT_FALSE;
            // The client chose this component, so it is asked whether it can handle the address
            // before being told to connect to it.
            hr = io_->CheckAddress(connection_name_, &supported);
            if (failed(hr)) return fail_connection(hr);
            // Anything but VARIANT_TRUE counts as a refusal. This return does not clean up by
            // itself; within Connect the failure leads to fail_connection, which releases the
            // object.
            if (supported != VARIANT_TRUE) return ReportErrorEx(kMsgNameNotSupported, E_FAIL, kHelpConnect);
            hr = io_->Connect(Variant(connection_name_));
            if (failed(hr)) return fail_connection(hr);
        } else {
            // The manager picks the component from the address. This path makes no CheckAddress or
            // Connect call on the object it gets back.
            ComPtr<io::IIOManager> manager;
            HRESULT hr = automation::co_create_instance(io::CLSID_NvlIOManager, nullptr, io::IIOManager::iid,
                                                       manager.put_void());
            if (!failed(hr) && !manager) hr = E_POINTER;
            ComPtr<io::IIO> io;
            if (!failed(hr)) hr = manager->CreateIO(connection_name_, io.put());
            if (!failed(hr) && !io) hr = E_POINTER;
            if (failed(hr)) return fail_connection(hr);
            io_ = io;
        }

        // Reached with an empty identifier only on the manager path. The value is needed later,
        // when a caller names a component explicitly and it is compared with the present one.
        if (io_progid_.empty()) {
            Bstr progid;
            const HRESULT hr = io_->get_ComponentProgID(&progid);
            if (failed(hr)) return fail_connection(hr);
            io_progid_ = progid;
        }
        return S_OK;
    } catch (...) {
        return fail_connection(current_exception_code());
    }
}

HRESULT CZetaCore::InstallExistingIO(IUnknown* Interface) {
    try {
        // Compares object identity, so the same object passed through another of its interfaces is
        // recognised. Closing and reinstalling it would drop the identity for nothing.
        if (Interface && io_ && automation::same_object(Interface, io_.get())) return S_OK;
        if (io_) {
            // If the old connection cannot be closed, the old object stays installed and the new
            // one is not taken.
            if (failed(Close())) return ReportException(kMsgInstallFailed, E_FAIL);
            io_.reset();
        }
        // Null is a request to remove the object. The stored name and program identifier are left
        // as they were.
        if (!Interface) return S_OK;
        ComPtr<io::IIO> io;
        // The result code is not looked at; the pointer alone decides. An object without the I/O
        // interface is reported as having no I/O.
        Interface->QueryInterface(io::IIO::iid, io.put_void());
        if (!io) return ReportError(kMsgNoIO, E_UNEXPECTED);
        io_ = io;
        Bstr address;
        HRESULT hr = io_->get_Address(&address);
        Bstr progid;
        if (!failed(hr)) hr = io_->get_ComponentProgID(&progid);
        if (failed(hr)) return ReportException(kMsgInstallFailed, hr);
        // Both reads must succeed before either value is replaced, so the name and the program
        // identifier always describe the same object.
        connection_name_ = address;
        io_progid_ = progid;
        return S_OK;
    } catch (...) {
        return ReportException(kMsgInstallFailed, current_exception_code());
    }
}

// Sends the identification query through the I/O object already in place, checks the answer
// against the expected values, stores it and reads the options. CreateNewIO or InstallExistingIO
// must have run before. The model is handed out only once the identity is accepted.
HRESULT CZetaCore::ConnectToInstrument(Bstr* Model) {
    if (!Model) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return fail_connection(E_UNEXPECTED);
        }
        HRESULT hr = io_->Output(Variant(Bstr(u"*IDN?")));
        if (failed(hr)) return fail_connection(hr);
        ComPtr<io::IResponse> response;
        hr = io_->Read(response.put());
        if (!failed(hr) && !response) hr = E_POINTER;
        // A silent instrument gets its own message rather than the general connect message. The
        // I/O object stays in place on this return; Connect and put_IO release it when they see
        // the failure.
        if (failed(hr)) return ReportErrorEx(kMsgNoIdentification, hr, kHelpConnect);

        ComPtr<io::IResponseFields> fields;
        hr = response->get_Fields(fields.put());
        if (!failed(hr) && !fields) hr = E_POINTER;
        if (!failed(hr)) hr = fields->put_ItemKind(kIdentificationItemKind);
        Bstr identity[4];
        // The standard reply has four comma-separated fields. If they arrive as "ABC", " X100", "
        // 123" and " 1.0\n", the stored values are "ABC", "X100", "123" and "1.0". The first field
        // that cannot be read ends the loop, and the attempt fails.
        for (std::int32_t i = 0; i < 4 && !failed(hr); ++i) {
            Variant item;
            hr = fields->get_Item(i, &item);
            Bstr text;
            if (!failed(hr)) hr = text_of(item, &text);
            if (!failed(hr)) identity[i] = first_token(text.view());
        }
        // The reply objects are let go before fail_connection can release the I/O object they came
        // from.
        fields.reset();
        response.reset();
        if (failed(hr)) return fail_connection(hr);

        // Expected values the client set before connecting must match; nothing is
        // stored when one does not.
        const Bstr* expected[4] = {&manufacturer_, &model_, &serial_number_, &firmware_version_};
        // An empty expected value accepts any answer. On a repeated Connect to an instrument that
        // is still connected, the fields hold the earlier identity, so the new answer must match
        // that one. Checking all four before the first assignment keeps a mismatch from leaving a
        // mixture of old and new values.
        for (std::size_t i = 0; i < 4; ++i) {
            if (!expected[i]->empty() && *expected[i] != identity[i])
                return ReportErrorEx(kIdentityChecks[i].message, E_FAIL, kIdentityChecks[i].help);
        }
        manufacturer_ = identity[0];
        model_ = identity[1];
        serial_number_ = identity[2];
        firmware_version_ = identity[3];
        // Set before the options are read; if that fails, fail_connection clears it again.
        connected_ = true;

        // An unknown model is not a connection failure: the index becomes -1, get_SupportedStatus
        // then answers VARIANT_FALSE, and the option query is not sent.
        model_index_ = find_model(model_.view());
        *Model = model_;
        // Drops the options of an earlier connection, so an unknown model or an unanswered query
        // leaves the set at zero.
        option_set_ = 0;
        if (model_index_ != -1) {
            hr = read_options();
            if (failed(hr)) return fail_connection(hr);
        }
        return S_OK;
    } catch (...) {
        return fail_connection(current_exception_code());
    }
}

// Requires an I/O object, which ConnectToInstrument has checked. It returns bare result codes and
// leaves the reporting to that caller.
HRESULT CZetaCore::read_options() noexcept {
    try {
        HRESULT hr = io_->Output(Variant(Bstr(u":SYST:OPT?")));
        if (failed(hr)) return hr;
        ComPtr<io::IResponse> response;
        hr = io_->Read(response.put());
        // A missing answer is not treated as an error, since the instrument may not know the
        // query. An answer that arrives but cannot be turned into text does fail the connection.
        if (!failed(hr) && response) {
            Variant value;
            hr = response->get_Value(&value);
            Bstr text;
            if (!failed(hr)) hr = text_of(value, &text);
            if (failed(hr)) return hr;
            option_set_ = parse_option_answer(text.view());
            return S_OK;
        }
        // An instrument that does not know the query has put an error in its queue;
        // empty the queue so that later error checks do not see it.
        automation::clear_error_info();
        // Reads until the queue is empty, shown by S_FALSE or error number 0: two queued errors
        // take three reads. After 256 reads the loop gives up and the connection still succeeds. A
        // read that itself fails is returned, and ConnectToInstrument then drops the connection.
        for (int i = 0; i < kMaxErrorQueueReads; ++i) {
            std::int32_t number = 0;
            Bstr description;
            const HRESULT q = QueryInstrumentError(&number, &description);
            if (failed(q)) return q;
            if (q == S_FALSE || number == 0) break;
        }
        return S_OK;
    } catch (...) {
        return current_exception_code();
    }
}

HRESULT CZetaCore::CleanupConnection() {
    // Never fails, and leaves the error being reported alone: releasing the I/O
    // object closes its connection.
    automation::SavedErrorInfo keep;
    // The saved error information is restored when the function returns, after the release below,
    // so nothing the release reports can replace it. connection_name_ and io_progid_ are left
    // alone. Unlike Close, this makes no explicit close call on the object.
    connected_ = false;
    forget_identity();
    long_transfer_active_ = false;
    io_.reset();
    return S_OK;
}

// Answers from the flag without any I/O, so an instrument switched off since the last exchange
// still reads as connected.
HRESULT CZetaCore::get_ConnectedStatus(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Works without a connection, so a client can ask for the list before choosing an instrument.
HRESULT CZetaCore::get_SupportedModels(Variant* pVal) {
    if (!pVal) return E_POINTER;
    try {
        *pVal = Variant::array(supported_model_names());
        return S_OK;
    } catch (...) {
        return ReportException(kMsgSupportedModelsFailed, E_FAIL);
    }
}

HRESULT CZetaCore::get_ConnectedModel(Bstr* Model) {
    if (!Model) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        *Model = model_;
        return S_OK;
    } catch (...) {
        return ReportException(kMsgConnectedModelFailed, E_FAIL);
    }
}

// Tells whether the connected model was found in the model table. Without a connection it fails
// instead of answering VARIANT_FALSE, which keeps "unsupported" apart from "not connected".
HRESULT CZetaCore::get_SupportedStatus(VARIANT_BOOL* State) {
    if (!State) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    *State = model_index_ != -1 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- IUtilities: the I/O object ----

HRESULT CZetaCore::get_IO(IUnknown** pVal) {
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    // Having no I/O object is a valid answer: success with a null pointer, which the caller must
    // test for. Otherwise the query adds a reference that the caller has to release.
    if (!io_) return S_OK;
    const HRESULT hr = io_->QueryInterface(IUnknown::iid, reinterpret_cast<void**>(pVal));
    if (failed(hr)) return ReportExceptionEx(kMsgIOReadFailed, hr, 0);
    return S_OK;
}

// Assigning an object installs it and identifies the instrument in one step; assigning null only
// removes the present one. Assigning the object already in place queries the identity again. Any
// failure on the way, including a failed close of the old connection, ends with no I/O object.
HRESULT CZetaCore::put_IO(IUnknown* newVal) {
    try {
        HRESULT hr = InstallExistingIO(newVal);
        if (!failed(hr) && newVal) {
            Bstr model;
            hr = ConnectToInstrument(&model);
        }
        if (failed(hr)) return fail_connection(hr);
        // Removing the I/O object leaves no instrument to test.
        return newVal ? DeviceErrorCheck() : S_OK;
    } catch (...) {
        return fail_connection(current_exception_code());
    }
}

// ---- IUtilities: identity ----

HRESULT CZetaCore::get_identity(const Bstr& value, Bstr* out) noexcept {
    // Shared by the four identity getters. Values set before connecting cannot be read back,
    // because the check demands a connection. A null value is returned as an empty string.
    if (!out) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        *out = value.is_null() ? Bstr(u"") : value;
        return S_OK;
    } catch (...) {
        return current_exception_code();
    }
}

// Stores an expected value for the next ConnectToInstrument; an empty one lifts the check. The
// answers are cut to their first word before the comparison, so a value containing a blank cannot
// match. Once connected the same fields hold the instrument's own answer, which is why setting
// them is refused then.
HRESULT CZetaCore::put_identity(Bstr& field, const Bstr& value, std::uint32_t help) noexcept {
    if (connected_) return ReportErrorEx(kMsgCannotSetWhileConnected, E_UNEXPECTED, help);
    try {
        field = value;
        return S_OK;
    } catch (...) {
        return current_exception_code();
    }
}

HRESULT CZetaCore::get_InstrumentManufacturer(Bstr* pVal) { return get_identity(manufacturer_, pVal); }
HRESULT CZetaCore::put_InstrumentManufacturer(const Bstr& newVal) {
    return put_identity(manufacturer_, newVal, kIdentityChecks[0].help);
}
HRESULT CZetaCore::get_InstrumentModel(Bstr* pVal) { return get_identity(model_, pVal); }
HRESULT CZetaCore::put_InstrumentModel(const Bstr& newVal) {
    return put_identity(model_, newVal, kIdentityChecks[1].help);
}
HRESULT CZetaCore::get_InstrumentSerialNumber(Bstr* pVal) { return get_identity(serial_number_, pVal); }
HRESULT CZetaCore::put_InstrumentSerialNumber(const Bstr& newVal) {
    return put_identity(serial_number_, newVal, kIdentityChecks[2].help);
}
HRESULT CZetaCore::get_InstrumentFirmwareVersion(Bstr* pVal) { return get_identity(firmware_version_, pVal); }
HRESULT CZetaCore::put_InstrumentFirmwareVersion(const Bstr& newVal) {
    return put_identity(firmware_version_, newVal, kIdentityChecks[3].help);
}

// ---- IUtilities: options and verification ----

HRESULT CZetaCore::Options(Variant* Options) {
    // Built from the option set read while connecting; nothing is sent to the instrument. Options
    // changed since then show up only after a new connection.
    if (!Options) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        const auto descriptions = option_descriptions(option_set_);
        SafeArray list = SafeArray::vector(automation::VT_BSTR, static_cast<std::uint32_t>(descriptions.size()), 0);
        auto data = list.data<Bstr>();
        for (std::size_t i = 0; i < descriptions.size(); ++i) data[i] = Bstr(descriptions[i]);
        *Options = Variant::array(std::move(list));
        return S_OK;
    } catch (...) {
        return ReportExceptionEx(kMsgOptionsFailed, E_FAIL, 54);
    }
}

// Compares the arguments with the stored identity; an empty argument is not compared. A mismatch
// is not an error: the call succeeds with VARIANT_FALSE.
HRESULT CZetaCore::VerifyDevice(const Bstr& Model, const Bstr& Version, const Bstr& SerialNumber,
                                VARIANT_BOOL* Verify) {
    if (!Verify) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        bool verified = true;
        if (!Model.empty()) {
            // Without a model name the question becomes whether the model is in the table at all.
            // Three empty arguments thus give true for any supported model, while a name that
            // equals the stored one passes even for a model the table lacks.
            if (Model != model_) verified = false;
        } else if (model_index_ == -1) {
            verified = false;
        }
        if (!Version.empty() && Version != firmware_version_) verified = false;
        if (!SerialNumber.empty() && SerialNumber != serial_number_) verified = false;
        // A pending device error takes precedence: the call fails and Verify is not written.
        if (HRESULT hr = DeviceErrorCheck(); failed(hr)) return hr;
        *Verify = verified ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    } catch (...) {
        return ReportExceptionEx(kMsgVerifyDeviceFailed, current_exception_code(), 16);
    }
}

}  // namespace zeta::server
