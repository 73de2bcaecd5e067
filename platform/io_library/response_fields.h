// The response parser (IResponseFields): items of one response, decoded by kind.
//
// A response is a list of data elements. Elements are separated by the Separator
// ("," unless set) or by the ";" between message units; the terminator and blanks
// around an element are not part of it. Three element forms are recognised wherever
// they start an element, so that separators inside them do not split them:
//   - a string in double quotes ("" inside stands for one quote),
//   - an IEEE 488.2 block ("#" and a digit; the block decoder's rules, its bytes are
//     never searched for separators),
//   - anything else up to the next separator: text, numbers.
//
// Count and Item see every element of the whole response (zero-based), whatever the
// cursor. Next reads at the cursor and steps over the Separator after the item, but
// not over a ";": Skip steps over one separator (Separator or ";"), which is how a
// compound answer of several blocks is walked: Next, Skip, Next, Skip, Next.
//
// ItemKind (NvlIO_ItemKind, plus the kinds below) says what an item becomes:
//
//   0  Fields       Next: all elements from the cursor to the end as a zero-based
//                   VT_ARRAY|VT_BSTR; Item: the element as VT_BSTR.
//   1  Real         VT_R8; an element that is not a number fails.
//   2  Long         a number: VT_I4 when integral and inside 32 bits, else VT_R8; a
//                   quoted string: its text; other text: VT_BSTR as it is (so a
//                   self-test answer "1,-330,\"fault\"" gives 1, -330 and "fault").
//   3  Integer      VT_I4 (reals rounded half to even); text or out of range fails.
//   4  QuotedString VT_BSTR with the quotes removed ("" becomes "); other text as is.
//   5  ByteBlock    one block: VT_ARRAY|VT_UI1 of its payload.
//   6  Int16Block   one block of 16-bit integers: VT_ARRAY|VT_I2.
//   7  Int32Block   one block of 32-bit integers: VT_ARRAY|VT_I4.
//   8  Real64Block  one block of 64-bit IEEE reals: VT_ARRAY|VT_R8.
//   9  Real32Block  one block of 32-bit IEEE reals: VT_ARRAY|VT_R4.
//   10 Int64Block   one block of 64-bit integers: VT_ARRAY|VT_I8.
//   11 String       VT_BSTR of the element as written (quotes kept): the fields of an
//                   identification answer.
// The block kinds 6 to 10 read big-endian data; adding kItemKindLittleEndian (0x100)
// reads little-endian data (0x109: little-endian 32-bit reals). Arrays from Next and
// Item have lower bound 0.
//
// Option (default false) matters to the block kinds only. True: Next must find a block
// at the cursor (anything else fails with the decoder's message). False: a block is
// decoded the same way, and anything else is read as the numbers up to the end of the
// message unit (an ASCII trace "1.5,-2,3"), converted to the block kind's element
// type. Item of a block kind needs a block element in both cases.
//
// Failures: E_INVALIDARG for an unknown ItemKind or a Separator that is empty or has
// a character above U+00FF; DISP_E_BADINDEX for an Item outside 0..Count-1;
// NVLIO_E_FAILED for data that does not fit the kind (with the reason and the byte
// offset), for Next past the last item and for Skip where no separator is.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io_contract/enums.h"
#include "io_contract/errors.h"
#include "io_contract/interfaces.h"
#include "platform/automation/object.h"
#include "platform/io_library/response.h"

namespace zeta::io {

// Item kinds beyond those NvlIO_ItemKind names.
inline constexpr std::int32_t kItemKindFields = NvlIO_ItemKind_Fields;  // 0
inline constexpr std::int32_t kItemKindReal = 1;
inline constexpr std::int32_t kItemKindLong = NvlIO_ItemKind_Long;  // 2
inline constexpr std::int32_t kItemKindInteger = 3;
inline constexpr std::int32_t kItemKindQuotedString = 4;
inline constexpr std::int32_t kItemKindByteBlock = 5;
inline constexpr std::int32_t kItemKindInt16Block = 6;
inline constexpr std::int32_t kItemKindInt32Block = 7;
inline constexpr std::int32_t kItemKindReal64Block = 8;
inline constexpr std::int32_t kItemKindReal32Block = NvlIO_ItemKind_Real32Block;  // 9
inline constexpr std::int32_t kItemKindInt64Block = 10;
inline constexpr std::int32_t kItemKindString = NvlIO_ItemKind_String;  // 11
inline constexpr std::int32_t kItemKindLittleEndian = 0x100;

/// True for the kinds listed above (with the little-endian flag only on 6 to 10).
bool is_valid_item_kind(std::int32_t kind) noexcept;

/// The parser itself, over shared response bytes, without the automation object.
/// Members throw automation::HResultError (code and reason) on failure; the object
/// below turns that into error information. Not thread-safe on its own.
class FieldParser {
public:
    explicit FieldParser(ResponseBytes data);

    void set_separator(std::u16string_view separator);
    const std::u16string& separator() const noexcept { return separator_text_; }
    void set_kind(std::int32_t kind);
    std::int32_t kind() const noexcept { return kind_; }
    void set_option(bool option) noexcept { option_ = option; }
    bool option() const noexcept { return option_; }

    Variant next();
    Variant item(std::int32_t index);
    std::int32_t count();
    void skip();
    /// Byte offset of the cursor.
    std::size_t position() const noexcept { return pos_; }

    /// One data element: its bytes (blanks and terminator trimmed) and its form.
    struct Element {
        enum class Form { text, string, block } form = Form::text;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::span<const std::uint8_t> payload;  ///< a block's payload
    };
    /// Every element of the whole response.
    const std::vector<Element>& elements();

private:
    enum class Boundary { separator, unit, end, other };

    std::span<const std::uint8_t> bytes() const noexcept { return *data_; }
    bool separator_at(std::size_t pos) const noexcept;
    std::size_t skip_blanks(std::size_t pos) const noexcept;
    bool only_blanks_from(std::size_t pos) const noexcept;
    Element lex(std::size_t pos, std::size_t* after) const;
    Boundary boundary(std::size_t pos, std::size_t* next) const noexcept;
    Variant convert(const Element& e, std::int32_t kind) const;
    Variant convert_block(const Element& e, std::int32_t kind) const;
    Variant ascii_list(std::size_t* pos) const;
    Bstr text_of(const Element& e) const;
    [[noreturn]] void fail(std::size_t at, const std::string& why) const;

    ResponseBytes data_;
    std::u16string separator_text_ = u",";
    std::vector<std::uint8_t> separator_ = {','};
    std::int32_t kind_ = kItemKindFields;
    bool option_ = false;
    std::size_t pos_ = 0;
    std::optional<std::vector<Element>> elements_;
};

inline constexpr std::u16string_view kResponseFieldsSource = u"NvlIOUtils.ResponseFields";

class ResponseFields final
    : public Object<ResponseFields, DispatchImpl<IResponseFields>, SupportsErrorInfo<IResponseFields>> {
public:
    explicit ResponseFields(ResponseBytes data);

    HRESULT Next(Variant* value) override;
    HRESULT get_Item(std::int32_t index, Variant* value) override;
    HRESULT put_Separator(const Bstr& value) override;
    HRESULT get_Separator(Bstr* value) override;
    HRESULT get_Count(std::int32_t* value) override;
    HRESULT put_ItemKind(std::int32_t value) override;
    HRESULT get_ItemKind(std::int32_t* value) override;
    HRESULT put_Option(VARIANT_BOOL value) override;
    HRESULT get_Option(VARIANT_BOOL* value) override;
    HRESULT Skip() override;

private:
    std::mutex mutex_;
    FieldParser parser_;
    const IOErrorReporter errors_{std::u16string(kResponseFieldsSource)};
};

}  // namespace zeta::io
