// NvlUtilsObject (class {AFF8D8E2-CE0D-11D3-98BB-00108301CB39}, IIOUtility): the
// formatting and logging service that I/O objects hand their Output, Enter and
// logging to. It works on any IIO, calling back into its WriteBytes and Read.
//
// OutputData(io, data) turns data into bytes and writes them with one WriteBytes:
//   a string: one byte per character (Latin-1; a character above U+00FF fails with
//   E_INVALIDARG); an array of bytes (VT_UI1 or VT_I1, any shape, storage order): its
//   bytes; a number or Boolean: its text as the message builder writes it. No
//   terminator is added: WriteBytes adds the I/O object's write terminator. Anything
//   else fails with DISP_E_TYPEMISMATCH.
//
// EnterData(io, result, format) reads one response with Read and converts it. Formats
// (letters in any case; an empty format is "K"):
//   "K"                    VT_BSTR, the response's Value (text as received)
//   "A"                    VT_ARRAY|VT_R8 of the comma- (or ";"-) separated numbers
//   "I1"                   VT_ARRAY|VT_UI1, the payload of one IEEE 488.2 block
//   "I2BE" "I2LE"          VT_ARRAY|VT_I2 from one block of 16-bit integers
//   "I4BE" "I4LE"          VT_ARRAY|VT_I4 from one block of 32-bit integers
//   "I8BE" "I8LE"          VT_ARRAY|VT_I8 from one block of 64-bit integers
//   "R4BE" "R4LE"          VT_ARRAY|VT_R4 from one block of 32-bit IEEE reals
//   "R8BE" "R8LE"          VT_ARRAY|VT_R8 from one block of 64-bit IEEE reals
// Arrays have lower bound 0 and one element per value. A block format needs exactly
// one block, followed by nothing but a line terminator; a bad block fails with
// NVLIO_E_FAILED and the decoder's reason. An unknown format fails with E_INVALIDARG
// before anything is read. A failing Read is passed on with its error information.
//
// RegisterLog / UnregisterLog register an I/O object with the process's log sink
// (log_sink.h); while registered, OutputData logs every message it writes under the
// instance name, and the I/O object's Read logs what it reads (so that an answer read
// without EnterData, such as the identification's, is logged too).
#pragma once

#include <cstdint>
#include <string_view>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/object.h"

namespace zeta::io {

using automation::DispatchImpl;
using automation::Object;

inline constexpr automation::CLSID CLSID_NvlUtilsObject = Guid::literal("{AFF8D8E2-CE0D-11D3-98BB-00108301CB39}");
inline constexpr std::u16string_view kNvlUtilsObjectProgId = u"NvlIOUtils.NvlUtilsObject.1";

class NvlUtilsObject final
    : public Object<NvlUtilsObject, DispatchImpl<IIOUtility>, SupportsErrorInfo<IIOUtility>> {
public:
    NvlUtilsObject() = default;

    HRESULT OutputData(IIO* io, const Variant& data) override;
    HRESULT EnterData(IIO* io, Variant* result, const Bstr& format) override;
    HRESULT RegisterLog(IIO* io, const Bstr& instance_name, std::int32_t* cookie) override;
    HRESULT UnregisterLog(std::int32_t cookie) override;

private:
    const IOErrorReporter errors_{std::u16string(kNvlUtilsObjectProgId)};
};

/// A new utility object.
ComPtr<IIOUtility> make_io_utility();

HRESULT create_io_utility(IUnknown* outer, const Guid& riid, void** out) noexcept;
inline constexpr automation::ClassEntry kNvlUtilsObjectClass{
    CLSID_NvlUtilsObject,  create_io_utility, "NvlIOUtils.NvlUtilsObject.1", "NvlIOUtils.NvlUtilsObject",
    "NvlIOUtils NvlUtilsObject", automation::ThreadingModel::Both};

}  // namespace zeta::io
