// The housekeeping members of the core: IComponentInfo, the IEEE 488.2 common
// commands (status, clear, reset, self test, save and recall of registers), the
// preset, the instrument's error queue, the display message, the device clear and
// the server's own switches. The identity and connection members live in
// connection.cpp, the state data transfers in state_data.cpp.
//
// Members that talk to the instrument follow one pattern: the connection guard, the
// member's work, a failure of that work reported under the member's own message and
// help context (over the lower-level error), and on success the device error test.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_NOTIMPL;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::E_UNEXPECTED;
using automation::failed;
using automation::HResultError;
using automation::S_OK;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;
using automation::VT_BSTR;
using automation::VT_BYREF;

namespace {

// ---- fixed texts ----

constexpr std::u16string_view kComponentManufacturer = u"Norvale Technologies";
constexpr std::u16string_view kComponentDescription =
    u"Norvale Technologies K2600 Spectrum Analyzer Instrument Automation Server";
constexpr std::u16string_view kComponentVersion = u"2, 0, 285, 0 Wed Dec 20 16:15:38 MST 2000";

constexpr std::u16string_view kMsgStatusBits = u"IUtilities::StatusBits method failed";
constexpr std::u16string_view kMsgTimeoutRead = u"IUtilities::Timeout (read) property failed";
constexpr std::u16string_view kMsgTimeoutWrite = u"IUtilities::Timeout (write) property failed";
constexpr std::u16string_view kMsgTimeoutOutOfRange = u"One or more of the input values are out of range";
constexpr std::u16string_view kMsgClearDevice = u"IUtilities::ClearDevice method is not implemented";
constexpr std::u16string_view kMsgClearStatus = u"IUtilities::ClearStatus method failed";
constexpr std::u16string_view kMsgDisplayMessage = u"IUtilities::DisplayMessage method failed";
constexpr std::u16string_view kMsgTitleTooLong = u"IUtilities::DisplayMessage method failed (title is too long)";
constexpr std::u16string_view kMsgPreset = u"IUtilities::PresetDevice method is not implemented";
constexpr std::u16string_view kMsgQueryInstrumentError = u"IUtilities::QueryInstrumentError method failed";
constexpr std::u16string_view kMsgResponseNotRecognized =
    u"The SCPI response string received from the instrument is not recognized by the device automation server";
constexpr std::u16string_view kMsgReset = u"IUtilities::ResetDevice method failed";
constexpr std::u16string_view kMsgSaveState = u"IUtilities::SaveState method failed";
constexpr std::u16string_view kMsgRecallState = u"IUtilities::RecallState method failed";
constexpr std::u16string_view kMsgSelfTest = u"IUtilities::SelfTest method failed";
constexpr std::u16string_view kMsgComponentProgID = u"IUtilities::ComponentProgID (read) property failed";

constexpr std::uint32_t kHelpStatusBits = 15;
constexpr std::uint32_t kHelpTimeout = 38;
constexpr std::uint32_t kHelpClearDevice = 56;
constexpr std::uint32_t kHelpClearStatus = 55;
constexpr std::uint32_t kHelpDisplayMessage = 48;
constexpr std::uint32_t kHelpPreset = 49;
constexpr std::uint32_t kHelpQueryInstrumentError = 50;
constexpr std::uint32_t kHelpReset = 51;
constexpr std::uint32_t kHelpSaveState = 52;
constexpr std::uint32_t kHelpSelfTest = 53;
constexpr std::uint32_t kHelpRecallState = 58;
constexpr std::uint32_t kHelpComponentProgID = 38;

/// The instrument's display title holds this many characters.
constexpr std::size_t kMaxDisplayMessage = 44;
/// Registers that SaveState and RecallState accept, on every model.
constexpr std::int32_t kFirstStateRegister = 2;
constexpr std::int32_t kLastStateRegister = 30;
/// Characters of an error queue answer that are looked at.
constexpr std::size_t kMaxErrorAnswer = 1023;

// ---- the SCPI error table ----

struct ScpiErrorText {
    std::int16_t number;
    std::u16string_view text;
};

// Texts for instruments that answer ":SYST:ERR?" with a number alone. The first row
// also stands for every number that is not in the table.
constexpr std::array<ScpiErrorText, 44> kScpiErrors{{
    {999, u"Unknown error condition"},
    {0, u"No errors"},
    {-100, u"Command error (unknown command)"},
    {-101, u"Invalid character"},
    {-102, u"Syntax error"},
    {-103, u"Invalid separator"},
    {-104, u"Data type error"},
    {-105, u"GET not allowed"},
    {-108, u"Parameter not allowed"},
    {-109, u"Missing parameter"},
    {-112, u"Program mnemonic too long"},
    {-113, u"Undefined header"},
    {-121, u"Invalid character in number"},
    {-123, u"Numeric overflow"},
    {-124, u"Too many digits"},
    {-128, u"Numeric data not allowed"},
    {-130, u"Suffix error"},
    {-131, u"Invalid suffix"},
    {-138, u"Suffix not allowed"},
    {-140, u"Character data error"},
    {-141, u"Invalid character data"},
    {-144, u"Character data too long"},
    {-148, u"Character data not allowed"},
    {-150, u"String data error"},
    {-151, u"Invalid string data"},
    {-158, u"String data not allowed"},
    {-160, u"Block data error"},
    {-161, u"Invalid block data"},
    {-168, u"Block data not allowed"},
    {-170, u"Expression error"},
    {-171, u"Invalid expression"},
    {-178, u"Expression data not allowed"},
    {-200, u"Execution error"},
    {-211, u"Trigger ignored"},
    {-221, u"Settings conflict"},
    {-222, u"Data out of range"},
    {-223, u"Too much data"},
    {-310, u"System error"},
    {-350, u"Too many errors"},
    {-400, u"Query error"},
    {-410, u"Query INTERRUPTED"},
    {-420, u"Query UNTERMINATED"},
    {-430, u"Query DEADLOCKED"},
    {-440, u"Query UNTERMINATED after indefinite response"},
}};

std::u16string_view scpi_error_text(std::int32_t number) noexcept {
    for (const ScpiErrorText& row : kScpiErrors) {
        if (row.number == number) return row.text;
    }
    return kScpiErrors.front().text;
}

// ---- helpers ----

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// The I/O object of a connected core. A core that is connected always has one; should
// it not, the caller gets a lower-level error that says so.
HRESULT require_io(const CZetaCore& core) noexcept {
    if (core.io()) return S_OK;
    automation::report_error(E_UNEXPECTED, automation::GUID_NULL, {}, CZetaCore::kMsgNoIO);
    return E_UNEXPECTED;
}

// The member's work (returning an HRESULT), a failure reported under the member's
// message, then the device error test.
template <class Work>
HRESULT finish(CZetaCore& core, std::u16string_view failure, std::uint32_t help, Work&& work) noexcept {
    HRESULT hr = S_OK;
    try {
        hr = work();
    } catch (...) {
        hr = current_exception_code();
    }
    if (failed(hr)) return core.ReportExceptionEx(failure, hr, help);
    return core.DeviceErrorCheck();
}

VARIANT_BOOL to_variant_bool(bool on) noexcept { return on ? VARIANT_TRUE : VARIANT_FALSE; }
// Only VARIANT_TRUE switches on; 1 and every other value switch off.
bool is_on(VARIANT_BOOL value) noexcept { return value == VARIANT_TRUE; }

// The text a response value holds: the string itself, or the standard conversion.
HRESULT value_text(const Variant& value, Bstr* out) {
    if (value.vt() == VT_BSTR) {
        *out = value.as_bstr();
        return S_OK;
    }
    if (value.vt() == (VT_BYREF | VT_BSTR)) {
        const Bstr* p = value.byref_as<Bstr>();
        *out = p ? *p : Bstr();
        return S_OK;
    }
    return automation::to_bstr(value, out);
}

// Characters as the user counts them: a surrogate pair is one.
std::size_t character_count(std::u16string_view text) noexcept {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                          text[i + 1] <= 0xDFFF;
        if (pair) ++i;
        ++count;
    }
    return count;
}

// A SCPI string literal holding text: double quotes around it, and every double quote
// inside it doubled, so that the instrument reads the text back unchanged and nothing
// of it as commands.
std::u16string scpi_string(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 2);
    out += u'"';
    for (char16_t c : text) {
        if (c == u'"') out += u'"';
        out += c;
    }
    out += u'"';
    return out;
}

bool is_error_delimiter(char16_t c) noexcept { return c == u',' || c == u'\n' || c == u'\r'; }

// The tokens of an error queue answer between commas, line feeds and carriage returns;
// runs of delimiters count as one, and leading ones are skipped. Only the first two
// matter.
std::array<std::u16string_view, 2> error_tokens(std::u16string_view text) noexcept {
    std::array<std::u16string_view, 2> tokens{};
    std::size_t i = 0;
    for (auto& token : tokens) {
        while (i < text.size() && is_error_delimiter(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !is_error_delimiter(text[i])) ++i;
        token = text.substr(begin, i - begin);
    }
    return tokens;
}

bool is_space(char16_t c) noexcept { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A decimal integer at the start of text, read as a C library reads one: leading blanks
// skipped, an optional sign, digits up to the first character that is not one. No
// digits give 0; magnitudes beyond 32 bits are held at the nearest limit.
std::int32_t leading_integer(std::u16string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::int64_t value = 0;
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = std::min(value * 10 + (text[i] - u'0'), kLimit);
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(value, kLimit - 1));
}

}  // namespace

// ---- IComponentInfo ----

HRESULT CZetaCore::get_ComponentManufacturer(Bstr* value) {
    if (!value) return E_POINTER;
    *value = Bstr(kComponentManufacturer);
    return S_OK;
}

HRESULT CZetaCore::get_ComponentDescription(Bstr* value) {
    if (!value) return E_POINTER;
    *value = Bstr(kComponentDescription);
    return S_OK;
}

HRESULT CZetaCore::get_ComponentVersion(Bstr* value) {
    if (!value) return E_POINTER;
    *value = Bstr(kComponentVersion);
    return S_OK;
}

HRESULT CZetaCore::get_ComponentProgID(Bstr* value) {
    if (!value) return E_POINTER;
    try {
        // Whatever was pending belongs to an earlier call, not to this lookup.
        automation::clear_error_info();
        std::string progid;
        const HRESULT hr = automation::progid_from_clsid(CLSID_ZetaCore, &progid);
        if (failed(hr)) return ReportExceptionEx(kMsgComponentProgID, E_FAIL, kHelpComponentProgID);
        *value = Bstr::from_utf8(progid);
        return S_OK;
    } catch (...) {
        return ReportExceptionEx(kMsgComponentProgID, E_FAIL, kHelpComponentProgID);
    }
}

HRESULT CZetaCore::put_LogInterface(VARIANT_BOOL value) {
    logging_ = is_on(value);
    return S_OK;
}

HRESULT CZetaCore::get_LogInterface(VARIANT_BOOL* value) {
    if (!value) return E_POINTER;
    *value = to_variant_bool(logging_);
    return S_OK;
}

HRESULT CZetaCore::get_InstanceName(Bstr* value) {
    if (!value) return E_POINTER;
    try {
        *value = instance_name_;
        return S_OK;
    } catch (...) {
        // Only the copy can fail, for want of memory, which error information would need too.
        return E_OUTOFMEMORY;
    }
}

HRESULT CZetaCore::put_InstanceName(const Bstr& value) {
    try {
        instance_name_ = value;
        return S_OK;
    } catch (...) {
        // Only the copy can fail, for want of memory, which error information would need too.
        return E_OUTOFMEMORY;
    }
}

// ---- the links the core does not answer ----

HRESULT CZetaCore::get_Utilities(IUtilities** pVal) {
    // The top-level object owns the utilities object; a core used on its own has none.
    if (pVal) *pVal = nullptr;
    return E_NOTIMPL;
}

HRESULT CZetaCore::_InstallCore(IZetaCore*) { return E_NOTIMPL; }

// ---- switches ----

HRESULT CZetaCore::get_RangeChecking(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = to_variant_bool(range_checking_);
    return S_OK;
}

HRESULT CZetaCore::put_RangeChecking(VARIANT_BOOL newVal) {
    range_checking_ = is_on(newVal);
    return S_OK;
}

HRESULT CZetaCore::get_DetectDeviceErrors(VARIANT_BOOL* pVal) {
    if (!pVal) return E_POINTER;
    *pVal = to_variant_bool(detect_device_errors_);
    return S_OK;
}

HRESULT CZetaCore::put_DetectDeviceErrors(VARIANT_BOOL newVal) {
    detect_device_errors_ = is_on(newVal);
    return S_OK;
}

// The front panel lock is not offered: both accessors answer E_NOTIMPL and leave no
// error information (not even an earlier one) for the caller to mistake for theirs.
HRESULT CZetaCore::get_PanelLock(VARIANT_BOOL*) {
    automation::clear_error_info();
    return E_NOTIMPL;
}

HRESULT CZetaCore::put_PanelLock(VARIANT_BOOL) {
    automation::clear_error_info();
    return E_NOTIMPL;
}

// ---- timeout ----

HRESULT CZetaCore::get_Timeout(std::int32_t* pVal) {
    if (!pVal) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    std::int32_t value = 0;
    const HRESULT hr = finish(*this, kMsgTimeoutRead, kHelpTimeout, [&] {
        if (HRESULT r = require_io(*this); failed(r)) return r;
        const HRESULT r = io_->get_Timeout(&value);
        // The I/O object's value (after its rounding) becomes the configured one, which
        // long transfers return to.
        if (!failed(r)) timeout_ = value;
        return r;
    });
    if (!failed(hr)) *pVal = value;
    return hr;
}

HRESULT CZetaCore::put_Timeout(std::int32_t newVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (newVal < 0) return ReportErrorEx(kMsgTimeoutOutOfRange, E_UNEXPECTED, kHelpTimeout);
    return finish(*this, kMsgTimeoutWrite, kHelpTimeout, [&] {
        // Kept even when the I/O object refuses it: it is what later transfers use.
        timeout_ = newVal;
        if (HRESULT r = require_io(*this); failed(r)) return r;
        return io_->put_Timeout(newVal);
    });
}

// ---- status and common commands ----

HRESULT CZetaCore::StatusBits(std::int32_t* Value) {
    if (!Value) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    std::int32_t bits = 0;
    const HRESULT hr = finish(*this, kMsgStatusBits, kHelpStatusBits, [&] {
        std::int32_t status_byte = 0;
        std::int32_t event_status = 0;
        HRESULT r = QueryForLongResult(u"*STB?", &status_byte);
        // Reading the event status register clears it in the instrument.
        if (!failed(r)) r = QueryForLongResult(u"*ESR?", &event_status);
        if (!failed(r)) {
            bits = static_cast<std::int32_t>(static_cast<std::uint32_t>(event_status) * 65536u +
                                             static_cast<std::uint32_t>(status_byte));
        }
        return r;
    });
    if (!failed(hr)) *Value = bits;
    return hr;
}

HRESULT CZetaCore::ClearDevice() {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    return finish(*this, kMsgClearDevice, kHelpClearDevice, [&] {
        if (HRESULT r = require_io(*this); failed(r)) return r;
        return io_->Clear();
    });
}

HRESULT CZetaCore::ClearStatus() {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    return finish(*this, kMsgClearStatus, kHelpClearStatus, [&] { return SendWithNoArg(u"*CLS"); });
}

HRESULT CZetaCore::Preset() {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    return finish(*this, kMsgPreset, kHelpPreset, [&] { return SendWithNoArg(u":SYST:PRES"); });
}

HRESULT CZetaCore::Reset() {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    return finish(*this, kMsgReset, kHelpReset, [&] { return SendWithNoArg(u"*RST"); });
}

HRESULT CZetaCore::SaveState(std::int32_t StateNumber) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (StateNumber < kFirstStateRegister || StateNumber > kLastStateRegister)
        return ReportErrorEx(kMsgOutOfRangeForConfiguration, E_FAIL, kHelpSaveState);
    return finish(*this, kMsgSaveState, kHelpSaveState, [&] { return SendWithLongArg(u"*SAV", StateNumber); });
}

HRESULT CZetaCore::RecallState(std::int32_t StateNumber) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (StateNumber < kFirstStateRegister || StateNumber > kLastStateRegister)
        return ReportErrorEx(kMsgOutOfRangeForConfiguration, E_UNEXPECTED, kHelpRecallState);
    return finish(*this, kMsgRecallState, kHelpRecallState, [&] { return SendWithLongArg(u"*RCL", StateNumber); });
}

// ---- display ----

HRESULT CZetaCore::DisplayMessage(const Bstr& Message) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (character_count(Message.view()) > kMaxDisplayMessage) {
        // Found here, not below: no lower-level error belongs to it.
        return ReportErrorEx(kMsgTitleTooLong, E_FAIL, kHelpDisplayMessage);
    }
    return finish(*this, kMsgDisplayMessage, kHelpDisplayMessage, [&] {
        if (Message.empty()) return SendWithNoArg(u":DISP:ENAB OFF");
        std::u16string command = u":DISP:ENAB ON;:DISP:ANN:TITL:DATA ";
        command += scpi_string(Message.view());
        return SendWithNoArg(command);
    });
}

// ---- error queue ----

HRESULT CZetaCore::QueryInstrumentError(std::int32_t* ErrorNumber, Bstr* ErrorDescription) {
    if (!ErrorNumber || !ErrorDescription) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        Bstr answer;
        HRESULT hr = require_io(*this);
        if (!failed(hr)) hr = io_->Output(Variant(Bstr(u":SYST:ERR?")));
        if (!failed(hr)) {
            ComPtr<io::IResponse> response;
            hr = io_->Read(response.put());
            if (!failed(hr) && !response) hr = E_POINTER;
            Variant value;
            if (!failed(hr)) hr = response->get_Value(&value);
            if (!failed(hr)) hr = value_text(value, &answer);
        }
        if (failed(hr)) return ReportExceptionEx(kMsgQueryInstrumentError, hr, kHelpQueryInstrumentError);

        std::u16string_view text = answer.view();
        if (text.size() > kMaxErrorAnswer) text = text.substr(0, kMaxErrorAnswer);
        const auto tokens = error_tokens(text);
        if (tokens[0].empty()) {
            // S_FALSE: a success that still carries error information; the queue may
            // hold entries this server cannot read.
            return ReportError(kMsgResponseNotRecognized, automation::S_FALSE);
        }
        const std::int32_t number = leading_integer(tokens[0]);
        // The instrument's own text as received, quotes and all; the table only when
        // it sent a number alone.
        Bstr description(tokens[1].empty() ? scpi_error_text(number) : tokens[1]);
        *ErrorNumber = number;
        *ErrorDescription = std::move(description);
        return DeviceErrorCheck();
    } catch (...) {
        return ReportExceptionEx(kMsgQueryInstrumentError, current_exception_code(), kHelpQueryInstrumentError);
    }
}

// ---- self test ----

HRESULT CZetaCore::SelfTest(std::int32_t* TestResult, Bstr* ResultMessage) {
    if (!TestResult || !ResultMessage) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        // The instrument may take up to a minute before it answers.
        BeginLongTransfer(kLongTransferExtra);
        std::int32_t result = 0;
        Bstr message(u"");
        HRESULT hr = SendWithNoArg(u"*TST?");
        if (!failed(hr)) hr = require_io(*this);
        if (!failed(hr)) {
            ComPtr<io::IResponse> response;
            ComPtr<io::IResponseFields> fields;
            hr = io_->Read(response.put());
            if (!failed(hr) && !response) hr = E_POINTER;
            if (!failed(hr)) hr = response->get_Fields(fields.put());
            if (!failed(hr) && !fields) hr = E_POINTER;
            if (!failed(hr)) hr = fields->put_ItemKind(io::NvlIO_ItemKind_Long);
            std::int32_t count = 0;
            if (!failed(hr)) hr = fields->get_Count(&count);
            Variant item;
            if (!failed(hr)) hr = fields->get_Item(0, &item);
            if (!failed(hr)) hr = automation::to_i4(item, &result);
            if (!failed(hr) && count >= 2) {
                Variant text;
                hr = fields->get_Item(2, &text);
                if (!failed(hr)) hr = automation::to_bstr(text, &message);
            }
        }
        // The report ends the long transfer.
        if (failed(hr)) return ReportExceptionEx(kMsgSelfTest, hr, kHelpSelfTest);
        *TestResult = result;
        *ResultMessage = std::move(message);
        // Still under the raised timeout: the instrument may be busy finishing the test.
        hr = DeviceErrorCheck();
        EndLongTransfer();
        return hr;
    } catch (...) {
        return ReportExceptionEx(kMsgSelfTest, current_exception_code(), kHelpSelfTest);
    }
}

}  // namespace zeta::server
