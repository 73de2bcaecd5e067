// Trace acquisition of IZetaEZ: one trace (GetTrace) or all three (GetAllTraces),
// optionally after a fresh sweep, as arrays of 4-byte reals with lower bound 1.
//
// The analyzer is always asked for 32-bit reals in big-endian byte order; the I/O
// library decodes the IEEE 488.2 blocks. The values are handed on unchanged, in the
// amplitude unit the analyzer shows.
#include <cstdint>
#include <new>
#include <span>
#include <string>

#include "analyzer_server/zeta_core.h"
#include "io_contract/enums.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::server {

using automation::ComPtr;
using automation::DISP_E_TYPEMISMATCH;
using automation::E_FAIL;
using automation::E_INVALIDARG;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::E_UNEXPECTED;
using automation::failed;
using automation::HResultError;
using automation::S_OK;
using automation::SafeArray;
using automation::SafeArrayBound;
using automation::VARIANT_TRUE;
using automation::VT_ARRAY;
using automation::VT_R4;

namespace {

constexpr std::u16string_view kMsgQueryForVariant = u"CZetaCore::QueryForVariantResult() method failed";
constexpr std::u16string_view kTraceFormat = u":FORM:BORD NORM;:FORM:TRAC:DATA REAL,32;";
// "*WAI" holds the answer back until the sweep has ended.
constexpr std::u16string_view kNewSweep = u":INIT:IMM;*WAI;";
constexpr std::u16string_view kOneTrace = u":TRACE:DATA? TRACE";
constexpr std::u16string_view kAllTraces = u":TRACE:DATA? TRACE1;DATA? TRACE2;DATA? TRACE3;";
constexpr std::u16string_view kRealsFormat = u"R4BE";
constexpr std::int32_t kTraceCount = 3;

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// Error information of our own, as the lower-level error of the report that follows.
HRESULT describe(HRESULT hr, std::u16string_view description) noexcept {
    return automation::report_error(hr, IZetaEZ::iid, {}, description);
}

std::u16string decimal(std::size_t n) { return automation::utf8_to_utf16(std::to_string(n)); }

// Only a true that is exactly VARIANT_TRUE starts a sweep.
std::u16string trace_command(bool new_sweep, std::u16string_view query) {
    std::u16string command(kTraceFormat);
    if (new_sweep) command += kNewSweep;
    command += query;
    return command;
}

// The values of a decoded block, or a failure (with error information) when the
// I/O library did not deliver an array of 4-byte reals.
HRESULT reals_of(const Variant& value, std::u16string_view what, std::span<const float>* out) {
    const SafeArray* array = value.as_array();
    if (value.vt() != (VT_ARRAY | VT_R4) || !array || array->is_null()) {
        std::u16string text(what);
        text += u" was not decoded as an array of 4-byte reals (";
        text += automation::utf8_to_utf16(automation::vartype_name(value.vt()));
        text += u")";
        return describe(DISP_E_TYPEMISMATCH, text);
    }
    *out = array->data<float>();
    return S_OK;
}

// Output of the command, Read, and the three blocks of the one response, each
// checked to hold at least as many points as the first; out is N by 3.
HRESULT read_all_traces(io::IIO* io, const std::u16string& command, Variant* out) {
    if (!io) return describe(E_UNEXPECTED, CZetaCore::kMsgNoIO);
    HRESULT hr = io->Output(Variant(Bstr(command)));
    if (failed(hr)) return hr;
    ComPtr<io::IResponse> response;
    hr = io->Read(response.put());
    if (failed(hr)) return hr;
    if (!response) return describe(E_POINTER, u"The I/O object returned no response");
    ComPtr<io::IResponseFields> fields;
    hr = response->get_Fields(fields.put());
    if (failed(hr)) return hr;
    if (!fields) return describe(E_POINTER, u"The response returned no field parser");
    // Option true: every Next must find a block at the cursor.
    hr = fields->put_Option(VARIANT_TRUE);
    if (!failed(hr)) hr = fields->put_ItemKind(io::NvlIO_ItemKind_Real32Block);
    if (failed(hr)) return hr;

    Variant blocks[kTraceCount];
    std::span<const float> values[kTraceCount];
    for (std::int32_t t = 0; t < kTraceCount; ++t) {
        if (t > 0) {
            hr = fields->Skip();
            if (failed(hr)) return hr;
        }
        hr = fields->Next(&blocks[t]);
        if (failed(hr)) return hr;
        hr = reals_of(blocks[t], u"The block of trace " + decimal(static_cast<std::size_t>(t + 1)), &values[t]);
        if (failed(hr)) return hr;
    }

    // The first trace gives the point count; a shorter block of another trace would
    // leave the array with values from beyond that block.
    const std::size_t points = values[0].size();
    for (std::int32_t t = 1; t < kTraceCount; ++t) {
        if (values[t].size() < points) {
            return describe(E_FAIL, u"The block of trace " + decimal(static_cast<std::size_t>(t + 1)) + u" holds " +
                                        decimal(values[t].size()) + u" points, fewer than the " + decimal(points) +
                                        u" points of trace 1");
        }
    }
    if (points > UINT32_MAX) return describe(E_FAIL, u"The traces hold too many points");

    SafeArray all(VT_R4, {SafeArrayBound{static_cast<std::uint32_t>(points), 1},
                          SafeArrayBound{static_cast<std::uint32_t>(kTraceCount), 1}});
    std::span<float> data = all.data<float>();
    // First index (the point) varies fastest: all of trace 1, then trace 2, trace 3.
    for (std::int32_t t = 0; t < kTraceCount; ++t)
        for (std::size_t i = 0; i < points; ++i) data[static_cast<std::size_t>(t) * points + i] = values[t][i];
    out->clear();
    *out = Variant(std::move(all));
    return S_OK;
}

}  // namespace

HRESULT CZetaCore::GetTrace(std::int16_t traceNum, VARIANT_BOOL newTrace, Variant* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (!pVal) return E_INVALIDARG;
    try {
        // The trace number goes out as the standard conversion writes a 16-bit
        // integer; a number the analyzer does not have shows as its error.
        Bstr number;
        HRESULT hr = automation::to_bstr(Variant::i2(traceNum), &number);
        if (failed(hr)) return ReportException(kMsgQueryForVariant, hr);
        std::u16string command = trace_command(newTrace == VARIANT_TRUE, kOneTrace);
        command += number.view();

        Variant decoded;
        hr = QueryForVariantResult(command, kRealsFormat, &decoded);
        if (failed(hr)) return hr;  // reported by the query
        std::span<const float> values;
        hr = reals_of(decoded, u"The trace", &values);
        if (failed(hr)) return ReportException(kMsgQueryForVariant, hr);
        if (values.size() > UINT32_MAX) {
            describe(E_FAIL, u"The trace holds too many points");
            return ReportException(kMsgQueryForVariant, E_FAIL);
        }

        SafeArray trace = SafeArray::vector(VT_R4, static_cast<std::uint32_t>(values.size()), 1);
        std::span<float> data = trace.data<float>();
        for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i];
        pVal->clear();
        *pVal = Variant(std::move(trace));
        return S_OK;
    } catch (...) {
        return ReportException(kMsgQueryForVariant, current_exception_code());
    }
}

HRESULT CZetaCore::GetAllTraces(VARIANT_BOOL newTrace, Variant* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (!pVal) return E_INVALIDARG;
    HRESULT hr = S_OK;
    try {
        hr = read_all_traces(io(), trace_command(newTrace == VARIANT_TRUE, kAllTraces), pVal);
    } catch (...) {
        hr = current_exception_code();
    }
    // The response and its parser are released by now; the report appends the
    // lower-level description and sends the device clear.
    if (failed(hr)) return ReportException(kMsgQueryForVariant, hr);
    return S_OK;
}

}  // namespace zeta::server
