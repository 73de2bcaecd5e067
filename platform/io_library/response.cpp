/*
 * Holds the bytes of one instrument response and gives them out as Latin-1 text, as a shared
 * buffer or through a new field parser. The buffer is not changed in place: SetData swaps in
 * another one under the mutex, and readers take a reference through bytes() and work on it without
 * the lock. response_bytes gets the same kind of buffer from any IResponse, directly when the
 * object offers IResponseBytes and by way of its text otherwise. Exceptions are turned into
 * HRESULTs with error information before they reach a COM caller.
 */
#include "platform/io_library/response.h"

#include <new>

#include "platform/automation/convert.h"
#include "platform/io_library/response_fields.h"

namespace zeta::io {

using namespace automation;

namespace {

// One shared buffer for empty responses, so data_ can be dereferenced without a null check and no
// allocation is needed per empty response.
const ResponseBytes& empty_bytes() {
    static const ResponseBytes empty = std::make_shared<std::vector<std::uint8_t>>();
    return empty;
}

std::u16string hex4(char16_t c) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string s = u"U+";
    // Takes four bits at a time from the top: 0x20AC gives 2, 0, A, C and so "U+20AC".
    for (int shift = 12; shift >= 0; shift -= 4) s += kHex[(c >> shift) & 0xF];
    return s;
}

}  // namespace

Bstr latin1_to_bstr(std::span<const std::uint8_t> bytes) {
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) text[i] = static_cast<char16_t>(bytes[i]);
    return Bstr(std::move(text));
}

bool bstr_to_latin1(std::u16string_view text, std::vector<std::uint8_t>* out, std::size_t* bad_index) {
    // Filled locally and moved to out at the end, so a bad character halfway leaves the caller's
    // vector as it was.
    std::vector<std::uint8_t> bytes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] > 0xFF) {
            if (bad_index) *bad_index = i;
            return false;
        }
        bytes[i] = static_cast<std::uint8_t>(text[i]);
    }
    *out = std::move(bytes);
    return true;
}

HRESULT response_bytes(IResponse* response, ResponseBytes* out, const IOErrorReporter& errors, const Guid& iid,
                       std::uint32_t help_context) noexcept {
    if (!out) return errors.fail(E_POINTER, iid, u"No place for the response bytes", help_context);
    if (!response) return errors.fail(E_POINTER, iid, u"No response object", help_context);
    try {
        ComPtr<IResponseBytes> own;
        // Asking for the internal interface tells our own responses from others. The buffer is
        // then shared, not copied, and bytes above 0x7F need no conversion.
        if (succeeded(response->QueryInterface(IResponseBytes::iid, own.put_void())) && own) {
            *out = own->bytes();
            return S_OK;
        }
        // Somebody else's response: its text is all there is.
        Variant value;
        const HRESULT hr = response->get_Value(&value);
        if (failed(hr)) return errors.forward(hr, iid, help_context);
        Bstr text;
        if (failed(to_bstr(value, &text)))
            return errors.io_failed(iid, u"The response value is not text", help_context);
        std::vector<std::uint8_t> bytes;
        std::size_t bad = 0;
        // For the text "5€" this reports U+20AC at position 1; positions count from 0 in UTF-16
        // units.
        if (!bstr_to_latin1(text.view(), &bytes, &bad))
            return errors.io_failed(iid,
                                 u"The response text holds a character that is not a byte (" + hex4(text.view()[bad]) +
                                     u" at position " + utf8_to_utf16(std::to_string(bad)) + u")",
                                 help_context);
        *out = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
        return S_OK;
    } catch (...) {
        return errors.from_exception(iid, help_context);
    }
}

namespace {
const IOErrorReporter& response_errors() {
    static const IOErrorReporter errors{std::u16string(kResponseProgId)};
    return errors;
}
}  // namespace

Response::Response() : data_(empty_bytes()) {}

Response::Response(std::span<const std::uint8_t> data)
    : data_(std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end())) {}

Response::Response(std::vector<std::uint8_t>&& data)
    : data_(std::make_shared<std::vector<std::uint8_t>>(std::move(data))) {}

HRESULT Response::get_Value(Variant* value) {
    if (!value) return response_errors().fail(E_POINTER, IResponse::iid, u"Null Value argument", 0);
    try {
        // Takes a reference to the current buffer, so the conversion runs without the mutex and a
        // SetData on another thread cannot pull the bytes away.
        ResponseBytes data = bytes();
        *value = Variant(latin1_to_bstr(*data));
        return S_OK;
    } catch (...) {
        return response_errors().from_exception(IResponse::iid, 0);
    }
}

HRESULT Response::get_Fields(IResponseFields** value) {
    if (!value) return response_errors().fail(E_POINTER, IResponse::iid, u"Null Fields argument", 0);
    *value = nullptr;
    try {
        // The parser shares the buffer of this moment. A later SetData gives the response another
        // buffer and leaves existing parsers on the old data.
        auto fields = make_object<ResponseFields>(bytes());
        *value = fields.detach();
        return S_OK;
    } catch (...) {
        return response_errors().from_exception(IResponse::iid, 0);
    }
}

HRESULT Response::SetData(const std::uint8_t* data, std::int32_t length) {
    if (length < 0) return response_errors().fail(E_INVALIDARG, IResponse::iid, u"Negative Length is invalid.", 0);
    // Null data with length 0 is accepted and empties the response.
    if (!data && length > 0) return response_errors().fail(E_POINTER, IResponse::iid, u"Null data", 0);
    try {
        // The copy is made before the lock is taken: if the allocation throws, the old bytes stay,
        // and other threads do not wait for a long copy.
        ResponseBytes copy = length == 0 ? empty_bytes()
                                         : std::make_shared<std::vector<std::uint8_t>>(data, data + length);
        std::lock_guard lock(mutex_);
        data_ = std::move(copy);
        return S_OK;
    } catch (...) {
        return response_errors().from_exception(IResponse::iid, 0);
    }
}

// Returns a counted reference, not a view, so the bytes outlive a following SetData for as long as
// the caller holds them.
ResponseBytes Response::bytes() {
    std::lock_guard lock(mutex_);
    return data_;
}

ComPtr<IResponse> make_response(std::span<const std::uint8_t> data) { return make_object<Response>(data); }
ComPtr<IResponse> make_response(std::vector<std::uint8_t>&& data) { return make_object<Response>(std::move(data)); }

HRESULT create_response(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<Response>(outer, riid, out);
}

}  // namespace zeta::io
