// Instrument state data: ReadStateData and WriteStateData of the core. Both go through
// the file of the instrument's save/recall register 17 on its C: drive; a file a user
// keeps there is copied aside first and put back afterwards.
//
//   read:  catalog, *LRN?, [copy REG17 -> C:TMP.STA], *SAV 17, data query, delete REG17,
//          [copy C:TMP.STA -> REG17]
//   write: preset, catalog, [copy REG17 -> R:TESSR.STA], data block into REG17, *RCL 17,
//          copy R:TESSR.STA -> REG17 and delete the copy, or delete REG17
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/ieee488/block.h"

namespace zeta::server {

using automation::ComPtr;
using automation::E_FAIL;
using automation::E_INVALIDARG;
using automation::E_OUTOFMEMORY;
using automation::E_POINTER;
using automation::E_UNEXPECTED;
using automation::failed;
using automation::HResultError;
using automation::IErrorInfo;
using automation::S_OK;
using automation::SafeArray;

namespace {

constexpr std::u16string_view kMsgReadStateData = u"IUtilities::ReadStateData method failed";
constexpr std::u16string_view kMsgWriteStateData = u"IUtilities::WriteStateData method failed";
constexpr std::uint32_t kHelpReadStateData = 57;
constexpr std::uint32_t kHelpWriteStateData = 59;

constexpr std::u16string_view kCatalogQuery = u":MMEM:CAT? \"C:\"";
constexpr std::u16string_view kRegister17File = u"REG17.STA";

// The read path writes a blank after the comma, the write path none.
constexpr std::u16string_view kReadSaveAside = u":MMEM:COPY \"C:REG17.STA\", \"C:TMP.STA\"";
constexpr std::u16string_view kReadPutBack = u":MMEM:COPY \"C:TMP.STA\", \"C:REG17.STA\"";
constexpr std::u16string_view kWriteSaveAside = u":MMEM:COPY \"C:REG17.STA\",\"R:TESSR.STA\"";
constexpr std::u16string_view kWritePutBack = u":MMEM:COPY \"R:TESSR.STA\",\"C:REG17.STA\";:MMEM:DEL \"R:TESSR.STA\"";
constexpr std::u16string_view kDeleteRegister17 = u":MMEM:DEL \"C:REG17.STA\"";
constexpr std::u16string_view kDataQuery = u":MMEM:DATA? \"C:REG17.STA\"";
constexpr std::string_view kDataCommand = ":MMEM:DATA \"C:REG17.STA\", ";

// The code of an exception caught inside a member; the member reports it under its own
// message.
using automation::current_exception_code;

// Whether the catalog of drive C: lists register 17's file (an exact substring match
// anywhere in the answer). A failed query is returned; its report is made.
HRESULT register17_exists(CZetaCore& core, bool* exists) {
    Variant catalog;
    HRESULT hr = core.QueryForVariantResult(kCatalogQuery, &catalog);
    if (failed(hr)) return hr;
    Bstr text;
    if (catalog.vt() == automation::VT_BSTR)
        text = catalog.as_bstr();
    else if (failed(automation::to_bstr(catalog, &text)))
        text = Bstr();
    *exists = text.view().find(kRegister17File) != std::u16string_view::npos;
    return S_OK;
}

template <class T>
void copy_storage(const SafeArray& array, std::size_t count, std::vector<std::uint8_t>* out) {
    const auto elements = array.data<T>();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(elements.data());
    const std::size_t available = elements.size() * sizeof(T);
    out->assign(bytes, bytes + std::min(count, available));
}

// The bytes of state data: the first n bytes of the array's storage, n being the
// element count of its first dimension. E_INVALIDARG when the value holds no array, or
// one whose elements have no byte form (strings, values, objects).
HRESULT state_bytes(const Variant& state, std::vector<std::uint8_t>* out) {
    Variant value = state.deref();
    if (value.vt() == (automation::VT_BYREF | automation::VT_VARIANT)) value = value.deref();
    const SafeArray* array = value.is_array() ? value.as_array() : nullptr;
    if (!array || array->is_null()) return E_INVALIDARG;
    const std::size_t n = array->count(1);
    switch (array->element_type()) {
        case automation::VT_I1: copy_storage<std::int8_t>(*array, n, out); break;
        case automation::VT_UI1: copy_storage<std::uint8_t>(*array, n, out); break;
        case automation::VT_I2:
        case automation::VT_BOOL: copy_storage<std::int16_t>(*array, n, out); break;
        case automation::VT_UI2: copy_storage<std::uint16_t>(*array, n, out); break;
        case automation::VT_I4:
        case automation::VT_INT:
        case automation::VT_ERROR: copy_storage<std::int32_t>(*array, n, out); break;
        case automation::VT_UI4:
        case automation::VT_UINT: copy_storage<std::uint32_t>(*array, n, out); break;
        case automation::VT_I8:
        case automation::VT_CY: copy_storage<std::int64_t>(*array, n, out); break;
        case automation::VT_UI8: copy_storage<std::uint64_t>(*array, n, out); break;
        case automation::VT_R4: copy_storage<float>(*array, n, out); break;
        case automation::VT_R8:
        case automation::VT_DATE: copy_storage<double>(*array, n, out); break;
        default: return E_INVALIDARG;
    }
    return S_OK;
}

// The single message that writes the data into register 17's file: the command text,
// a definite-length block header and the data, without a terminator of its own.
SafeArray data_message(const std::vector<std::uint8_t>& payload) {
    std::string head(kDataCommand);
    head += ieee488::block_header(payload.size());
    SafeArray message = SafeArray::vector(automation::VT_UI1, static_cast<std::uint32_t>(head.size() + payload.size()));
    auto bytes = message.data<std::uint8_t>();
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return message;
}

}  // namespace

HRESULT CZetaCore::ReadStateData(Variant* StateData) {
    if (!StateData) return E_POINTER;
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        BeginLongTransfer(kStateReadExtra);

        // Every step runs even after an earlier one failed, so that register 17 is put
        // back whatever happened. A failed "*SAV 17" or data query means there is no
        // state to return: the first of them is the member's result, with its error
        // information. The other steps' failures stay reported by their primitives.
        HRESULT first_failure = S_OK;
        ComPtr<IErrorInfo> first_failure_info;
        auto step = [&](HRESULT hr, bool yields_state) {
            if (!failed(hr)) return;
            if (yields_state && !failed(first_failure)) {
                first_failure = hr;
                first_failure_info = automation::take_error_info();
            }
            // The failure's report put the configured timeout back; the steps still to
            // come move the same amounts of data.
            BeginLongTransfer(kStateReadExtra);
        };

        bool existed = false;
        // A catalog that cannot be read counts as one without register 17's file.
        if (failed(register17_exists(*this, &existed))) {
            existed = false;
            BeginLongTransfer(kStateReadExtra);
        }
        Variant learned;
        step(QueryForVariantResult(u"*LRN?", u"I1", &learned), false);
        if (existed) step(SendWithNoArg(kReadSaveAside), false);
        step(SendWithNoArg(u"*SAV 17"), true);
        Variant data;
        step(QueryForVariantResult(kDataQuery, u"I1", &data), true);
        step(SendWithNoArg(kDeleteRegister17), false);
        if (existed) step(SendWithNoArg(kReadPutBack), false);

        if (failed(first_failure)) {
            EndLongTransfer();
            automation::set_error_info(first_failure_info.get());
            return first_failure;
        }
        *StateData = std::move(data);
        const HRESULT hr = DeviceErrorCheck();
        EndLongTransfer();
        return hr;
    } catch (...) {
        return ReportExceptionEx(kMsgReadStateData, E_FAIL, kHelpReadStateData);
    }
}

HRESULT CZetaCore::WriteStateData(const Variant& StateData) {
    if (HRESULT hr = CheckConnected(); failed(hr)) return hr;
    try {
        // The preset's own failure does not stop the write; its error information must
        // not end up under the write's report either.
        Preset();
        automation::clear_error_info();

        std::vector<std::uint8_t> payload;
        HRESULT hr = state_bytes(StateData, &payload);
        if (failed(hr)) return ReportExceptionEx(kMsgWriteStateData, hr, kHelpWriteStateData);
        SafeArray message = data_message(payload);

        BeginLongTransfer(kLongTransferExtra);
        bool existed = false;
        hr = register17_exists(*this, &existed);
        if (!failed(hr) && existed) hr = SendWithNoArg(kWriteSaveAside);
        if (!failed(hr)) {
            if (io_) {
                hr = io_->WriteBytes(static_cast<std::int32_t>(message.size()), &message);
            } else {
                set_no_io_error();
                hr = E_UNEXPECTED;
            }
        }
        if (!failed(hr)) hr = SendWithNoArg(u"*RCL 17");
        if (!failed(hr)) hr = SendWithNoArg(existed ? kWritePutBack : kDeleteRegister17);
        // The report ends the long transfer.
        if (failed(hr)) return ReportExceptionEx(kMsgWriteStateData, hr, kHelpWriteStateData);

        hr = DeviceErrorCheck();
        EndLongTransfer();
        return hr;
    } catch (...) {
        return ReportExceptionEx(kMsgWriteStateData, current_exception_code(), kHelpWriteStateData);
    }
}

}  // namespace zeta::server
