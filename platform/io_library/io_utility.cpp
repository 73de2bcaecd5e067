/*
 * Turns automation values into bytes for an I/O object's WriteBytes, and turns the response from
 * its Read back into text, numbers or arrays. When reading, one row of a format table decides
 * whether the response's value is handed on, its fields are parsed as reals, or its block is
 * decoded into typed elements. No call leaves state behind in the utility object: registrations
 * live in the process-wide log sink, and failures go through a shared error reporter. Exceptions
 * raised during the work are turned into HRESULTs before they reach the caller.
 */
#include "platform/io_library/io_utility.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/ieee488/block.h"
#include "platform/io_library/log_sink.h"
#include "platform/io_library/response.h"
#include "platform/io_library/response_fields.h"
#include "platform/io_library/writer.h"

namespace zeta::io {

using namespace automation;

namespace {

enum class FormatKind { text, ascii, block };

// One row per format name. The size is the number of bytes per block element and is handed to the
// block decoder; it is 0 for the two formats that never get there. Byte order has no effect on
// "I1", whose elements are single bytes.
struct Format {
    std::string_view name;
    FormatKind kind;
    VARTYPE vt;
    std::size_t size;
    ieee488::ByteOrder order;
};

using ieee488::ByteOrder;

// Names must be in upper case, because find_format raises the request to upper case and then
// compares exactly.
constexpr Format kFormats[] = {
    {"K", FormatKind::text, VT_BSTR, 0, ByteOrder::big},
    {"A", FormatKind::ascii, VT_R8, 0, ByteOrder::big},
    {"I1", FormatKind::block, VT_UI1, 1, ByteOrder::big},
    {"I2BE", FormatKind::block, VT_I2, 2, ByteOrder::big},
    {"I2LE", FormatKind::block, VT_I2, 2, ByteOrder::little},
    {"I4BE", FormatKind::block, VT_I4, 4, ByteOrder::big},
    {"I4LE", FormatKind::block, VT_I4, 4, ByteOrder::little},
    {"I8BE", FormatKind::block, VT_I8, 8, ByteOrder::big},
    {"I8LE", FormatKind::block, VT_I8, 8, ByteOrder::little},
    {"R4BE", FormatKind::block, VT_R4, 4, ByteOrder::big},
    {"R4LE", FormatKind::block, VT_R4, 4, ByteOrder::little},
    {"R8BE", FormatKind::block, VT_R8, 8, ByteOrder::big},
    {"R8LE", FormatKind::block, VT_R8, 8, ByteOrder::little},
};

const Format* find_format(std::u16string_view text) {
    std::string upper;
    for (char16_t c : text) {
        // Rejecting non-ASCII characters first keeps the narrowing to char lossless and the
        // argument of toupper in its valid range.
        if (c > 0x7F) return nullptr;
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper.empty()) upper = "K";
    for (const Format& f : kFormats)
        if (f.name == upper) return &f;
    return nullptr;
}

// The list is built from the table, so a new row shows up in the error message by itself.
std::u16string known_formats() {
    std::u16string s;
    for (const Format& f : kFormats) {
        if (!s.empty()) s += u", ";
        s.append(f.name.begin(), f.name.end());
    }
    return s;
}

template <class T>
SafeArray array_of(VARTYPE vt, std::span<const std::uint8_t> payload, ByteOrder order) {
    // Converted once into the storage the array takes over: no copy between, nothing cleared first.
    std::vector<T> values;
    ieee488::append_elements<T>(payload, order, values);
    return SafeArray::adopt<T>(vt, std::move(values));
}

SafeArray block_array(const Format& f, std::span<const std::uint8_t> payload) {
    switch (f.vt) {
        case VT_I2: return array_of<std::int16_t>(VT_I2, payload, f.order);
        case VT_I4: return array_of<std::int32_t>(VT_I4, payload, f.order);
        case VT_I8: return array_of<std::int64_t>(VT_I8, payload, f.order);
        case VT_R4: return array_of<float>(VT_R4, payload, f.order);
        case VT_R8: return array_of<double>(VT_R8, payload, f.order);
        // Reached for VT_UI1, when EnterData could not take over the response's buffer and the
        // payload has to be copied.
        default: return SafeArray::bytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }
}

std::u16string hex4(char16_t c) {
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string s = u"U+";
    // Takes four bits at a time from the top: 0x20AC gives 2, 0, A, C and so "U+20AC".
    for (int shift = 12; shift >= 0; shift -= 4) s += kHex[(c >> shift) & 0xF];
    return s;
}

std::u16string number16(std::size_t n) {
    const std::string s = std::to_string(n);
    // Decimal digits are ASCII, so widening them one by one gives correct UTF-16.
    return std::u16string(s.begin(), s.end());
}


}  // namespace

HRESULT NvlUtilsObject::OutputData(IIO* io, const Variant& data) {
    const Guid& iid = IIOUtility::iid;
    if (!io) return errors_.fail(E_POINTER, iid, u"No I/O object to write to", help::kOutput);
    try {
        // A by-reference argument is resolved first, so the type tests below see the value itself.
        const Variant v = data.is_byref() ? data.deref() : data;
        std::vector<std::uint8_t> bytes;
        if (v.vt() == VT_BSTR) {
            std::size_t bad = 0;
            // On failure bad is the zero-based index of the offending character; the message uses
            // it both to look the character up and as its position.
            if (!bstr_to_latin1(v.as_bstr().view(), &bytes, &bad))
                return errors_.fail(E_INVALIDARG, iid,
                                    u"The message holds a character that cannot be sent as one byte (" +
                                        hex4(v.as_bstr().view()[bad]) + u" at position " + number16(bad) + u")",
                                    help::kOutput);
        } else if (v.is_array()) {
            // A null array pointer matches none of the branches below, so bytes stays empty and a
            // write of zero bytes follows.
            const SafeArray* a = v.as_array();
            const VARTYPE element = a ? a->element_type() : VARTYPE{VT_EMPTY};
            if (a && element == VT_UI1) {
                const auto b = a->data<std::uint8_t>();
                bytes.assign(b.begin(), b.end());
            } else if (a && element == VT_I1) {
                // Signed bytes keep their bit pattern: -1 is sent as 0xFF.
                for (std::int8_t c : a->data<std::int8_t>()) bytes.push_back(static_cast<std::uint8_t>(c));
            } else if (a) {
                // Arrays of wider elements are refused, since sending them would mean choosing a
                // byte order the caller never gave.
                return errors_.fail(DISP_E_TYPEMISMATCH, iid, u"OutputData sends a string or an array of bytes",
                                    help::kOutput);
            }
        } else if (v.is_empty() || v.is_null() || v.is_missing() || v.vt() == VT_DISPATCH || v.vt() == VT_UNKNOWN ||
                   v.vt() == VT_ERROR || v.vt() == VT_DATE) {
            return errors_.fail(DISP_E_TYPEMISMATCH, iid, u"OutputData sends a string or an array of bytes",
                                help::kOutput);
        } else {
            // Numbers go out in the text the message builder gives them.
            const std::u16string text = format_value(v);
            // Each character is cut to one byte, which is lossless only while format_value yields
            // characters below U+0100.
            bytes.assign(text.begin(), text.end());
        }
        // WriteBytes takes its count as a signed 32-bit number, so this limit must be checked
        // before the cast below.
        if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return errors_.fail(E_INVALIDARG, iid, u"The message is too long for one write", help::kOutput);

        // Logged before the write, so the log shows the message even when the write fails; the
        // error line then follows it.
        log_io(io, NvlIO_Logging_Output, traffic_line("write", bytes));
        SafeArray buffer = SafeArray::from<std::uint8_t>(VT_UI1, std::span<const std::uint8_t>(bytes));
        const HRESULT hr = io->WriteBytes(static_cast<std::int32_t>(bytes.size()), &buffer);
        if (failed(hr)) {
            log_io(io, NvlIO_Logging_Error, "write failed: " + hresult_hex(hr));
            return errors_.forward(hr, iid, help::kOutput);
        }
        return S_OK;
    } catch (...) {
        return errors_.from_exception(iid, help::kOutput);
    }
}

HRESULT NvlUtilsObject::EnterData(IIO* io, Variant* result, const Bstr& format) {
    const Guid& iid = IIOUtility::iid;
    if (!result) return errors_.fail(E_POINTER, iid, u"Null result argument", help::kEnter);
    if (!io) return errors_.fail(E_POINTER, iid, u"No I/O object to read from", help::kEnter);
    try {
        const Format* f = find_format(format.view());
        // The format is settled before Read, so a misspelled one does not use up a response.
        if (!f)
            return errors_.fail(E_INVALIDARG, iid,
                                u"Unknown Enter format \"" + format.str() + u"\" (known formats: " + known_formats() +
                                    u")",
                                help::kEnter);
        ComPtr<IResponse> response;
        HRESULT hr = io->Read(response.put());
        if (failed(hr)) {
            log_io(io, NvlIO_Logging_Error, "read failed: " + hresult_hex(hr));
            return errors_.forward(hr, iid, help::kEnter);
        }
        // A Read that reports success without a response is treated as a failure, because the code
        // below dereferences it.
        if (!response) return errors_.io_failed(iid, u"The I/O object returned no response", help::kEnter);

        if (f->kind == FormatKind::text) {
            Variant value;
            // The value is fetched into a local first, so a failing get_Value leaves the caller's
            // result unchanged.
            hr = response->get_Value(&value);
            if (failed(hr)) return errors_.forward(hr, iid, help::kEnter);
            *result = std::move(value);
            return S_OK;
        }

        ResponseBytes bytes;
        hr = response_bytes(response.get(), &bytes, errors_, iid, help::kEnter);
        // response_bytes was given the error reporter, so its code is returned without being
        // forwarded again.
        if (failed(hr)) return hr;

        if (f->kind == FormatKind::ascii) {
            FieldParser parser(bytes);
            parser.set_kind(kItemKindReal);
            // The count fixes the array's size before any field is converted: "1,2.5;3" has three
            // fields and fills elements 0 to 2.
            const std::int32_t n = parser.count();
            SafeArray array = SafeArray::vector(VT_R8, static_cast<std::uint32_t>(n));
            auto out = array.data<double>();
            for (std::int32_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = parser.item(i).as_r8();
            *result = Variant(std::move(array));
            return S_OK;
        }

        // The payload in the block is a view into bytes, not a copy, so bytes must stay alive and
        // unchanged while it is used.
        const ieee488::Block block = ieee488::decode_single_block(*bytes, f->size);
        if (!block.ok()) return errors_.io_failed(iid, utf8_to_utf16(ieee488::describe(block)), help::kEnter);
        if (f->vt == VT_UI1) {
            // Once the response is gone the answer's bytes are ours alone: they become
            // the array's storage, the block's payload moved to the front in place, so
            // a block of megabytes is not copied into new memory.
            const std::size_t offset = static_cast<std::size_t>(block.payload.data() - bytes->data());
            const std::size_t length = block.payload.size();
            // Dropping the response releases any hold it has on the buffer, which must happen
            // before the use count is tested.
            response.reset();
            // If someone else still shares the buffer it must not be altered; control then falls
            // through to the copying conversion at the end.
            if (bytes.use_count() == 1) {
                // Made as a mutable vector; only this reference is left.
                auto& own = const_cast<std::vector<std::uint8_t>&>(*bytes);
                // Source and target can overlap, hence memmove. For the answer "#14ABCD" the
                // offset is 3 and the length 4, so "ABCD" moves to the front and the resize drops
                // what is left behind it.
                std::memmove(own.data(), own.data() + offset, length);
                own.resize(length);
                *result = Variant(SafeArray::bytes(std::move(own)));
                return S_OK;
            }
        }
        *result = Variant(block_array(*f, block.payload));
        return S_OK;
    } catch (...) {
        return errors_.from_exception(iid, help::kEnter);
    }
}

HRESULT NvlUtilsObject::RegisterLog(IIO* io, const Bstr& instance_name, std::int32_t* cookie) {
    const Guid& iid = IIOUtility::iid;
    if (!cookie) return errors_.fail(E_POINTER, iid, u"Null cookie argument", 0);
    if (!io) return errors_.fail(E_POINTER, iid, u"No I/O object to log for", 0);
    try {
        ComPtr<IUnknown> identity;
        // COM gives one IUnknown pointer per object whichever interface is asked, so the sink is
        // handed the object's identity and not just this interface pointer.
        if (failed(io->QueryInterface(IUnknown::iid, identity.put_void())) || !identity)
            return errors_.io_failed(iid, u"The I/O object has no identity", 0);
        std::string name = instance_name.utf8();
        // An unnamed object is logged as "IO", so its log lines still carry a source name.
        if (name.empty()) name = "IO";
        LogSink& sink = LogSink::instance();
        *cookie = sink.register_source(identity.get(), name);
        sink.write(name, NvlIO_Logging_Info, "logging on");
        return S_OK;
    } catch (...) {
        return errors_.from_exception(iid, 0);
    }
}

HRESULT NvlUtilsObject::UnregisterLog(std::int32_t cookie) {
    try {
        // The cookie alone identifies the registration, so the I/O object is not needed here; an
        // unknown cookie is reported as E_INVALIDARG.
        if (!LogSink::instance().unregister_source(cookie))
            return errors_.fail(E_INVALIDARG, IIOUtility::iid,
                                u"No log registration has cookie " + utf8_to_utf16(std::to_string(cookie)), 0);
        return S_OK;
    } catch (...) {
        return errors_.from_exception(IIOUtility::iid, 0);
    }
}

ComPtr<IIOUtility> make_io_utility() { return make_object<NvlUtilsObject>(); }

// The creation function that the class entry in the header points to; make_io_utility builds the
// same class directly, without a class identifier or interface request.
HRESULT create_io_utility(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<NvlUtilsObject>(outer, riid, out);
}

}  // namespace zeta::io
