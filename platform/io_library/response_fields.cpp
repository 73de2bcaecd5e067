/*
 * Splits a response into fields and converts them to Variants according to the chosen item kind.
 * FieldParser works in two ways over the same bytes: next and skip move a read position, while
 * item and count use a list of elements that is built on first use and does not touch that
 * position. Both rest on lex, which finds one element, and boundary, which tells what follows it:
 * a separator, a ";" ending a message unit, the end or something unexpected. Errors are thrown as
 * exceptions inside the parser; ResponseFields wraps each parser call in a lock and turns them
 * into HRESULTs.
 */
#include "platform/io_library/response_fields.h"

#include <cmath>
#include <limits>
#include <string>

#include "platform/automation/convert.h"
#include "platform/ieee488/block.h"

namespace zeta::io {

using namespace automation;

namespace {

bool is_blank(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// The byte order is a flag bit on top of the kind; it must be cleared before kinds are compared or
// used in a switch.
std::int32_t base_kind(std::int32_t kind) noexcept { return kind & ~kItemKindLittleEndian; }
bool is_block_kind(std::int32_t kind) noexcept {
    const std::int32_t base = base_kind(kind);
    return base >= kItemKindByteBlock && base <= kItemKindInt64Block;
}
ieee488::ByteOrder order_of(std::int32_t kind) noexcept {
    return (kind & kItemKindLittleEndian) ? ieee488::ByteOrder::little : ieee488::ByteOrder::big;
}

struct BlockKind {
    VARTYPE vt;
    std::size_t size;
};

BlockKind block_kind(std::int32_t kind) noexcept {
    switch (base_kind(kind)) {
        case kItemKindInt16Block: return {VT_I2, 2};
        case kItemKindInt32Block: return {VT_I4, 4};
        case kItemKindReal64Block: return {VT_R8, 8};
        case kItemKindReal32Block: return {VT_R4, 4};
        case kItemKindInt64Block: return {VT_I8, 8};
        default: return {VT_UI1, 1};
    }
}

// The payload length must be a multiple of the element size; convert_block checks this before it
// calls.
template <class T>
SafeArray array_of(VARTYPE vt, std::span<const std::uint8_t> payload, ieee488::ByteOrder order) {
    const std::vector<T> values = ieee488::decode_elements<T>(payload, order);
    return SafeArray::from<T>(vt, std::span<const T>(values));
}

// For error messages: a long field is cut after 40 bytes of UTF-8 so that the message stays
// readable.
std::string quoted(const Bstr& text) {
    std::string s = text.utf8();
    if (s.size() > 40) s = s.substr(0, 40) + "...";
    return "\"" + s + "\"";
}

}  // namespace

// The little-endian flag is accepted only on the kinds from kItemKindInt16Block to
// kItemKindInt64Block. On any other kind it makes the value invalid instead of being ignored.
bool is_valid_item_kind(std::int32_t kind) noexcept {
    if (kind & kItemKindLittleEndian) {
        const std::int32_t base = base_kind(kind);
        return base >= kItemKindInt16Block && base <= kItemKindInt64Block;
    }
    return kind >= kItemKindFields && kind <= kItemKindString;
}

// ---- FieldParser ------------------------------------------------------------------

FieldParser::FieldParser(ResponseBytes data)
    : data_(data ? std::move(data) : std::make_shared<std::vector<std::uint8_t>>()) {}

void FieldParser::set_separator(std::u16string_view separator) {
    // An empty separator would match at every position without moving forward, and the loop in
    // elements would not end.
    if (separator.empty()) throw HResultError(E_INVALIDARG, "The field separator must not be empty");
    std::vector<std::uint8_t> bytes;
    if (!bstr_to_latin1(separator, &bytes))
        throw HResultError(E_INVALIDARG, "The field separator must consist of characters up to U+00FF");
    separator_ = std::move(bytes);
    separator_text_ = std::u16string(separator);
    // The element list depends on the separator and is built again when next needed. The read
    // position stays where it is.
    elements_.reset();
}

void FieldParser::set_kind(std::int32_t kind) {
    if (!is_valid_item_kind(kind)) throw HResultError(E_INVALIDARG, "Unknown ItemKind " + std::to_string(kind));
    // The element list survives a change of kind, since it records where the elements lie and
    // their form, not converted values.
    kind_ = kind;
}

// Does not return. Callers rely on this and go on after it as if the checked condition held.
void FieldParser::fail(std::size_t at, const std::string& why) const {
    throw HResultError(NVLIO_E_FAILED, why + " (at byte " + std::to_string(at) + " of the response)");
}

bool FieldParser::separator_at(std::size_t pos) const noexcept {
    const auto d = bytes();
    // The length check comes first, so a separator cut off by the end of the data is no match and
    // nothing is read past the end.
    if (pos + separator_.size() > d.size()) return false;
    for (std::size_t i = 0; i < separator_.size(); ++i)
        if (d[pos + i] != separator_[i]) return false;
    return true;
}

// A blank that begins a separator is not skipped. With a tab as separator, "\t5" therefore starts
// with an empty field instead of losing it.
std::size_t FieldParser::skip_blanks(std::size_t pos) const noexcept {
    const auto d = bytes();
    while (pos < d.size() && is_blank(d[pos]) && !separator_at(pos)) ++pos;
    return pos;
}

bool FieldParser::only_blanks_from(std::size_t pos) const noexcept { return skip_blanks(pos) >= bytes().size(); }

// Looks past blanks for what ends an element and sets *next in every case. With separator ",", "1
// ,2" asked from position 1 gives a separator at 2 and next 3. The separator is tested before ";"
// and before blanks, so either of those can itself be the separator.
FieldParser::Boundary FieldParser::boundary(std::size_t pos, std::size_t* next) const noexcept {
    const auto d = bytes();
    for (std::size_t i = pos;; ++i) {
        if (i >= d.size()) {
            *next = d.size();
            return Boundary::end;
        }
        if (separator_at(i)) {
            *next = i + separator_.size();
            return Boundary::separator;
        }
        if (d[i] == ';') {
            *next = i + 1;
            return Boundary::unit;
        }
        if (!is_blank(d[i])) {
            *next = i;
            return Boundary::other;
        }
    }
}

// Reads the element at pos without consuming what follows. e.begin and e.end enclose it without
// surrounding blanks, while *after is where the caller has to ask boundary. An empty field gives a
// text element of length 0, not an error.
FieldParser::Element FieldParser::lex(std::size_t pos, std::size_t* after) const {
    const auto d = bytes();
    const std::size_t p = skip_blanks(pos);
    Element e;
    e.begin = p;
    std::size_t next = 0;

    // A block ends where its header says, not at a separator, because its binary payload may hold
    // any byte, "," and ";" included. "#" without a digit after it, as in "#H1F", is read as text.
    if (p + 1 < d.size() && d[p] == '#' && is_digit(d[p + 1])) {
        const ieee488::Block b = ieee488::decode_block(d.subspan(p));
        if (!b.ok()) fail(p, ieee488::describe(b));
        e.form = Element::Form::block;
        // The block was decoded from a span starting at p, so its consumed count is relative to p.
        e.end = p + b.consumed;
        e.payload = b.payload;
        if (boundary(e.end, &next) == Boundary::other) fail(next, "Unexpected data after an IEEE 488.2 block");
        *after = e.end;
        return e;
    }

    std::size_t q = p;
    if (p < d.size() && d[p] == '"') {
        bool closed = false;
        for (q = p + 1; q < d.size(); ++q) {
            if (d[q] != '"') continue;
            // Two quotes in a row stand for one and do not close the string. In "a""b",2 the pair
            // at 2 and 3 is passed over, the quote at 5 closes and q ends at 6, on the comma.
            if (q + 1 < d.size() && d[q + 1] == '"') {
                ++q;
                continue;
            }
            closed = true;
            ++q;
            break;
        }
        if (!closed) fail(p, "A quoted string has no closing quote");
        // The string form holds only if nothing but blanks stands between the closing quote and
        // the boundary. Otherwise the scan goes on from q, behind the quotes, so separators inside
        // them do not split the field.
        if (boundary(q, &next) != Boundary::other) {
            e.form = Element::Form::string;
            e.end = q;
            *after = q;
            return e;
        }
        // Something follows the closing quote: the whole element is plain text.
    }

    while (q < d.size() && !separator_at(q) && d[q] != ';') ++q;
    // Trailing blanks are cut from the element only; *after stays at the separator, the ";" or the
    // end of the data.
    std::size_t end = q;
    while (end > p && is_blank(d[end - 1])) --end;
    e.form = Element::Form::text;
    e.end = end;
    *after = q;
    return e;
}

const std::vector<FieldParser::Element>& FieldParser::elements() {
    if (elements_) return *elements_;
    // Built in a local vector, so a malformed response throws without leaving a partial list
    // behind, and the next call tries again.
    std::vector<Element> out;
    // A response of blanks alone has no fields, whereas "1," has two, the second one empty. A ";"
    // ends a field like a separator here, so "1;2,3" counts three.
    if (!only_blanks_from(0)) {
        std::size_t pos = 0;
        for (;;) {
            std::size_t after = 0;
            out.push_back(lex(pos, &after));
            std::size_t next = 0;
            const Boundary b = boundary(after, &next);
            if (b == Boundary::end) break;
            if (b == Boundary::other) fail(next, "Unexpected data");
            pos = next;
        }
    }
    elements_ = std::move(out);
    return *elements_;
}

Bstr FieldParser::text_of(const Element& e) const { return latin1_to_bstr(bytes().subspan(e.begin, e.end - e.begin)); }

namespace {

// Drops the outer quotes and keeps one of each doubled pair: "a""b" becomes a"b. The test on i + 2
// keeps the closing quote from being taken as the second half of a pair.
Bstr unquote(const Bstr& quoted_text) {
    const std::u16string_view s = quoted_text.view();
    std::u16string out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        out += s[i];
        if (s[i] == u'"' && i + 2 < s.size() && s[i + 1] == u'"') ++i;
    }
    return Bstr(std::move(out));
}

}  // namespace

// Converts one element by kind. The text kinds return what was received, with the quotes removed
// for kItemKindQuotedString; a block asked for as text includes its header.
Variant FieldParser::convert(const Element& e, std::int32_t kind) const {
    if (is_block_kind(kind)) return convert_block(e, kind);
    const Bstr text = text_of(e);
    const bool is_string = e.form == Element::Form::string;
    switch (kind) {
        case kItemKindFields:
        case kItemKindString:
            return Variant(text);
        case kItemKindQuotedString:
            return Variant(is_string ? unquote(text) : text);
        default:
            break;
    }

    double number = 0;
    // Only plain text can be a number: a quoted "5" stays a string even though its content would
    // parse.
    const bool numeric = e.form == Element::Form::text && !text.empty() && succeeded(parse_r8(text.view(), &number));
    if (kind == kItemKindLong) {
        if (numeric) {
            // kItemKindLong takes the narrowest type that keeps the value: 5 becomes a 32-bit
            // integer, 2.5 and 3000000000 stay doubles. The range test must come before the cast,
            // since casting a double that is out of range is undefined. What is not a number comes
            // back as text.
            if (std::isfinite(number) && number == std::trunc(number) &&
                number >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
                number <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
                return Variant::i4(static_cast<std::int32_t>(number));
            return Variant::r8(number);
        }
        return Variant(is_string ? unquote(text) : text);
    }
    if (!numeric) fail(e.begin, "The field " + quoted(text) + " is not a number");
    if (kind == kItemKindReal) return Variant::r8(number);
    // kItemKindInteger
    std::int32_t value = 0;
    // Unlike kItemKindLong, this kind does not fall back to a double or to text: a value to_i4
    // refuses is an error.
    if (failed(to_i4(Variant::r8(number), &value)))
        fail(e.begin, "The field " + quoted(text) + " does not fit a 32-bit integer");
    return Variant::i4(value);
}

Variant FieldParser::convert_block(const Element& e, std::int32_t kind) const {
    // Reached through item; next sends such a field to ascii_list or fails before this point. The
    // field is decoded once more only to obtain the wording of the error.
    if (e.form != Element::Form::block) {
        fail(e.begin, ieee488::describe(ieee488::decode_block(bytes().subspan(e.begin, e.end - e.begin))));
    }
    const BlockKind k = block_kind(kind);
    // A payload of 5 bytes read as 16-bit integers leaves a remainder of 1 and is refused.
    // Decoding again with the element size supplies the description for the message.
    if (e.payload.size() % k.size != 0) {
        fail(e.begin, ieee488::describe(ieee488::decode_block(bytes().subspan(e.begin), k.size)));
    }
    const auto order = order_of(kind);
    switch (k.vt) {
        case VT_I2: return Variant(array_of<std::int16_t>(VT_I2, e.payload, order));
        case VT_I4: return Variant(array_of<std::int32_t>(VT_I4, e.payload, order));
        case VT_R8: return Variant(array_of<double>(VT_R8, e.payload, order));
        case VT_R4: return Variant(array_of<float>(VT_R4, e.payload, order));
        case VT_I8: return Variant(array_of<std::int64_t>(VT_I8, e.payload, order));
        default: return Variant(SafeArray::from<std::uint8_t>(VT_UI1, e.payload));
    }
}

// Reads numbers sent as text where a block kind was asked for. In "1,2,3;4" with separator "," it
// collects 1, 2 and 3 and leaves *pos at 5, on the ";". An empty field between two separators is
// an error, not a zero.
Variant FieldParser::ascii_list(std::size_t* pos) const {
    const VARTYPE vt = block_kind(kind_).vt;
    std::vector<double> values;
    std::vector<std::size_t> offsets;
    std::size_t at = *pos;
    for (;;) {
        std::size_t after = 0;
        const Element e = lex(at, &after);
        double number = 0;
        const Bstr text = text_of(e);
        if (e.form != Element::Form::text || text.empty() || failed(parse_r8(text.view(), &number)))
            fail(e.begin, "The field " + quoted(text) + " is not a number");
        values.push_back(number);
        // Kept so that a number that does not fit, found only after the whole list is read, can be
        // reported at its own place in the response.
        offsets.push_back(e.begin);
        std::size_t next = 0;
        if (boundary(after, &next) != Boundary::separator) {
            *pos = after;
            break;
        }
        at = next;
    }
    SafeArray array = SafeArray::vector(vt, static_cast<std::uint32_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (failed(array.set_at(i, Variant::r8(values[i]))))
            fail(offsets[i], "The number " + format_r8_utf8(values[i]) + " does not fit the item kind's elements");
    }
    return Variant(std::move(array));
}

// Converts the item at the read position and moves on. The single-item and list branches set pos_
// only after the conversion succeeded, so a caller can change the kind after an error and read the
// same item again.
Variant FieldParser::next() {
    const auto d = bytes();
    const std::size_t p = skip_blanks(pos_);
    if (p >= d.size()) fail(p, "No more items in the response");
    // A ";" is not passed silently: the caller has to call skip to enter the next message unit,
    // unless the ";" is the separator itself.
    if (d[p] == ';' && !separator_at(p)) fail(p, "A message unit ends here: Skip steps over the \";\"");

    // Returns everything from the read position to the end of the data as one array of strings.
    // Here a ";" divides fields like a separator, and nothing is left to read afterwards.
    if (kind_ == kItemKindFields) {
        std::vector<Bstr> items;
        std::size_t at = pos_;
        for (;;) {
            std::size_t after = 0;
            items.push_back(text_of(lex(at, &after)));
            std::size_t next = 0;
            const Boundary b = boundary(after, &next);
            if (b == Boundary::end) break;
            if (b == Boundary::other) fail(next, "Unexpected data");
            at = next;
        }
        pos_ = d.size();
        SafeArray array = SafeArray::vector(VT_BSTR, static_cast<std::uint32_t>(items.size()));
        auto out = array.data<Bstr>();
        for (std::size_t i = 0; i < items.size(); ++i) out[i] = std::move(items[i]);
        return Variant(std::move(array));
    }

    Variant value;
    std::size_t after = 0;
    if (is_block_kind(kind_) && !(p + 1 < d.size() && d[p] == '#' && is_digit(d[p + 1]))) {
        // With option_ set, a block kind insists on a real block; without it, a list of numbers in
        // text is accepted as well.
        if (option_) fail(p, ieee488::describe(ieee488::decode_block(d.subspan(p))));
        after = p;
        value = ascii_list(&after);
        pos_ = after;  // at the ";" or the end: an ASCII list runs to the end of its message unit
        return value;
    }
    value = convert(lex(p, &after), kind_);
    std::size_t next = 0;
    // Steps over a separator but stops before a ";". In "1,2;3" the first call leaves pos_ at 2
    // and the second at 3; a third fails there until skip moves it to 4.
    pos_ = boundary(after, &next) == Boundary::separator ? next : after;
    return value;
}

// The index counts from 0 over the whole response, whatever the read position. A block kind needs
// a block element here; the list of numbers that next accepts is not tried.
Variant FieldParser::item(std::int32_t index) {
    const auto& all = elements();
    if (index < 0 || static_cast<std::size_t>(index) >= all.size())
        throw HResultError(DISP_E_BADINDEX, "Item " + std::to_string(index) + " is out of range: the response has " +
                                                std::to_string(all.size()) + " fields");
    return convert(all[static_cast<std::size_t>(index)], kind_);
}

std::int32_t FieldParser::count() {
    const std::size_t n = elements().size();
    // The interface counts in 32 bits, so a larger number of fields is reported as the maximum
    // instead of wrapping to a negative one.
    return n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(n);
}

// Steps over one separator or ";" with the blanks before it. In "1,,2" after the first next, pos_
// is 2, and skip passes the empty field and leaves it at 3. A field with content is not skipped
// but is an error.
void FieldParser::skip() {
    std::size_t next = 0;
    switch (boundary(pos_, &next)) {
        case Boundary::separator:
        case Boundary::unit:
            pos_ = next;
            return;
        case Boundary::end:
            fail(next, "No separator to skip: the response ends here");
        case Boundary::other:
            fail(next, "No separator to skip here");
    }
}

// ---- ResponseFields ---------------------------------------------------------------

ResponseFields::ResponseFields(ResponseBytes data) : parser_(std::move(data)) {}

// Runs a body under the object's mutex, since even reads such as count may fill the element list.
// The lock sits inside the try so that a failure to take it also becomes an HRESULT. The macro is
// variadic so that a body may contain commas.
#define ZETA_FIELDS_BODY(...)                                     \
    try {                                                         \
        std::lock_guard lock(mutex_);                             \
        __VA_ARGS__                                               \
    } catch (...) {                                               \
        return errors_.from_exception(IResponseFields::iid, 0);   \
    }

HRESULT ResponseFields::Next(Variant* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    // The result is assigned only after the parser returns, so an exception leaves *value
    // untouched.
    ZETA_FIELDS_BODY(*value = parser_.next(); return S_OK;)
}

HRESULT ResponseFields::get_Item(std::int32_t index, Variant* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    ZETA_FIELDS_BODY(*value = parser_.item(index); return S_OK;)
}

HRESULT ResponseFields::put_Separator(const Bstr& value) {
    ZETA_FIELDS_BODY(parser_.set_separator(value.view()); return S_OK;)
}

HRESULT ResponseFields::get_Separator(Bstr* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    ZETA_FIELDS_BODY(*value = Bstr(parser_.separator()); return S_OK;)
}

HRESULT ResponseFields::get_Count(std::int32_t* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    ZETA_FIELDS_BODY(*value = parser_.count(); return S_OK;)
}

HRESULT ResponseFields::put_ItemKind(std::int32_t value) { ZETA_FIELDS_BODY(parser_.set_kind(value); return S_OK;) }

HRESULT ResponseFields::get_ItemKind(std::int32_t* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    ZETA_FIELDS_BODY(*value = parser_.kind(); return S_OK;)
}

HRESULT ResponseFields::put_Option(VARIANT_BOOL value) {
    // Any value other than VARIANT_FALSE switches the option on; get_Option then reports
    // VARIANT_TRUE, not the value that was passed.
    ZETA_FIELDS_BODY(parser_.set_option(value != VARIANT_FALSE); return S_OK;)
}

HRESULT ResponseFields::get_Option(VARIANT_BOOL* value) {
    if (!value) return errors_.fail(E_POINTER, IResponseFields::iid, u"Null result argument", 0);
    ZETA_FIELDS_BODY(*value = parser_.option() ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;)
}

// Shares the read position with Next, so the two must be called in the order of the data.
HRESULT ResponseFields::Skip() { ZETA_FIELDS_BODY(parser_.skip(); return S_OK;) }

#undef ZETA_FIELDS_BODY

}  // namespace zeta::io
