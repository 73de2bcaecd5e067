// The command and query primitives of the core, the device error test, long
// transfers, and the raw I/O members Output and Enter.
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::E_UNEXPECTED;
using automation::failed;
using automation::HResultError;
using automation::S_OK;
using automation::VT_BSTR;
using automation::VT_BYREF;
using automation::VT_I4;

namespace {

constexpr std::u16string_view kMsgSendWithNoArg = u"CZetaCore::SendWithNoArg() method failed";
constexpr std::u16string_view kMsgSendWithLongArg = u"CZetaCore::SendWithLongArg() method failed";
constexpr std::u16string_view kMsgSendWithVariantArg = u"CZetaCore::SendWithVariantArg() method failed";
constexpr std::u16string_view kMsgQueryForLong = u"CZetaCore::QueryForLongResult() method failed";
constexpr std::u16string_view kMsgQueryForDouble = u"CZetaCore::QueryForDoubleResult() method failed";
constexpr std::u16string_view kMsgQueryForBstr = u"CZetaCore::QueryForBstrResult() method failed";
constexpr std::u16string_view kMsgQueryForVariant = u"CZetaCore::QueryForVariantResult() method failed";
constexpr std::u16string_view kMsgTestForDeviceErrors = u"CZetaCore::TestForDeviceErrors() method failed";
constexpr std::u16string_view kMsgOutput = u"IZetaEZ::Output method failed";
constexpr std::u16string_view kMsgEnter = u"IZetaEZ::Enter method failed";
constexpr std::uint32_t kHelpOutput = 14;
constexpr std::uint32_t kHelpEnter = 13;

// Bits of the standard event status register that mean an error, and their names.
constexpr std::int32_t kEsrQueryError = 0x04;
constexpr std::int32_t kEsrDeviceError = 0x08;
constexpr std::int32_t kEsrExecutionError = 0x10;
constexpr std::int32_t kEsrCommandError = 0x20;

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// The same six characters that isspace accepts in the "C" locale, spelled out so that the process
// locale has no influence.
bool is_blank(char16_t c) noexcept {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}
bool is_digit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// The number at the start of a text, read as a C library reads a leading decimal
// number: blanks skipped, then the longest prefix of sign, digits, fraction and
// exponent; no number gives 0.0, a magnitude beyond the largest double gives an
// infinity. A period is the decimal separator whatever the process locale.
double leading_number(std::u16string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    // Marks the sign, not the first digit, so that the text handed to the parser keeps its sign
    // and the overflow case can read it from the first character.
    const std::size_t start = i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
    // Counts digits on both sides of the period, so "5." and ".5" are numbers while "+" or "."
    // alone is not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // Past this point the number has at least one digit, so the substring taken below is never
    // empty and its front() is valid.
    if (digits == 0) return 0.0;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        // The exponent is scanned with a second index and accepted only when a digit follows.
        // "1.5E+3 x" yields "1.5E+3", while for "2Ex" i stays at the E and the number is "2".
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    const std::u16string_view number = text.substr(start, i - start);
    double value = 0.0;
    const HRESULT hr = automation::parse_r8(number, &value);
    // Overflow is not an error for the caller: "-1E999" becomes negative infinity. Other parse
    // failures become 0.0, the same result as for a text without a number.
    if (hr == automation::DISP_E_OVERFLOW) {
        const bool negative = number.front() == u'-';
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return failed(hr) ? 0.0 : value;
}

// The text a response value holds: the string itself, or the standard conversion.
HRESULT value_text(const Variant& value, Bstr* out) {
    if (value.vt() == VT_BSTR) {
        *out = value.as_bstr();
        return S_OK;
    }
    // A response may hold a pointer to a string instead of the string; a null pointer there counts
    // as a default Bstr and still succeeds.
    if (value.vt() == (VT_BYREF | VT_BSTR)) {
        const Bstr* p = value.byref_as<Bstr>();
        *out = p ? *p : Bstr();
        return S_OK;
    }
    return automation::to_bstr(value, out);
}

// The first run of characters that are not line feeds or carriage returns; a null
// string when there is none.
Bstr first_line(std::u16string_view text) {
    // Leading line ends are skipped first, so "\r\nABC\r\nDEF" gives begin 2, end 5 and the result
    // "ABC", not an empty first line.
    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == u'\n' || text[begin] == u'\r')) ++begin;
    if (begin == text.size()) return Bstr();
    std::size_t end = begin;
    while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') ++end;
    return Bstr(text.substr(begin, end - begin));
}

}  // namespace

// Only records the error information. It returns no code, so the callers supply E_UNEXPECTED
// themselves when they make their own report.
void CZetaCore::set_no_io_error() noexcept {
    automation::report_error(E_UNEXPECTED, automation::GUID_NULL, {}, kMsgNoIO);
}

// ---- sending ----

HRESULT CZetaCore::SendWithNoArg(std::u16string_view command) noexcept {
    // The member is noexcept, yet building the Bstr and Variant can throw; an exception that left
    // the function would terminate the process, so the handler turns it into a reported HRESULT.
    // The other primitives follow the same pattern.
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgSendWithNoArg, E_UNEXPECTED);
        }
        const HRESULT hr = io_->Output(Variant(Bstr(command)));
        if (failed(hr)) return ReportException(kMsgSendWithNoArg, hr);
        return S_OK;
    } catch (...) {
        return ReportException(kMsgSendWithNoArg, current_exception_code());
    }
}

namespace {

// Command, one blank and the value as one message, through a message builder.
HRESULT send_with_value(io::IIO* io, std::u16string_view command, const Variant& value) {
    ComPtr<io::IWrite> writer;
    HRESULT hr = io->get_Writer(writer.put());
    if (failed(hr)) return hr;
    // A getter that succeeds without handing back an object is treated as a failure, because the
    // writer is dereferenced next.
    if (!writer) return E_POINTER;
    hr = writer->WriteString(Bstr(command), automation::VARIANT_FALSE);
    // Each step runs only if the one before it succeeded, so hr keeps the first failure. After a
    // failed step WriteLast is not called either.
    if (!failed(hr)) hr = writer->WriteValue(1, value);
    if (!failed(hr)) hr = writer->WriteLast(Variant(Bstr(u"")));
    return hr;
}

}  // namespace

HRESULT CZetaCore::SendWithLongArg(std::u16string_view command, std::int32_t value) noexcept {
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgSendWithLongArg, E_UNEXPECTED);
        }
        // Wrapping the number as a VT_I4 variant lets both argument primitives share one send
        // path.
        const HRESULT hr = send_with_value(io_.get(), command, Variant::i4(value));
        if (failed(hr)) return ReportException(kMsgSendWithLongArg, hr);
        return S_OK;
    } catch (...) {
        return ReportException(kMsgSendWithLongArg, current_exception_code());
    }
}

HRESULT CZetaCore::SendWithVariantArg(std::u16string_view command, const Variant& value) noexcept {
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgSendWithVariantArg, E_UNEXPECTED);
        }
        const HRESULT hr = send_with_value(io_.get(), command, value);
        if (failed(hr)) return ReportException(kMsgSendWithVariantArg, hr);
        return S_OK;
    } catch (...) {
        return ReportException(kMsgSendWithVariantArg, current_exception_code());
    }
}

// Nothing is put between keyword and number, so a keyword that needs a blank must bring it along.
// Unlike the send primitives this can throw, and the caller has to handle that.
std::u16string CZetaCore::NumberCommand(std::u16string_view keyword, double value) {
    std::u16string text(keyword);
    text += automation::format_r8(value);
    return text;
}

// ---- queries ----

namespace {

// Output of the query, then Read and the response's Value.
HRESULT query_value(io::IIO* io, std::u16string_view query, Variant* value) {
    // The query must go out before the read. If sending fails the function returns at once, since
    // there would be no answer to read.
    HRESULT hr = io->Output(Variant(Bstr(query)));
    if (failed(hr)) return hr;
    ComPtr<io::IResponse> response;
    hr = io->Read(response.put());
    if (failed(hr)) return hr;
    if (!response) return E_POINTER;
    return response->get_Value(value);
}

}  // namespace

HRESULT CZetaCore::QueryForLongResult(std::u16string_view query, std::int32_t* result) noexcept {
    // Checked before anything is sent, and returned without a report. As in the other queries,
    // *result is written only on success, so a failed call leaves the caller's value as it was.
    if (!result) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgQueryForLong, E_UNEXPECTED);
        }
        Variant value;
        HRESULT hr = query_value(io_.get(), query, &value);
        std::int32_t number = 0;
        if (!failed(hr)) {
            // An answer that is already a 32-bit integer is taken directly; other types go through
            // the standard conversion, whose failure is reported like a failed transfer.
            if (value.vt() == VT_I4)
                number = value.as_i4();
            else
                hr = automation::to_i4(value, &number);
        }
        if (failed(hr)) return ReportException(kMsgQueryForLong, hr);
        *result = number;
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForLong, current_exception_code());
    }
}

HRESULT CZetaCore::QueryForDoubleResult(std::u16string_view query, double* result) noexcept {
    if (!result) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgQueryForDouble, E_UNEXPECTED);
        }
        Variant value;
        HRESULT hr = query_value(io_.get(), query, &value);
        double number = 0.0;
        if (!failed(hr)) {
            // Text is read by its leading number, so a line end or other trailing text does not
            // matter: "1.5E+3\n" gives 1500. Text without a number gives 0.0 together with S_OK,
            // so success alone does not tell that the answer held a number.
            if (value.vt() == VT_BSTR) {
                number = leading_number(value.as_bstr().view());
            } else if (value.vt() == (VT_BYREF | VT_BSTR)) {
                const Bstr* text = value.byref_as<Bstr>();
                number = text ? leading_number(text->view()) : 0.0;
            } else {
                // Unlike the text branches, this conversion can fail, and the caller then gets the
                // failure instead of a 0.0.
                hr = automation::to_r8(value, &number);
            }
        }
        if (failed(hr)) return ReportException(kMsgQueryForDouble, hr);
        *result = number;
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForDouble, current_exception_code());
    }
}

HRESULT CZetaCore::QueryForBstrResult(std::u16string_view query, Bstr* result) noexcept {
    if (!result) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgQueryForBstr, E_UNEXPECTED);
        }
        Variant value;
        HRESULT hr = query_value(io_.get(), query, &value);
        Bstr text;
        // Conversion comes first and trimming second, so an answer that is not a string goes
        // through the same first-line rule: "ABC\nDEF" is delivered as "ABC".
        if (!failed(hr)) hr = value_text(value, &text);
        if (failed(hr)) return ReportException(kMsgQueryForBstr, hr);
        *result = first_line(text.view());
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForBstr, current_exception_code());
    }
}

HRESULT CZetaCore::QueryForVariantResult(std::u16string_view query, Variant* result) noexcept {
    if (!result) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgQueryForVariant, E_UNEXPECTED);
        }
        // Received into a local and moved out at the end, so that a failed query cannot leave a
        // partial answer in *result.
        Variant value;
        const HRESULT hr = query_value(io_.get(), query, &value);
        if (failed(hr)) return ReportException(kMsgQueryForVariant, hr);
        *result = std::move(value);
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForVariant, current_exception_code());
    }
}

HRESULT CZetaCore::QueryForVariantResult(std::u16string_view query, std::u16string_view format,
                                         Variant* result) noexcept {
    if (!result) return E_POINTER;
    try {
        if (!io_) {
            set_no_io_error();
            return ReportException(kMsgQueryForVariant, E_UNEXPECTED);
        }
        // This overload sends the query the same way but fetches the answer with Enter and the
        // caller's format instead of Read. The screen capture uses it with "I1" to get the file as
        // bytes.
        HRESULT hr = io_->Output(Variant(Bstr(query)));
        Variant value;
        if (!failed(hr)) hr = io_->Enter(&value, Bstr(format));
        if (failed(hr)) return ReportException(kMsgQueryForVariant, hr);
        *result = std::move(value);
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForVariant, current_exception_code());
    }
}

// ---- device error test ----

HRESULT CZetaCore::TestForDeviceErrors(bool* errors, Bstr* text) noexcept {
    // Null pointers are the only case that does not return S_OK. Otherwise the outcome, including
    // a failure of the test itself, is told through *errors and *text.
    if (!errors || !text) return E_POINTER;
    try {
        std::int32_t esr = 0;
        // A register that cannot be read counts as an error. Under IEEE 488.2 reading *ESR? also
        // clears the register, so an error found here will not show up in the next test.
        if (failed(QueryForLongResult(u"*ESR?", &esr))) {
            *errors = true;
            *text = Bstr(kMsgTestForDeviceErrors);
            return S_OK;
        }
        // The four bits together are 0x3C. Other bits do not count: a register value of 0x81 still
        // gives "None".
        if ((esr & (kEsrCommandError | kEsrExecutionError | kEsrDeviceError | kEsrQueryError)) == 0) {
            *errors = false;
            *text = Bstr(u"\tNone");
            return S_OK;
        }
        // Several bits may be set at once, and each adds its name: 0x24 is 0x20 plus 0x04 and
        // lists Command and Query.
        std::u16string found = u"The following instrument device errors have been detected: ";
        if (esr & kEsrCommandError) found += u"\tCommand ";
        if (esr & kEsrExecutionError) found += u"\tExecution ";
        if (esr & kEsrDeviceError) found += u"\tDevice-Dependent ";
        if (esr & kEsrQueryError) found += u"\tQuery ";
        *errors = true;
        *text = Bstr(std::move(found));
        return S_OK;
    } catch (...) {
        // The test itself failed: the caller reports device errors under the test's message.
        *errors = true;
        // Building the message allocates and can throw again, which must not escape from a
        // noexcept function.
        try {
            *text = Bstr(kMsgTestForDeviceErrors);
        } catch (...) {
            *text = Bstr();  // no memory even for the message: the flag alone tells
        }
        return S_OK;
    }
}

HRESULT CZetaCore::DeviceErrorCheck() noexcept {
    // With detection off the instrument is not queried at all, so callers can end every operation
    // with this check at no extra traffic.
    if (!detect_device_errors_) return S_OK;
    bool errors = false;
    Bstr text;
    // The return value carries nothing here: both pointers are valid, so the answer is entirely in
    // errors and text.
    TestForDeviceErrors(&errors, &text);
    if (!errors) return S_OK;
    return ReportErrorEx(text.view(), E_FAIL, kHelpDeviceErrors);
}

// ---- long transfers ----

HRESULT CZetaCore::BeginLongTransfer(std::int32_t extra_ms) noexcept {
    if (!io_) return E_UNEXPECTED;
    // A failure here does not stop the sequence. The timeout is raised all the same, and this
    // first failure is what gets returned at the end.
    HRESULT hr = io_->put_BufferSize(kLongTransferBufferSize);
    // Marked before the timeout is raised, so that any report puts it back.
    long_transfer_active_ = true;
    // Added in 64 bits because the sum can pass the 32-bit range: 2147483000 + 60000 is
    // 2147543000, which is then cut to 2147483647. timeout_ itself stays unchanged, so repeated
    // calls do not add up and EndLongTransfer can restore it.
    const std::int64_t raised = std::int64_t{timeout_} + extra_ms;
    const HRESULT timeout_hr = io_->put_Timeout(static_cast<std::int32_t>(
        raised > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : raised));
    return failed(hr) ? hr : timeout_hr;
}

HRESULT CZetaCore::EndLongTransfer() noexcept {
    // Makes a second call harmless, which matters because a report may already have ended the
    // transfer. The flag is cleared before the timeout is put back, so a failed restore is not
    // tried again.
    if (!long_transfer_active_) return S_OK;
    long_transfer_active_ = false;
    return io_ ? io_->put_Timeout(timeout_) : S_OK;
}

// ---- raw I/O members ----

HRESULT CZetaCore::Output(const Variant& OutputBuffer) {
    // A failed connection check is returned as it is, without the member's own message on top.
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        // Starting from E_UNEXPECTED lets a missing I/O object take the same reporting path as a
        // failed transfer.
        HRESULT hr = E_UNEXPECTED;
        if (io_)
            hr = io_->Output(OutputBuffer);
        else
            set_no_io_error();
        if (failed(hr)) return ReportExceptionEx(kMsgOutput, hr, kHelpOutput);
        return DeviceErrorCheck();
    } catch (...) {
        return ReportExceptionEx(kMsgOutput, current_exception_code(), kHelpOutput);
    }
}

HRESULT CZetaCore::Enter(Variant* Result, const Bstr& Format) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    // Tested after the connection, so a null pointer on an unconnected object yields the
    // connection failure.
    if (!Result) return E_POINTER;
    try {
        HRESULT hr = E_UNEXPECTED;
        // An empty format is replaced by "K". Enter works directly on the caller's Result, not on
        // a local as in the query primitives.
        if (io_)
            hr = io_->Enter(Result, Format.empty() ? Bstr(u"K") : Format);
        else
            set_no_io_error();
        if (failed(hr)) return ReportExceptionEx(kMsgEnter, hr, kHelpEnter);
        // The transfer has already succeeded here, so Result may hold data even when this check
        // makes the member return a failure.
        return DeviceErrorCheck();
    } catch (...) {
        return ReportExceptionEx(kMsgEnter, current_exception_code(), kHelpEnter);
    }
}

}  // namespace zeta::server
