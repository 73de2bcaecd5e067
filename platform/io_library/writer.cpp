/*
 * Turns values into message text, gathers it under a mutex and hands the finished message to the
 * attached I/O object in one Output call. WriteValue and WriteLast format their value before
 * taking the lock, so a value that cannot be written leaves the collected text untouched.
 * WriteString and WriteLast finish through complete, which takes the text out and releases the
 * lock before sending. Exceptions inside the write methods become HRESULTs with error information.
 */
#include "platform/io_library/writer.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/automation/convert.h"
#include "platform/ieee488/block.h"

namespace zeta::io {

using namespace automation;

namespace {

// Widens char by char without decoding, so it suits only ASCII input such as digits and block
// headers.
std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// NaN and the infinities are handled before the number formatters. A VT_R4 arrives widened to
// double and is narrowed again, so 0.1f comes out as 0.1 and not with the digits the widening
// adds.
std::u16string real_text(double v, bool single) {
    if (std::isnan(v)) return u"NAN";
    if (std::isinf(v)) return v > 0 ? u"INF" : u"NINF";
    return single ? format_r4(static_cast<float>(v)) : format_r8(v);
}

std::u16string array_text(const SafeArray& a) {
    if (a.element_type() == VT_UI1) {
        // Bytes travel as one definite-length block; each byte is one character of the
        // message (see response.h on text and bytes).
        const auto bytes = a.data<std::uint8_t>();
        std::u16string out = ascii(ieee488::block_header(bytes.size()));
        out.reserve(out.size() + bytes.size());
        for (std::uint8_t b : bytes) out += static_cast<char16_t>(b);
        return out;
    }
    if (a.dims() != 1) throw HResultError(DISP_E_TYPEMISMATCH, "Only one-dimensional arrays can be written");
    std::u16string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Variant element = a.at(i);
        // An array element would otherwise recurse through format_value and be flattened into the
        // outer list.
        if (element.is_array()) throw HResultError(DISP_E_TYPEMISMATCH, "Arrays inside arrays cannot be written");
        if (i) out += u',';
        out += format_value(element);
    }
    return out;
}

bool appends_nothing(const Variant& v) { return v.is_empty() || v.is_null() || v.is_missing(); }

}  // namespace

std::u16string format_value(const Variant& value) {
    const Variant v = value.is_byref() ? value.deref() : value;
    if (v.is_array()) {
        // A variant may be of array type yet hold no array; it gives empty text.
        if (!v.as_array()) return {};
        return array_text(*v.as_array());
    }
    switch (v.vt()) {
        case VT_EMPTY:
        case VT_NULL:
            return {};
        case VT_ERROR:
            // A missing argument travels as VT_ERROR; any other error code falls through to the
            // type mismatch.
            if (v.is_missing()) return {};
            break;
        case VT_I1: return ascii(std::to_string(v.as_i1()));
        case VT_I2: return ascii(std::to_string(v.as_i2()));
        case VT_I4:
        case VT_INT: return ascii(std::to_string(v.as_i4()));
        case VT_I8: return ascii(std::to_string(v.as_i8()));
        case VT_UI1: return ascii(std::to_string(v.as_ui1()));
        case VT_UI2: return ascii(std::to_string(v.as_ui2()));
        case VT_UI4:
        case VT_UINT: return ascii(std::to_string(v.as_ui4()));
        case VT_UI8: return ascii(std::to_string(v.as_ui8()));
        case VT_BOOL: return v.as_bool() != VARIANT_FALSE ? u"1" : u"0";
        case VT_R4: return real_text(v.as_r4(), true);
        case VT_R8: return real_text(v.as_r8(), false);
        case VT_CY: return format_cy(v.as_cy());
        case VT_BSTR: return v.as_bstr().str();
        default:
            break;
    }
    throw HResultError(DISP_E_TYPEMISMATCH, "A value of type " + vartype_name(v.vt()) + " cannot be written");
}

HRESULT Writer::WriteString(const Bstr& text, VARIANT_BOOL end) {
    try {
        std::unique_lock lock(mutex_);
        message_ += text.view();
        if (end == VARIANT_FALSE) return S_OK;
        return complete(lock);
    } catch (...) {
        return errors_.from_exception(IWrite::iid, 0);
    }
}

HRESULT Writer::WriteValue(std::int32_t flag, const Variant& value) {
    if (flag < 0 || flag > 2)
        return errors_.fail(E_INVALIDARG, IWrite::iid,
                            u"Unknown WriteValue flag " + ascii(std::to_string(flag)) + u" (0, 1 or 2)", 0);
    try {
        const Variant v = value.is_byref() ? value.deref() : value;
        // Returns before the separator is added, so an omitted value leaves no stray blank or
        // comma.
        if (appends_nothing(v)) return S_OK;
        const std::u16string text = format_value(v);
        std::lock_guard lock(mutex_);
        if (flag == 1) message_ += u' ';
        if (flag == 2) message_ += u',';
        message_ += text;
        return S_OK;
    } catch (...) {
        return errors_.from_exception(IWrite::iid, 0);
    }
}

// Sends even when the value adds no text, which lets a caller finish a message built by earlier
// calls.
HRESULT Writer::WriteLast(const Variant& value) {
    try {
        const std::u16string text = format_value(value);
        std::unique_lock lock(mutex_);
        message_ += text;
        return complete(lock);
    } catch (...) {
        return errors_.from_exception(IWrite::iid, 0);
    }
}

// Must be called with the lock held. It returns unlocked after sending, but still locked when no
// I/O object is attached; the caller's unique_lock handles both.
HRESULT Writer::complete(std::unique_lock<std::mutex>& lock) {
    if (!io_)
        return errors_.io_failed(IWrite::iid, u"The message builder is not attached to an I/O object", 0);
    // A reference of its own keeps the I/O object alive if another thread calls Attach during
    // Output.
    ComPtr<IIO> io = io_;
    Variant message{Bstr(std::move(message_))};
    // A moved-from string has an unspecified value, so it is cleared explicitly. Text added by
    // other threads during Output then belongs to the next message.
    message_.clear();
    // Output may take as long as the instrument does; the builder is not held meanwhile.
    lock.unlock();
    const HRESULT hr = io->Output(message);
    return failed(hr) ? errors_.forward(hr, IWrite::iid, 0) : S_OK;
}

HRESULT Writer::Clear() {
    std::lock_guard lock(mutex_);
    message_.clear();
    return S_OK;
}

HRESULT Writer::get_Message(Bstr* value) {
    if (!value) return errors_.fail(E_POINTER, IWrite::iid, u"Null result argument", 0);
    try {
        std::lock_guard lock(mutex_);
        *value = Bstr(message_);
        return S_OK;
    } catch (...) {
        return errors_.from_exception(IWrite::iid, 0);
    }
}

HRESULT Writer::get_Length(std::int32_t* value) {
    if (!value) return errors_.fail(E_POINTER, IWrite::iid, u"Null result argument", 0);
    std::lock_guard lock(mutex_);
    *value = static_cast<std::int32_t>(std::min<std::size_t>(message_.size(), 0x7FFFFFFF));
    return S_OK;
}

HRESULT Writer::get_IO(IIO** value) {
    if (!value) return errors_.fail(E_POINTER, IWrite::iid, u"Null result argument", 0);
    std::lock_guard lock(mutex_);
    return io_.copy_to(value);
}

HRESULT Writer::Attach(IIO* io) {
    // Takes the new reference before locking; after the swap this variable holds the old object.
    ComPtr<IIO> previous(io);
    {
        std::lock_guard lock(mutex_);
        std::swap(io_, previous);
    }
    // The previous object is released outside the lock: its last release may close it.
    return S_OK;
}

ComPtr<IWrite> make_writer(IIO* io) {
    auto w = make_object<Writer>();
    w->Attach(io);
    return w;
}

HRESULT create_writer(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<Writer>(outer, riid, out);
}

}  // namespace zeta::io
