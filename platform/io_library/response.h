// The response object (class {AFF8D8DF-CE0D-11D3-98BB-00108301CB39}): one instrument
// response as the bytes that arrived, with its text and a parser over it.
//
// Text and bytes: a response's bytes are taken as Latin-1, one character per byte
// (0x00-0xFF become U+0000-U+00FF). SCPI answers are ASCII, for which this is the
// identity; binary block data survives the trip into Value and back unchanged, and no
// byte sequence is malformed. The way back (OutputData, the message builder's text)
// is the inverse: characters up to U+00FF are one byte each, anything above cannot be
// sent and fails with E_INVALIDARG.
//
// An I/O object makes a response with make_response(bytes) (or by class and SetData)
// and hands it out from IIO Read. The object may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/object.h"

namespace zeta::io {

using automation::DispatchImpl;
using automation::Object;

/// The bytes of a response, shared read-only by the response and the parsers made
/// from it. They are always made as a mutable vector, so that the last holder may
/// take them over.
using ResponseBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// Latin-1 text of bytes (one character per byte).
Bstr latin1_to_bstr(std::span<const std::uint8_t> bytes);
/// Bytes of a text, one per character; false (out unchanged) when a character is
/// above U+00FF, with *bad_index set to its position when given.
bool bstr_to_latin1(std::u16string_view text, std::vector<std::uint8_t>* out, std::size_t* bad_index = nullptr);

/// What our own responses answer besides IResponse: their bytes without a detour
/// through text. Internal to the I/O library (not in any type library).
struct IResponseBytes : IUnknown {
    ZETA_INTERFACE("{5C1E9A40-7B2D-4E8F-A3C6-1D9E0F2B7A51}", IUnknown);
    /// The bytes as they arrived (never null).
    virtual ResponseBytes bytes() = 0;

protected:
    ~IResponseBytes() = default;
};

/// The bytes of any response: our own directly, another implementation's through its
/// Value text taken as Latin-1. Fails (with error information) when that text holds a
/// character above U+00FF or Value fails.
HRESULT response_bytes(IResponse* response, ResponseBytes* out, const IOErrorReporter& errors,
                       const Guid& iid, std::uint32_t help_context) noexcept;

inline constexpr automation::CLSID CLSID_Response = Guid::literal("{AFF8D8DF-CE0D-11D3-98BB-00108301CB39}");
inline constexpr std::u16string_view kResponseProgId = u"NvlIOUtils.Response.1";

class Response final
    : public Object<Response, DispatchImpl<IResponse>, IResponseBytes, SupportsErrorInfo<IResponse>> {
public:
    Response();
    explicit Response(std::span<const std::uint8_t> data);
    /// Takes data over without copying it.
    explicit Response(std::vector<std::uint8_t>&& data);

    // IResponse
    /// VT_BSTR: the whole response as Latin-1 text, terminator included; "" when empty.
    HRESULT get_Value(Variant* value) override;
    /// A new parser (ResponseFields) over the bytes as they are now.
    HRESULT get_Fields(IResponseFields** value) override;
    /// Replaces the bytes with a copy of length bytes at data. A negative length is
    /// E_INVALIDARG; a null data with a positive length E_POINTER.
    HRESULT SetData(const std::uint8_t* data, std::int32_t length) override;

    // IResponseBytes
    ResponseBytes bytes() override;

private:
    mutable std::mutex mutex_;
    ResponseBytes data_;
};

/// A new response holding a copy of data.
ComPtr<IResponse> make_response(std::span<const std::uint8_t> data);
/// A new response that takes data over (a large answer is not copied).
ComPtr<IResponse> make_response(std::vector<std::uint8_t>&& data);
inline ComPtr<IResponse> make_response(std::string_view text) {
    return make_response(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// Class factory creator (aggregation allowed) and the class entry for a module or
/// the local class table.
HRESULT create_response(IUnknown* outer, const Guid& riid, void** out) noexcept;
inline constexpr automation::ClassEntry kResponseClass{CLSID_Response,          create_response,
                                                       "NvlIOUtils.Response.1", "NvlIOUtils.Response",
                                                       "NvlIOUtils Response",   automation::ThreadingModel::Both};

}  // namespace zeta::io
