// Measurement settings of IZetaEZ: the nine writable settings with their range
// checks against the connected model's limits, and the read-only display and sweep
// facts (units, scale, trace and sweep mode, personality, sweep points, the clock).
//
// Every member passes the connection guard first. A put checks its value while range
// checking is on, then sends keyword + number through SendWithNoArg; a get runs one
// query primitive. A failing primitive has already reported (error information set,
// device clear sent); the member returns that failure and leaves its out value as it
// was, so that a caller never takes a failed read for a value.
#include <cstdint>
#include <new>
#include <string>

#include "analyzer_server/model_table.h"
#include "analyzer_server/zeta_core.h"
#include "io_contract/enums.h"
#include "platform/automation/convert.h"
#include "platform/automation/date.h"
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

namespace {

constexpr std::u16string_view kMsgDateTimeFailed = u"IZetaEZ::GetInstrumentDateTime method failed";
constexpr std::uint32_t kHelpDateTime = 0;
constexpr std::uint32_t kHelpTraceMode = 35;
constexpr std::int16_t kFirstTrace = 1;
constexpr std::int16_t kLastTrace = 3;

// Instruments with firmware up to this version have a fixed number of sweep points
// and do not know the query for it.
constexpr std::u16string_view kLastFixedPointsFirmware = u"A.03.03";
constexpr std::u16string_view kWidePointsModel = u"K3040A";
constexpr std::int32_t kWidePointsModelPoints = 601;
constexpr std::int32_t kFixedPoints = 401;

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// Which limits a writable setting is checked against.
enum class Limit { Frequency, Span, Attenuation, ReferenceLevel, SweepTime, VideoBandwidth, ResolutionBandwidth };

struct Setting {
    std::u16string_view query;
    std::u16string_view keyword;  ///< ends in the blank before the number
    Limit limit;
    std::uint32_t help;  ///< of the not-legal report
};

constexpr Setting kStartFrequency{u"SENS:FREQ:STAR?", u"SENS:FREQ:STAR ", Limit::Frequency, 24};
constexpr Setting kStopFrequency{u"SENS:FREQ:STOP?", u"SENS:FREQ:STOP ", Limit::Frequency, 25};
constexpr Setting kCenterFrequency{u"SENS:FREQ:CENT?", u"SENS:FREQ:CENT ", Limit::Frequency, 26};
constexpr Setting kSpanFrequency{u"SENS:FREQ:SPAN?", u"SENS:FREQ:SPAN ", Limit::Span, 27};
constexpr Setting kInputAttenuation{u"SENS:POW:RF:ATT?", u"SENS:POW:RF:ATT ", Limit::Attenuation, 28};
constexpr Setting kReferenceLevel{u"DISP:WIND:TRAC:Y:RLEV?", u"DISP:WIND:TRAC:Y:RLEV ", Limit::ReferenceLevel, 29};
constexpr Setting kSweepTime{u"SENS:SWE:TIME?", u"SENS:SWE:TIME ", Limit::SweepTime, 30};
constexpr Setting kVideoBandwidth{u"SENS:BAND:VID?", u"SENS:BAND:VID ", Limit::VideoBandwidth, 31};
constexpr Setting kResolutionBandwidth{u"SENS:BAND:RES?", u"SENS:BAND:RES ", Limit::ResolutionBandwidth, 32};

// Written so that a NaN is never inside.
bool inside(double value, double low, double high) noexcept { return value >= low && value <= high; }

// Whether a value passes the check of its setting. The video bandwidth range and the
// lower rule of the span hold for every instrument; the other limits come from the
// model's row, so a model that is not in the table has none of them to fail.
bool passes(Limit limit, const ModelLimits* row, std::uint32_t option_set, double value) noexcept {
    if (limit == Limit::VideoBandwidth) return inside(value, kMinVideoBandwidth, kMaxVideoBandwidth);
    if (limit == Limit::Span) {
        // Zero span, or a span from 100 Hz on. Only a value that is known to be too
        // small or too large fails, so a NaN passes this one check.
        if (value == 0) return true;
        if (value < kMinNonZeroSpan) return false;
        return !(row && value > row->max_frequency);
    }
    if (!row) return true;
    const ModelLimits limits = effective_limits(*row, option_set);
    switch (limit) {
        case Limit::Frequency: return inside(value, limits.min_frequency, limits.max_frequency);
        case Limit::Attenuation: return inside(value, limits.min_attenuation, limits.max_attenuation);
        case Limit::ReferenceLevel: return inside(value, limits.min_reference_level, limits.max_reference_level);
        case Limit::SweepTime: return inside(value, limits.min_sweep_time, limits.max_sweep_time);
        case Limit::ResolutionBandwidth:
            return inside(value, limits.min_resolution_bandwidth, limits.max_resolution_bandwidth);
        case Limit::Span:
        case Limit::VideoBandwidth: break;
    }
    return false;
}

HRESULT put_setting(CZetaCore& core, const Setting& setting, double value) noexcept {
    if (HRESULT hr = core.CheckConnected(); failed(hr)) return hr;
    if (core.range_checking() && !passes(setting.limit, core.connected_model(), core.option_set(), value))
        return core.ReportErrorEx(CZetaCore::kMsgNotLegal, E_FAIL, setting.help);
    std::u16string command;
    try {
        command = CZetaCore::NumberCommand(setting.keyword, value);
    } catch (...) {
        return core.ReportError(u"CZetaCore::SendWithNoArg() method failed", current_exception_code());
    }
    return core.SendWithNoArg(command);
}

HRESULT get_setting(CZetaCore& core, const Setting& setting, double* value) noexcept {
    if (HRESULT hr = core.CheckConnected(); failed(hr)) return hr;
    return core.QueryForDoubleResult(setting.query, value);
}

HRESULT get_text(CZetaCore& core, std::u16string_view query, Bstr* value) noexcept {
    if (HRESULT hr = core.CheckConnected(); failed(hr)) return hr;
    return core.QueryForBstrResult(query, value);
}

// Sets error information of our own as the lower-level error of the report that
// follows, for a failure that no lower-level call described.
HRESULT describe(HRESULT hr, std::u16string_view description) noexcept {
    return automation::report_error(hr, IZetaEZ::iid, {}, description);
}

// The three comma-separated numbers of a ":SYST:DATE?" or ":SYST:TIME?" answer.
HRESULT query_three_numbers(io::IIO* io, std::u16string_view query, std::int32_t (&numbers)[3]) {
    if (!io) return describe(E_UNEXPECTED, CZetaCore::kMsgNoIO);
    HRESULT hr = io->Output(Variant(Bstr(query)));
    if (failed(hr)) return hr;
    ComPtr<io::IResponse> response;
    hr = io->Read(response.put());
    if (failed(hr)) return hr;
    if (!response) return describe(E_POINTER, u"The I/O object returned no response");
    ComPtr<io::IResponseFields> fields;
    hr = response->get_Fields(fields.put());
    if (failed(hr)) return hr;
    if (!fields) return describe(E_POINTER, u"The response returned no field parser");
    hr = fields->put_Separator(Bstr(u","));
    if (!failed(hr)) hr = fields->put_ItemKind(io::NvlIO_ItemKind_Long);
    std::int32_t count = 0;
    if (!failed(hr)) hr = fields->get_Count(&count);
    if (failed(hr)) return hr;
    if (count != 3) {
        std::u16string text = u"The answer to \"";
        text += query;
        text += u"\" has ";
        text += automation::utf8_to_utf16(std::to_string(count));
        text += u" fields instead of 3";
        return describe(E_FAIL, text);
    }
    for (std::int32_t i = 0; i < 3; ++i) {
        Variant item;
        hr = fields->get_Item(i, &item);
        if (!failed(hr)) hr = automation::to_i4(item, &numbers[i]);
        if (failed(hr)) return hr;
    }
    return S_OK;
}

std::u16string decimal(std::int32_t n) { return automation::utf8_to_utf16(std::to_string(n)); }

}  // namespace

// ---- writable settings ----

HRESULT CZetaCore::get_StartFrequency(double* pVal) { return get_setting(*this, kStartFrequency, pVal); }
HRESULT CZetaCore::put_StartFrequency(double newVal) { return put_setting(*this, kStartFrequency, newVal); }
HRESULT CZetaCore::get_StopFrequency(double* pVal) { return get_setting(*this, kStopFrequency, pVal); }
HRESULT CZetaCore::put_StopFrequency(double newVal) { return put_setting(*this, kStopFrequency, newVal); }
HRESULT CZetaCore::get_CenterFrequency(double* pVal) { return get_setting(*this, kCenterFrequency, pVal); }
HRESULT CZetaCore::put_CenterFrequency(double newVal) { return put_setting(*this, kCenterFrequency, newVal); }
HRESULT CZetaCore::get_SpanFrequency(double* pVal) { return get_setting(*this, kSpanFrequency, pVal); }
HRESULT CZetaCore::put_SpanFrequency(double newVal) { return put_setting(*this, kSpanFrequency, newVal); }
HRESULT CZetaCore::get_InputAttenuation(double* pVal) { return get_setting(*this, kInputAttenuation, pVal); }
HRESULT CZetaCore::put_InputAttenuation(double newVal) { return put_setting(*this, kInputAttenuation, newVal); }
HRESULT CZetaCore::get_ReferenceLevel(double* pVal) { return get_setting(*this, kReferenceLevel, pVal); }
HRESULT CZetaCore::put_ReferenceLevel(double newVal) { return put_setting(*this, kReferenceLevel, newVal); }
HRESULT CZetaCore::get_SweepTime(double* pVal) { return get_setting(*this, kSweepTime, pVal); }
HRESULT CZetaCore::put_SweepTime(double newVal) { return put_setting(*this, kSweepTime, newVal); }
HRESULT CZetaCore::get_VideoBandwidth(double* pVal) { return get_setting(*this, kVideoBandwidth, pVal); }
HRESULT CZetaCore::put_VideoBandwidth(double newVal) { return put_setting(*this, kVideoBandwidth, newVal); }
HRESULT CZetaCore::get_ResolutionBandwidth(double* pVal) { return get_setting(*this, kResolutionBandwidth, pVal); }
HRESULT CZetaCore::put_ResolutionBandwidth(double newVal) {
    return put_setting(*this, kResolutionBandwidth, newVal);
}

// ---- read-only facts ----

HRESULT CZetaCore::get_UnitsOfMeasure(Bstr* pVal) { return get_text(*this, u"UNIT:POW?", pVal); }
HRESULT CZetaCore::get_ScaleType(Bstr* pVal) { return get_text(*this, u":DISP:WIND:TRAC:Y:SPAC?", pVal); }
HRESULT CZetaCore::get_InstrumentConfiguration(Bstr* pVal) { return get_text(*this, u":CONF?", pVal); }

HRESULT CZetaCore::get_ScalePerDivision(double* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    return QueryForDoubleResult(u":DISP:WIND:TRAC:Y:PDIV?", pVal);
}

HRESULT CZetaCore::get_TraceMode(std::int16_t traceNum, Bstr* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    // Not a range check: there are three traces whatever the switch says.
    if (traceNum < kFirstTrace || traceNum > kLastTrace) return ReportErrorEx(kMsgNotLegal, E_FAIL, kHelpTraceMode);
    std::u16string query = u":TRAC";
    query += static_cast<char16_t>(u'0' + traceNum);
    query += u":MODE?";
    return QueryForBstrResult(query, pVal);
}

HRESULT CZetaCore::get_SweepMode(NvlZeta_SweepMode* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (!pVal) return E_POINTER;
    std::int32_t continuous = 0;
    if (HRESULT hr = QueryForLongResult(u":INIT:CONT?", &continuous); failed(hr)) return hr;
    *pVal = continuous == 1 ? NvlZeta_SweepMode_Continuous : NvlZeta_SweepMode_Single;
    return S_OK;
}

HRESULT CZetaCore::GetSweepNumPoints(std::int32_t* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (!pVal) return E_POINTER;
    // Ordinal comparison of the version texts, code unit by code unit; an unknown
    // (empty) version is an old one.
    if (firmware_version().view() > kLastFixedPointsFirmware) return QueryForLongResult(u":SWEEP:POINTS?", pVal);
    *pVal = model().view() == kWidePointsModel ? kWidePointsModelPoints : kFixedPoints;
    return S_OK;
}

HRESULT CZetaCore::GetInstrumentDateTime(Variant* pVal) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    if (!pVal) return E_POINTER;
    try {
        std::int32_t date[3] = {};
        std::int32_t time[3] = {};
        HRESULT hr = query_three_numbers(io(), u":SYST:DATE?", date);
        if (!failed(hr)) hr = query_three_numbers(io(), u":SYST:TIME?", time);
        if (failed(hr)) return ReportExceptionEx(kMsgDateTimeFailed, hr, kHelpDateTime);
        // month/day/year hour:minute:second, read as United States English text.
        std::u16string text = decimal(date[1]) + u"/" + decimal(date[2]) + u"/" + decimal(date[0]) + u" " +
                              decimal(time[0]) + u":" + decimal(time[1]) + u":" + decimal(time[2]);
        automation::DATE when = 0;
        hr = automation::parse_date(text, &when);
        if (failed(hr)) {
            describe(hr, u"The instrument's date and time \"" + text + u"\" is not a valid date");
            return ReportExceptionEx(kMsgDateTimeFailed, hr, kHelpDateTime);
        }
        *pVal = Variant::date(when);
        return S_OK;
    } catch (...) {
        return ReportExceptionEx(kMsgDateTimeFailed, current_exception_code(), kHelpDateTime);
    }
}

}  // namespace zeta::server
