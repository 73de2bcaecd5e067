// A tiny in-process I/O object for the I/O library's tests: Read hands out canned
// responses in order, WriteBytes and Output record what they were given. Members the
// tests do not need answer E_NOTIMPL.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/response.h"

namespace zeta::io::testing {

using namespace zeta::automation;

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// Description of the pending error information ("" when none); takes it.
inline std::string pending_description() {
    return read_error_fields(take_error_info().get()).description.utf8();
}

class FakeIO : public Object<FakeIO, DispatchImpl<IIO>> {
public:
    // What the object is told to do.
    std::deque<Bytes> responses;           ///< Read hands these out, front first
    HRESULT read_result = S_OK;            ///< a failure makes Read fail with this code ...
    std::u16string read_error = u"Timeout occurred";  ///< ... and this description
    HRESULT write_result = S_OK;           ///< a failure makes WriteBytes and Output fail
    bool output_through_utility = false;   ///< Output goes through NvlUtilsObject OutputData

    // What the object saw.
    std::vector<Bytes> written;            ///< WriteBytes payloads
    std::vector<std::u16string> outputs;   ///< Output messages (when not through the utility)
    int reads = 0;

    HRESULT Read(IResponse** response) override {
        ++reads;
        if (failed(read_result)) return errors_.fail(read_result, IIO::iid, read_error, 52);
        if (responses.empty()) return errors_.fail(NVLIO_E_TIMEOUT, IIO::iid, u"Timeout occurred", 52);
        *response = make_response(responses.front()).detach();
        responses.pop_front();
        return S_OK;
    }
    HRESULT WriteBytes(std::int32_t count, SafeArray* buffer) override {
        if (failed(write_result)) return errors_.fail(write_result, IIO::iid, u"Write failed in the fake", 59);
        if (count < 0) return errors_.io_failed(IIO::iid, kMsgNegativeLength, 1);
        const auto data = buffer->data<std::uint8_t>();
        EXPECT_LE(static_cast<std::size_t>(count), data.size());
        written.emplace_back(data.begin(), data.begin() + count);
        return S_OK;
    }
    HRESULT Output(const Variant& data) override {
        if (output_through_utility) return utility_->OutputData(this, data);
        if (failed(write_result)) return errors_.fail(write_result, IIO::iid, u"Output failed in the fake", 50);
        outputs.push_back(data.as_bstr().str());
        return S_OK;
    }
    HRESULT Enter(Variant* result, const Bstr& format) override { return utility_->EnterData(this, result, format); }

    // Unused by the tests.
    HRESULT get_ComponentManufacturer(Bstr*) override { return E_NOTIMPL; }
    HRESULT get_ComponentDescription(Bstr*) override { return E_NOTIMPL; }
    HRESULT get_ComponentVersion(Bstr*) override { return E_NOTIMPL; }
    HRESULT get_ComponentProgID(Bstr*) override { return E_NOTIMPL; }
    HRESULT put_LogInterface(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT get_LogInterface(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT get_InstanceName(Bstr*) override { return E_NOTIMPL; }
    HRESULT put_InstanceName(const Bstr&) override { return E_NOTIMPL; }
    HRESULT CheckAddress(const Bstr&, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT Clear() override { return E_NOTIMPL; }
    HRESULT Connect(const Variant&) override { return E_NOTIMPL; }
    HRESULT get_Address(Bstr*) override { return E_NOTIMPL; }
    HRESULT Unused105() override { return E_NOTIMPL; }
    HRESULT Unused106() override { return E_NOTIMPL; }
    HRESULT Find(const Bstr&, std::int32_t*, SafeArray*) override { return E_NOTIMPL; }
    HRESULT get_Initializer(IInitialize**) override { return E_NOTIMPL; }
    HRESULT get_InterfaceType(Bstr*) override { return E_NOTIMPL; }
    HRESULT get_BufferSize(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT put_BufferSize(std::int32_t) override { return E_NOTIMPL; }
    HRESULT ReadBytes(std::int32_t*, SafeArray*) override { return E_NOTIMPL; }
    HRESULT get_ReadTerminator(std::int16_t*) override { return E_NOTIMPL; }
    HRESULT put_ReadTerminator(std::int16_t) override { return E_NOTIMPL; }
    HRESULT Query(const Variant&, Variant*) override { return E_NOTIMPL; }
    HRESULT get_Timeout(std::int32_t*) override { return E_NOTIMPL; }
    HRESULT put_Timeout(std::int32_t) override { return E_NOTIMPL; }
    HRESULT get_Writer(IWrite**) override { return E_NOTIMPL; }
    HRESULT get_WriteTerminator(std::int16_t*) override { return E_NOTIMPL; }
    HRESULT put_WriteTerminator(std::int16_t) override { return E_NOTIMPL; }

private:
    ComPtr<IIOUtility> utility_ = make_io_utility();
    const IOErrorReporter errors_{u"Zeta.FakeIO"};
};

}  // namespace zeta::io::testing
