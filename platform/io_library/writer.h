// The message builder (class {AFF8D8E0-CE0D-11D3-98BB-00108301CB39}, IWrite): collects
// the text of one message and sends it through the attached I/O object's Output when
// the message is completed (WriteString with end true, or WriteLast).
//
//   builder->WriteString(Bstr(u"*SAV"), VARIANT_FALSE);
//   builder->WriteValue(1, Variant(3));
//   builder->WriteLast(Variant(u""));       // one Output: "*SAV 3"
//
// The builder adds no terminator: IIO Output terminates every message it sends. After
// completion the builder is empty and may build the next message; each completion
// sends exactly one message, so a message is never split into several writes. A failed
// Output drops the message too (the I/O object's error information is passed on).
// Completing a message while no I/O object is attached fails with NVLIO_E_FAILED and
// keeps the text, so that it goes out at the next completion after Attach.
//
// WriteValue flags: 0 appends the value alone, 1 one blank and the value (after a
// command header), 2 a comma and the value (the next element of a list). Value texts,
// which SCPI parsers accept as numeric or character data:
//   - integers of every width in plain decimal ("-42"), Booleans as "1" and "0";
//   - VT_R8 with up to 15 significant digits, VT_R4 with up to 7, a period as decimal
//     separator, exponent form "1.5E-07" / "2E+15" outside 1E-05..1E+15 (format_r8);
//     NaN, +infinity and -infinity as the SCPI keywords "NAN", "INF" and "NINF";
//   - currency exactly ("12.5");
//   - strings as they are, without quotes (callers quote SCPI string data themselves);
//   - a one-dimensional array of numbers or strings as its elements joined by ",";
//     an array of bytes (VT_UI1) as one IEEE 488.2 definite-length block;
//   - VT_EMPTY, VT_NULL and a missing argument append nothing (no blank either).
// Dates, objects and other kinds fail with DISP_E_TYPEMISMATCH.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/class_factory.h"
#include "platform/automation/object.h"

namespace zeta::io {

using automation::DispatchImpl;
using automation::Object;

/// The text WriteValue and WriteLast append for a value (see above). Throws
/// automation::HResultError(DISP_E_TYPEMISMATCH) for a kind that has no text.
std::u16string format_value(const Variant& value);

inline constexpr automation::CLSID CLSID_Writer = Guid::literal("{AFF8D8E0-CE0D-11D3-98BB-00108301CB39}");
inline constexpr std::u16string_view kWriterProgId = u"NvlIOUtils.Writer.1";

class Writer final : public Object<Writer, DispatchImpl<IWrite>, SupportsErrorInfo<IWrite>> {
public:
    Writer() = default;

    HRESULT WriteString(const Bstr& text, VARIANT_BOOL end) override;
    HRESULT WriteValue(std::int32_t flag, const Variant& value) override;
    HRESULT WriteLast(const Variant& value) override;
    HRESULT Clear() override;
    HRESULT get_Message(Bstr* value) override;
    HRESULT get_Length(std::int32_t* value) override;
    HRESULT get_IO(IIO** value) override;
    /// Binds the builder (null unbinds it); the builder keeps a reference.
    HRESULT Attach(IIO* io) override;

private:
    /// Sends the collected message and empties the builder.
    HRESULT complete(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::u16string message_;
    ComPtr<IIO> io_;
    const IOErrorReporter errors_{std::u16string(kWriterProgId)};
};

/// A new builder attached to io (null: not attached).
ComPtr<IWrite> make_writer(IIO* io);

HRESULT create_writer(IUnknown* outer, const Guid& riid, void** out) noexcept;
inline constexpr automation::ClassEntry kWriterClass{CLSID_Writer,          create_writer,
                                                     "NvlIOUtils.Writer.1", "NvlIOUtils.Writer",
                                                     "NvlIOUtils Writer",   automation::ThreadingModel::Both};

}  // namespace zeta::io
