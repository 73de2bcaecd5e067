// What both office hosts share: value helpers, cell addresses, text runs and fonts,
// command bars, add-ins, and the sites of embedded controls.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/automation/enum_variant.h"
#include "platform/automation/convert.h"
#include "platform/automation/module.h"
#include "platform/automation/property_bag.h"
#include "platform/office/model.h"
#include "platform/registry/registry.h"

namespace zeta::office {

using namespace automation;

// Throws rather than returns, and callers lean on that: the index checks and conversions below
// carry on as if the value were good as soon as this call is passed.
void fail(HRESULT hr, const std::string& message) { throw HResultError(hr, message); }
void fail_deleted() { throw HResultError(E_FAIL, "The object has been deleted"); }

// ---- values ----

bool given(const Variant& v) {
    // Looks through a by-reference variant first, so a caller's variable that is still Empty
    // counts as not given, just like an argument left out.
    const Variant d = v.is_byref() ? v.deref() : v;
    return !d.is_missing() && !d.is_empty();
}

// The helpers from here to to_text share one pattern: they convert through the automation layer
// and, whatever code the conversion failed with, throw DISP_E_TYPEMISMATCH. The text in what names
// the argument or property in the message the client sees.
std::int32_t to_int(const Variant& v, const char* what) {
    std::int32_t n = 0;
    if (failed(to_i4(v, &n))) fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be a whole number");
    return n;
}

double to_double(const Variant& v, const char* what) {
    double d = 0;
    if (failed(to_r8(v, &d))) fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be a number");
    return d;
}

bool to_boolean(const Variant& v, const char* what) {
    bool b = false;
    if (failed(automation::to_bool(v, &b))) fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be True or False");
    return b;
}

// Copies the text out of the local Bstr, so the result does not depend on the variant staying
// alive.
std::u16string to_text(const Variant& v, const char* what) {
    Bstr s;
    if (failed(to_bstr(v, &s))) fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be a text");
    return s.str();
}

// adopt takes over the reference that make_variant_enumerator hands out through e, so no further
// AddRef or Release is needed here.
ComPtr<IUnknown> make_enumerator(std::vector<Variant> items) {
    IEnumVARIANT* e = nullptr;
    throw_if_failed(make_variant_enumerator(std::move(items), &e));
    return ComPtr<IUnknown>::adopt(e);
}

std::string to_utf8(std::u16string_view s) { return utf16_to_utf8(s); }
std::u16string to_u16(std::string_view s) { return utf8_to_utf16(s); }

// Resolves a relative name against the current directory and folds "." and ".." purely as text.
// With /data as current directory, "a/../b.txt" gives /data/b.txt. The file need not exist and
// symbolic links are not followed; callers check for the file themselves.
std::string absolute_path(const std::u16string& name) {
    if (name.empty()) fail(E_INVALIDARG, "A file name is needed");
    std::error_code ec;
    auto p = std::filesystem::absolute(std::filesystem::path(to_utf8(name)), ec);
    if (ec) fail(E_INVALIDARG, "Invalid file name: " + to_utf8(name));
    return p.lexically_normal().string();
}

// ---- cell addresses ----

std::u16string column_letters(int column) {
    // Column numbers have no zero digit: A is 1 and Z is 26. That is why 1 is subtracted before
    // each remainder and each division. For 28, the remainder 27 % 26 = 1 gives B, then 27 / 26 =
    // 1 gives A, so the result is "AB"; 26 gives "Z". Zero or a negative number gives an empty
    // text.
    std::u16string s;
    while (column > 0) {
        const int rem = (column - 1) % 26;
        s.insert(s.begin(), static_cast<char16_t>(u'A' + rem));
        column = (column - 1) / 26;
    }
    return s;
}

namespace {

// One side of a reference: a cell, a whole column or a whole row.
struct RefPart {
    int row = 0;  // 0: none (a whole column)
    int col = 0;  // 0: none (a whole row)
};

// Reads one side of an A1 reference, in either case and with optional dollar signs. "$AB$12" gives
// column 1 * 26 + 2 = 28 and row 12, "B" gives a column with row 0, and "$5" a row with column 0.
// The dollar signs are accepted but not recorded, so the absolute or relative form is lost.
std::optional<RefPart> parse_part(std::u16string_view t) {
    RefPart p;
    std::size_t i = 0;
    if (i < t.size() && t[i] == u'$') ++i;
    std::int64_t col = 0;
    std::size_t letters = 0;
    while (i < t.size() && ((t[i] >= u'A' && t[i] <= u'Z') || (t[i] >= u'a' && t[i] <= u'z'))) {
        const int v = (t[i] >= u'a' ? t[i] - u'a' : t[i] - u'A') + 1;
        col = col * 26 + v;
        // Stops at the fourth letter. Three letters reach at most 18278 (ZZZ), so col stays small
        // however long the input is; the check against kMaxColumns follows below.
        if (++letters > 3) return std::nullopt;
        ++i;
    }
    // A second dollar sign is taken only after letters. In "$5" the sign was consumed at the
    // start, and "$$5" therefore fails because the second sign is left over.
    if (letters && i < t.size() && t[i] == u'$') ++i;
    std::int64_t row = 0;
    std::size_t digits = 0;
    if (!letters && i > 0 && t[0] == u'$') {
        // "$5": an absolute row
    }
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') {
        row = row * 10 + (t[i] - u'0');
        // Caps the digits so that a long run cannot overflow row. Leading zeros count towards the
        // eight, so a nine-digit "000000005" is refused.
        if (++digits > 8) return std::nullopt;
        ++i;
    }
    // The whole text must have been used up, which refuses "A1x" and "A 1", and there must be a
    // letter or a digit, which refuses an empty side such as the right of "A1:".
    if (i != t.size() || (!letters && !digits)) return std::nullopt;
    // Limits are checked while the numbers are still 64 bits wide, before the narrowing to int.
    // Zero is refused as a written row because 0 means "none" in RefPart.
    if (letters && (col < 1 || col > kMaxColumns)) return std::nullopt;
    if (digits && (row < 1 || row > kMaxRows)) return std::nullopt;
    p.col = static_cast<int>(col);
    p.row = static_cast<int>(row);
    return p;
}

}  // namespace

// Turns an A1 reference into a rectangle with 1-based, inclusive edges. The corners may come in
// either order: "B3:A1" gives rows 1 to 3 and columns 1 to 2. "A:C" gives columns 1 to 3 over all
// rows up to kMaxRows. Anything that cannot be read gives nullopt, not an exception, so callers
// can try other meanings of the text.
std::optional<CellRect> parse_a1(std::u16string_view text) {
    if (text.empty()) return std::nullopt;
    const auto colon = text.find(u':');
    const auto first = parse_part(text.substr(0, colon));
    if (!first) return std::nullopt;
    // Without a colon the second corner equals the first, so a single cell goes through the same
    // code as a range.
    RefPart second = *first;
    if (colon != std::u16string_view::npos) {
        const auto s = parse_part(text.substr(colon + 1));
        if (!s) return std::nullopt;
        second = *s;
    }
    const bool whole_col = first->row == 0, whole_row = first->col == 0;
    // Both sides must be of one kind: cells with cells, columns with columns, rows with rows.
    if ((second.row == 0) != whole_col || (second.col == 0) != whole_row) return std::nullopt;
    // parse_part accepts "B" or "5" alone, but a whole column or row needs both sides, as in "B:B"
    // or "5:5". This refusal keeps a bare word or number from being taken for a reference.
    if ((whole_col || whole_row) && colon == std::u16string_view::npos) return std::nullopt;
    CellRect r;
    // The minimum and maximum put the corners in order, so r1 <= r2 and c1 <= c2 hold for each
    // result.
    r.r1 = whole_col ? 1 : std::min(first->row, second.row);
    r.r2 = whole_col ? kMaxRows : std::max(first->row, second.row);
    r.c1 = whole_row ? 1 : std::min(first->col, second.col);
    r.c2 = whole_row ? kMaxColumns : std::max(first->col, second.col);
    return r;
}

// Writes a rectangle as text. rel is the row and column that relative R1C1 parts are counted from,
// and it is not used for A1. For the cell in row 3, column 2 with rel {1, 2}, both parts relative,
// the R1C1 form is "R[2]C"; with both absolute it is "R3C2".
std::u16string format_address(const CellRect& r, bool row_abs, bool col_abs, int style, std::pair<int, int> rel) {
    const bool whole_cols = r.r1 == 1 && r.r2 == kMaxRows;
    // A rectangle that covers the whole sheet satisfies both tests; excluding whole_cols here
    // makes it come out as a range of columns.
    const bool whole_rows = !whole_cols && r.c1 == 1 && r.c2 == kMaxColumns;
    auto num = [](int n) { return utf8_to_utf16(std::to_string(n)); };
    if (style == xlR1C1) {
        auto rpart = [&](int row) {
            if (row_abs) return u"R" + num(row);
            // A zero offset is written without brackets: "R" means the same row as rel. Rows above
            // rel give a negative number, such as "R[-2]".
            return row == rel.first ? std::u16string(u"R") : u"R[" + num(row - rel.first) + u"]";
        };
        auto cpart = [&](int col) {
            if (col_abs) return u"C" + num(col);
            return col == rel.second ? std::u16string(u"C") : u"C[" + num(col - rel.second) + u"]";
        };
        // In R1C1 a single whole column is written once, as "C3", and a span as "C3:C5". The A1
        // branch below differs, since it writes both sides even for one column.
        if (whole_cols) return cpart(r.c1) + (r.c1 == r.c2 ? u"" : u":" + cpart(r.c2));
        if (whole_rows) return rpart(r.r1) + (r.r1 == r.r2 ? u"" : u":" + rpart(r.r2));
        std::u16string s = rpart(r.r1) + cpart(r.c1);
        if (r.r1 != r.r2 || r.c1 != r.c2) s += u":" + rpart(r.r2) + cpart(r.c2);
        return s;
    }
    // The R1C1 branch has returned by now, so whatever is not A1 at this point is an unknown
    // style.
    if (style != xlA1) fail(E_INVALIDARG, "ReferenceStyle must be 1 (A1) or -4150 (R1C1)");
    const std::u16string cd = col_abs ? u"$" : u"", rd = row_abs ? u"$" : u"";
    // Both sides are written even when they are equal, giving "C:C" or "5:5", because parse_a1
    // refuses a lone column or row. This keeps the output readable by that function.
    if (whole_cols) return cd + column_letters(r.c1) + u":" + cd + column_letters(r.c2);
    if (whole_rows) return rd + num(r.r1) + u":" + rd + num(r.r2);
    std::u16string s = cd + column_letters(r.c1) + rd + num(r.r1);
    if (r.r1 != r.r2 || r.c1 != r.c2) s += u":" + cd + column_letters(r.c2) + rd + num(r.r2);
    return s;
}

// ---- text runs ----

std::pair<std::u16string, std::u16string> font_at(const std::vector<Run>& applied, std::size_t pos) {
    // The defaults hold for a position that no run covers, and for the half of the font that no
    // covering run sets.
    std::u16string name(kDefaultFontName), style(kDefaultFontStyle);
    // Runs are replayed in the order they were applied, so a later one wins, separately for name
    // and style. If characters 0 to 9 were made Bold and 0 to 4 were then given another font name,
    // position 3 has both, while position 7 has Bold in the default font.
    for (const Run& r : applied) {
        if (pos < r.start || pos >= r.start + r.length) continue;
        if (r.font_name) name = *r.font_name;
        if (r.font_style) style = *r.font_style;
    }
    return {name, style};
}

// Flattens the applied runs, which may overlap and reach past the text, into sorted runs that do
// neither. With n = 6, Bold on characters 0 to 3 followed by Italic on 2 to 5 gives two runs:
// start 0, length 2, Bold, and start 2, length 4, Italic. A name or style that no run set stays an
// empty text instead of becoming the default.
std::vector<package::FontRun> normalize_runs(const std::vector<Run>& applied, std::size_t n) {
    std::vector<package::FontRun> out;
    if (applied.empty()) return out;
    std::vector<std::pair<std::u16string, std::u16string>> chars(n);
    // Tells characters that some run touched from those no run reached. The latter produce no
    // output and also end the run before them.
    std::vector<bool> own(n, false);
    for (const Run& r : applied) {
        // Clipping to n matters because CFont::apply stores runs far longer than the text when no
        // length was given.
        for (std::size_t i = r.start; i < std::min(n, r.start + r.length); ++i) {
            if (r.font_name) chars[i].first = *r.font_name;
            if (r.font_style) chars[i].second = *r.font_style;
            own[i] = true;
        }
    }
    // The loop header has no step: an untouched character moves i by one, and a finished run moves
    // it to the first character after that run.
    for (std::size_t i = 0; i < n;) {
        if (!own[i]) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && own[j] && chars[j] == chars[i]) ++j;
        package::FontRun fr;
        fr.start = i;
        fr.length = j - i;
        fr.font_name = utf16_to_utf8(chars[i].first);
        fr.font_style = utf16_to_utf8(chars[i].second);
        out.push_back(std::move(fr));
        i = j;
    }
    return out;
}

namespace {

// A font object holds no font of its own. It is a view on a list of runs owned elsewhere: getters
// work out the font at the start of the range, and setters append a run for the whole range.
// Several font objects on one text therefore see each other's changes. For a range with mixed
// fonts the getters report its first character.
class CFont final : public Object<CFont, DispatchImpl<IFont>, ISupportErrorInfo> {
public:
    explicit CFont(FontTarget t) : t_(std::move(t)) {}
    // S_OK tells a client that a failed call on this interface leaves error information it can
    // fetch. The same answer is given by the other automation classes below, each for its own
    // interface.
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IFont::iid ? S_OK : S_FALSE; }

    HRESULT get_Name(Variant* out) override {
        OFFICE_TRY {
            *out = Variant(Bstr(font_at(*runs(), t_.start).first));
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    // The run carries only a name, so the style set by earlier runs shows through; put_FontStyle
    // does the reverse.
    HRESULT put_Name(Variant v) override {
        OFFICE_TRY {
            apply(to_text(v, "Name"), std::nullopt);
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    HRESULT get_FontStyle(Variant* out) override {
        OFFICE_TRY {
            *out = Variant(Bstr(font_at(*runs(), t_.start).second));
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    // Matches without regard to case but stores the spelling from the table. get_Bold, get_Italic
    // and set_flag search for the exact words "Bold" and "Italic", so storing a client's "bold" as
    // typed would make them miss it.
    HRESULT put_FontStyle(Variant v) override {
        OFFICE_TRY {
            const std::u16string style = to_text(v, "FontStyle");
            static const std::u16string_view kStyles[] = {u"Regular", u"Bold", u"Italic", u"Bold Italic"};
            const auto it = std::find_if(std::begin(kStyles), std::end(kStyles),
                                         [&](std::u16string_view s) { return equals_ignore_case(s, style); });
            if (it == std::end(kStyles))
                fail(E_INVALIDARG, "FontStyle must be Regular, Bold, Italic or Bold Italic");
            apply(std::nullopt, std::u16string(*it));
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    // There is no separate flag for bold: it is read from the style name, and "Bold Italic"
    // answers True here and in get_Italic.
    HRESULT get_Bold(Variant* out) override {
        OFFICE_TRY {
            const auto style = font_at(*runs(), t_.start).second;
            *out = Variant(style.find(u"Bold") != std::u16string::npos);
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    HRESULT put_Bold(Variant v) override { return set_flag(v, true); }
    HRESULT get_Italic(Variant* out) override {
        OFFICE_TRY {
            const auto style = font_at(*runs(), t_.start).second;
            *out = Variant(style.find(u"Italic") != std::u16string::npos);
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }
    HRESULT put_Italic(Variant v) override { return set_flag(v, false); }

private:
    // Asks the owner for the list on each use instead of keeping the pointer, since the text may
    // have been deleted since this object was handed out. A null answer becomes the "object has
    // been deleted" error.
    std::vector<Run>* runs() const {
        std::vector<Run>* r = t_.runs ? t_.runs() : nullptr;
        if (!r) fail_deleted();
        return r;
    }
    // Appends and never edits earlier runs, because the order in the list decides which setting
    // wins. An argument left as nullopt leaves that half of the font as it was.
    void apply(std::optional<std::u16string> name, std::optional<std::u16string> style) {
        std::vector<Run>* r = runs();
        const std::size_t n = t_.text_length ? t_.text_length() : 0;
        Run run;
        run.start = t_.start;
        // A fixed length is used as it stands. Without one, the run gets at least 1 << 20 =
        // 1048576 characters: a 12-character text starts from 12 and is raised to that.
        // normalize_runs later cuts it back to the real text.
        run.length = t_.length ? *t_.length : (n > t_.start ? n - t_.start : 0);
        if (!t_.length) run.length = std::max<std::size_t>(run.length, 1u << 20);  // the whole text, however it grows
        run.font_name = std::move(name);
        run.font_style = std::move(style);
        r->push_back(std::move(run));
    }
    // Changes one of the two flags and keeps the other, then writes the combined name. Turning
    // Italic off on "Bold Italic" gives "Bold", and turning Bold off after that gives "Regular".
    // The flags are read at the start of the range and the result is applied to all of it.
    HRESULT set_flag(const Variant& v, bool bold) {
        OFFICE_TRY {
            const bool on = to_boolean(v, bold ? "Bold" : "Italic");
            const auto style = font_at(*runs(), t_.start).second;
            bool b = style.find(u"Bold") != std::u16string::npos;
            bool i = style.find(u"Italic") != std::u16string::npos;
            (bold ? b : i) = on;
            apply(std::nullopt, std::u16string(b && i ? u"Bold Italic" : b ? u"Bold" : i ? u"Italic" : u"Regular"));
            return S_OK;
        }
        OFFICE_CATCH(IFont)
    }

    // start is a zero-based position. An empty length means "to the end of the text", which apply,
    // get_Text and put_Text each work out at the time of the call.
    FontTarget t_;
};

// A stretch of characters inside a longer text. The text stays with its owner and is read and
// written through the two callbacks; the range itself is the same FontTarget that get_Font passes
// on, so text and font refer to the same characters.
class CCharacters final : public Object<CCharacters, DispatchImpl<ICharacters>, ISupportErrorInfo> {
public:
    CCharacters(FontTarget t, std::function<std::u16string()> text, std::function<void(std::u16string)> set)
        : t_(std::move(t)), text_(std::move(text)), set_(std::move(set)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ICharacters::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Font(IDispatch** out) override {
        OFFICE_TRY { return hand_out(make_font(t_), out); }
        OFFICE_CATCH(ICharacters)
    }
    // A start at or past the end gives an empty text. Testing it first also avoids the exception
    // substr throws for a start beyond the end; a length that is too long is simply cut.
    HRESULT get_Text(Bstr* out) override {
        OFFICE_TRY {
            const std::u16string all = text_();
            if (t_.start >= all.size()) {
                *out = Bstr(u"");
            } else {
                *out = Bstr(all.substr(t_.start, t_.length ? *t_.length : std::u16string::npos));
            }
            return S_OK;
        }
        OFFICE_CATCH(ICharacters)
    }
    // Replaces the range inside the full text and hands the full text back. With "Hello world",
    // start 6, length 5 and the new text "all", set_ receives "Hello all". start and length are
    // clipped to the current text, so a range that now lies past the end appends. The run list is
    // fetched only to find out whether the owner still exists.
    HRESULT put_Text(const Bstr& v) override {
        OFFICE_TRY {
            if (!t_.runs || !t_.runs()) fail_deleted();
            std::u16string all = text_();
            const std::size_t start = std::min(t_.start, all.size());
            const std::size_t len = t_.length ? std::min(*t_.length, all.size() - start) : all.size() - start;
            all.replace(start, len, v.view());
            set_(std::move(all));
            return S_OK;
        }
        OFFICE_CATCH(ICharacters)
    }
    // Counts what get_Text would return, not the stored length: "Hello" with start 3 and length 10
    // gives 2. The unit is UTF-16 code units.
    HRESULT get_Count(std::int32_t* out) override {
        OFFICE_TRY {
            Bstr t;
            throw_if_failed(get_Text(&t));
            *out = static_cast<std::int32_t>(t.size());
            return S_OK;
        }
        OFFICE_CATCH(ICharacters)
    }

private:
    FontTarget t_;
    std::function<std::u16string()> text_;
    // Receives the complete new text, not just the replaced part.
    std::function<void(std::u16string)> set_;
};

}  // namespace

ComPtr<IFont> make_font(FontTarget target) { return make_object<CFont>(std::move(target)); }
ComPtr<ICharacters> make_characters(FontTarget target, std::function<std::u16string()> get_text,
                                    std::function<void(std::u16string)> set_text) {
    return make_object<CCharacters>(std::move(target), std::move(get_text), std::move(set_text));
}

// ---- command bars ----

namespace {

// Collections are 1-based for clients, so callers subtract 1 after this check. n < 1 is tested
// first because a negative number cast to size_t would become huge. An empty collection refuses
// every index.
std::int32_t position_of(const Variant& index, std::size_t count, const char* what) {
    const std::int32_t n = to_int(index, what);
    if (n < 1 || static_cast<std::size_t>(n) > count) fail(DISP_E_BADINDEX, "The index is out of range");
    return n;
}

// Decides between lookup by name and by position. Only a real string counts as a name, so the
// string "2" looks for an item called 2, while the number 2 means the second item.
bool is_text_index(const Variant& v) {
    const Variant d = v.is_byref() ? v.deref() : v;
    return d.vt() == VT_BSTR;
}

// A thin wrapper made anew for each request. The settings live in the shared ControlState, so two
// wrappers for one control show the same values, and the state outlives the list entry for as long
// as a client holds a wrapper.
class CCommandBarControl final
    : public Object<CCommandBarControl, DispatchImpl<ICommandBarControl>, ISupportErrorInfo> {
public:
    CCommandBarControl(std::shared_ptr<ControlState> s, std::int32_t index) : s_(std::move(s)), index_(index) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ICommandBarControl::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Enabled(VBool* out) override { return *out = vbool(s_->enabled), S_OK; }
    // VBool is a number and True is usually -1, so any non-zero value is taken as true.
    HRESULT put_Enabled(VBool v) override { return s_->enabled = v != 0, S_OK; }
    HRESULT get_Visible(VBool* out) override { return *out = vbool(s_->visible), S_OK; }
    HRESULT put_Visible(VBool v) override { return s_->visible = v != 0, S_OK; }
    HRESULT get_TooltipText(Bstr* out) override { return *out = Bstr(s_->tooltip), S_OK; }
    HRESULT put_TooltipText(const Bstr& v) override { return s_->tooltip = v.str(), S_OK; }
    HRESULT get_Caption(Bstr* out) override { return *out = Bstr(s_->caption), S_OK; }
    HRESULT put_Caption(const Bstr& v) override { return s_->caption = v.str(), S_OK; }
    HRESULT get_Index(std::int32_t* out) override { return *out = index_, S_OK; }

private:
    std::shared_ptr<ControlState> s_;
    // The 1-based position at the time the wrapper was made; it is not worked out again later.
    std::int32_t index_;
};

class CCommandBarControls final
    : public Object<CCommandBarControls, DispatchImpl<ICommandBarControls>, ISupportErrorInfo> {
public:
    explicit CCommandBarControls(std::shared_ptr<BarState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ICommandBarControls::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        return *out = static_cast<std::int32_t>(s_->controls.size()), S_OK;
    }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            const auto n = position_of(index, s_->controls.size(), "Index");
            return hand_out(make_object<CCommandBarControl>(s_->controls[n - 1], n), out);
        }
        OFFICE_CATCH(ICommandBarControls)
    }
    // Builds wrappers for all controls up front, so the loop of a client runs over the list as it
    // was at this moment. Controls added during the loop do not appear in it, but changes to a
    // control's settings do, because the state is shared.
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (std::size_t i = 0; i < s_->controls.size(); ++i) {
                auto c = make_object<CCommandBarControl>(s_->controls[i], static_cast<std::int32_t>(i + 1));
                // c lets go of its reference at the end of each pass, so the Variant has to hold
                // one of its own.
                items.push_back(Variant::dispatch(c.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ICommandBarControls)
    }
    // The new control goes to the end, so its index is the size after the insertion: the third
    // control gets 3.
    HRESULT Add(Variant, Variant, Variant, Variant, Variant, IDispatch** out) override {
        OFFICE_TRY {
            s_->controls.push_back(std::make_shared<ControlState>());
            return hand_out(make_object<CCommandBarControl>(s_->controls.back(),
                                                            static_cast<std::int32_t>(s_->controls.size())),
                            out);
        }
        OFFICE_CATCH(ICommandBarControls)
    }

private:
    std::shared_ptr<BarState> s_;
};

// Keeps the whole list beside its own bar because Delete has to take the bar out of that list.
class CCommandBar final : public Object<CCommandBar, DispatchImpl<ICommandBar>, ISupportErrorInfo> {
public:
    CCommandBar(std::shared_ptr<CommandBarsState> all, std::shared_ptr<BarState> s)
        : all_(std::move(all)), s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ICommandBar::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(s_->name), S_OK; }
    // Serves as both property and shortcut: without an index it returns the collection, with one
    // it returns that control directly, under the same range rules as get_Item.
    HRESULT get_Controls(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto controls = make_object<CCommandBarControls>(s_);
            if (!given(index)) return hand_out(controls, out);
            return controls->get_Item(index, out);
        }
        OFFICE_CATCH(ICommandBar)
    }
    HRESULT get_Visible(VBool* out) override { return *out = vbool(s_->visible), S_OK; }
    HRESULT put_Visible(VBool v) override { return s_->visible = v != 0, S_OK; }
    HRESULT get_Enabled(VBool* out) override { return *out = vbool(s_->enabled), S_OK; }
    HRESULT put_Enabled(VBool v) override { return s_->enabled = v != 0, S_OK; }
    // Removes the bar by identity of the shared state, not by name. A second call finds nothing to
    // erase and still succeeds. This wrapper and others keep the state alive, so deleted is set to
    // let its holders tell that the bar is gone.
    HRESULT Delete() override {
        std::erase(all_->bars, s_);
        s_->deleted = true;
        return S_OK;
    }

private:
    std::shared_ptr<CommandBarsState> all_;
    std::shared_ptr<BarState> s_;
};

class CCommandBars final : public Object<CCommandBars, DispatchImpl<ICommandBars>, ISupportErrorInfo> {
public:
    explicit CCommandBars(std::shared_ptr<CommandBarsState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ICommandBars::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(s_->bars.size()), S_OK; }
    // A string is looked up by name, ignoring case; anything else must convert to a position from
    // 1 to the number of bars. An unknown name and a bad position give different error codes.
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            if (is_text_index(index)) {
                const std::u16string name = to_text(index, "Index");
                for (const auto& b : s_->bars) {
                    if (equals_ignore_case(b->name, name)) return hand_out(make_object<CCommandBar>(s_, b), out);
                }
                fail(E_INVALIDARG, "There is no command bar named " + to_utf8(name));
            }
            const auto n = position_of(index, s_->bars.size(), "Index");
            return hand_out(make_object<CCommandBar>(s_, s_->bars[n - 1]), out);
        }
        OFFICE_CATCH(ICommandBars)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& b : s_->bars) {
                auto bar = make_object<CCommandBar>(s_, b);
                items.push_back(Variant::dispatch(bar.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ICommandBars)
    }
    // Without a name the bar is called after the new count: with two bars present it becomes
    // "Custom 3". The duplicate test covers given and generated names alike and ignores case, as
    // the lookup in get_Item does, so a name finds at most one bar added here. It runs before the
    // insertion, and a refused name leaves the list unchanged.
    HRESULT Add(Variant name, Variant, Variant, Variant, IDispatch** out) override {
        OFFICE_TRY {
            auto bar = std::make_shared<BarState>();
            bar->name = given(name) ? to_text(name, "Name") : u"Custom " + to_u16(std::to_string(s_->bars.size() + 1));
            for (const auto& b : s_->bars) {
                if (equals_ignore_case(b->name, bar->name))
                    fail(E_INVALIDARG, "A command bar named " + to_utf8(bar->name) + " exists already");
            }
            s_->bars.push_back(bar);
            return hand_out(make_object<CCommandBar>(s_, bar), out);
        }
        OFFICE_CATCH(ICommandBars)
    }

private:
    std::shared_ptr<CommandBarsState> s_;
};

// ---- add-ins ----

class CAddIn final : public Object<CAddIn, DispatchImpl<IAddIn>, ISupportErrorInfo> {
public:
    // The whole list is kept only for its changed callback, which put_Installed has to call.
    CAddIn(std::shared_ptr<AddInsState> all, std::shared_ptr<AddInState> s) : all_(std::move(all)), s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IAddIn::iid ? S_OK : S_FALSE; }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(s_->name), S_OK; }
    HRESULT get_Path(Bstr* out) override { return *out = Bstr(s_->path), S_OK; }
    HRESULT get_FullName(Bstr* out) override { return *out = Bstr(s_->path + u"/" + s_->name), S_OK; }
    HRESULT get_Installed(VBool* out) override { return *out = vbool(s_->installed), S_OK; }
    // The flag is set before the callback runs, so the callback sees the new value. It is called
    // even if the value stays the same.
    HRESULT put_Installed(VBool v) override {
        s_->installed = v != 0;
        if (all_->changed) all_->changed();
        return S_OK;
    }

private:
    std::shared_ptr<AddInsState> all_;
    std::shared_ptr<AddInState> s_;
};

class CAddIns final : public Object<CAddIns, DispatchImpl<IAddIns>, ISupportErrorInfo> {
public:
    explicit CAddIns(std::shared_ptr<AddInsState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IAddIns::iid ? S_OK : S_FALSE; }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(s_->addins.size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            if (is_text_index(index)) {
                const std::u16string name = to_text(index, "Index");
                for (const auto& a : s_->addins) {
                    if (equals_ignore_case(a->name, name)) return hand_out(make_object<CAddIn>(s_, a), out);
                }
                fail(E_INVALIDARG, "There is no add-in named " + to_utf8(name));
            }
            const auto n = position_of(index, s_->addins.size(), "Index");
            return hand_out(make_object<CAddIn>(s_, s_->addins[n - 1]), out);
        }
        OFFICE_CATCH(IAddIns)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& a : s_->addins) {
                auto addin = make_object<CAddIn>(s_, a);
                items.push_back(Variant::dispatch(addin.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IAddIns)
    }
    // Adding the same file again returns the existing entry instead of a second one; the
    // comparison uses the absolute path, so different relative spellings meet. The second argument
    // is read as Install only when the word flag is set, and it can only switch an add-in on:
    // False leaves an installed entry installed. changed is called in either case, after the list
    // is complete.
    HRESULT Add(const Bstr& file_name, Variant second, IDispatch** out) override {
        OFFICE_TRY {
            const std::filesystem::path p(absolute_path(file_name.str()));
            std::error_code ec;
            if (!std::filesystem::is_regular_file(p, ec)) fail(E_INVALIDARG, "Add-in file not found: " + p.string());
            const std::u16string name = to_u16(p.filename().string());
            const std::u16string dir = to_u16(p.parent_path().string());
            std::shared_ptr<AddInState> found;
            for (const auto& a : s_->addins) {
                // Name and folder are compared exactly here, unlike the lookup by name in
                // get_Item, which ignores case.
                if (a->name == name && a->path == dir) found = a;
            }
            if (!found) {
                found = std::make_shared<AddInState>();
                found->name = name;
                found->path = dir;
                s_->addins.push_back(found);
            }
            if (s_->word && given(second) && to_boolean(second, "Install")) found->installed = true;
            if (s_->changed) s_->changed();
            return hand_out(make_object<CAddIn>(s_, found), out);
        }
        OFFICE_CATCH(IAddIns)
    }

private:
    std::shared_ptr<AddInsState> s_;
};

// ---- embedding ----

class CFrame final : public Object<CFrame, IOleInPlaceFrame> {
public:
    // A frame that does no more than report a window token. A zero token is still written to the
    // caller, together with E_FAIL.
    explicit CFrame(WindowToken w) : w_(w) {}
    HRESULT GetWindow(WindowToken* out) override {
        if (!out) return E_POINTER;
        *out = w_;
        return w_ ? S_OK : E_FAIL;
    }

private:
    WindowToken w_;
};

// The host's side of an embedded control: the control asks it for its container, its extended
// object and its window. Container and extended object come from callbacks run at the time of the
// question, so the site does not hold those objects itself and their owners can change the answer.
class CSite final : public Object<CSite, IOleClientSite, IOleControlSite, IOleInPlaceSite> {
public:
    explicit CSite(SiteLinks links) : links_(std::move(links)) {}
    // The output is cleared before anything can fail, so a caller never sees a stale pointer. A
    // missing callback and a callback that returns null are treated alike.
    HRESULT GetContainer(IOleContainer** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<IOleContainer> c = links_.container ? links_.container() : nullptr;
        if (!c) return E_NOINTERFACE;
        return c.copy_to(out);
    }
    // Nothing is written here because the host fetches a control's state itself, through
    // save_control_bag.
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetExtendedControl(IDispatch** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        ComPtr<IDispatch> d = links_.extended_control ? links_.extended_control() : nullptr;
        if (!d) return E_FAIL;
        return d.copy_to(out);
    }
    HRESULT GetWindow(WindowToken* out) override {
        if (!out) return E_POINTER;
        *out = links_.window;
        return links_.window ? S_OK : E_FAIL;
    }
    // Each call makes a new frame object, and detach passes its only reference to the caller, who
    // must release it.
    HRESULT GetWindowContext(IOleInPlaceFrame** frame) override {
        if (!frame) return E_POINTER;
        *frame = nullptr;
        if (!links_.window) return E_FAIL;
        *frame = make_object<CFrame>(links_.window).detach();
        return S_OK;
    }

private:
    SiteLinks links_;
};

}  // namespace

// The state is shared, not copied, so objects made from the same state by separate calls show the
// same bars.
ComPtr<ICommandBars> make_command_bars(std::shared_ptr<CommandBarsState> state) {
    return make_object<CCommandBars>(std::move(state));
}

ComPtr<IAddIns> make_add_ins(std::shared_ptr<AddInsState> state) { return make_object<CAddIns>(std::move(state)); }

namespace {
std::string add_ins_key(std::string_view host) { return "Software\\ZetaOffice\\" + std::string(host) + "\\AddIns"; }
}  // namespace

// Adds the stored entries to whatever state already holds and does not call changed, so loading
// does not set off a save. Without a registry, or without the key, state is left as it was.
void load_add_ins(AddInsState& state, std::string_view host) {
    auto reg = registry::Registry::open_default();
    if (!reg) return;
    const std::string key = add_ins_key(host);
    std::vector<std::string> entries;
    if (reg->enum_subkeys(registry::Hive::CurrentUser, key, &entries) != registry::Error::Ok) return;
    // The subkeys are numbers written as text by store_add_ins. Shorter names come first, which
    // puts "2" before "10"; plain text order would put "10" first and shuffle the add-ins once
    // there are ten.
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const std::string& e : entries) {
        const std::string sub = key + "\\" + e;
        std::string name, path;
        std::uint32_t installed = 0;
        // An entry without a name or a path is skipped, and the rest are still loaded.
        if (reg->get_string(registry::Hive::CurrentUser, sub, "Name", &name) != registry::Error::Ok ||
            reg->get_string(registry::Hive::CurrentUser, sub, "Path", &path) != registry::Error::Ok)
            continue;
        // The result is not checked: installed was preset to 0, so a missing value does not cost
        // the entry.
        reg->get_dword(registry::Hive::CurrentUser, sub, "Installed", &installed);
        auto a = std::make_shared<AddInState>();
        a->name = to_u16(name);
        a->path = to_u16(path);
        a->installed = installed != 0;
        state.addins.push_back(std::move(a));
    }
}

void store_add_ins(const AddInsState& state, std::string_view host) {
    auto reg = registry::Registry::open_default();
    if (!reg) return;
    const std::string key = add_ins_key(host);
    // The old key goes first because entries are numbered by position. If a list of three shrinks
    // to two, subkey 3 would otherwise stay behind and come back at the next load.
    reg->delete_key(registry::Hive::CurrentUser, key, true);
    for (std::size_t i = 0; i < state.addins.size(); ++i) {
        // Numbering from 1 in list order is what lets load_add_ins restore the same order.
        const std::string sub = key + "\\" + std::to_string(i + 1);
        reg->create_key(registry::Hive::CurrentUser, sub);
        reg->set_string(registry::Hive::CurrentUser, sub, "Name", to_utf8(state.addins[i]->name));
        reg->set_string(registry::Hive::CurrentUser, sub, "Path", to_utf8(state.addins[i]->path));
        reg->set_dword(registry::Hive::CurrentUser, sub, "Installed", state.addins[i]->installed ? 1 : 0);
    }
}

// The temporary object lives until the end of this expression, by which time the returned pointer
// must have its own reference.
ComPtr<IOleClientSite> make_site(SiteLinks links) {
    return ComPtr<IOleClientSite>(make_object<CSite>(std::move(links)).get());
}

// Hands out 0x00010010, then 0x00010020 and so on. Starting above zero matters because CFrame and
// CSite take a zero token to mean "no window". The atomic step keeps two threads from getting the
// same token.
WindowToken next_window_token() {
    static std::atomic<WindowToken> next{0x00010010};
    return next.fetch_add(0x10);
}

// Close comes before the site is withdrawn, since a control may still call its site while closing.
// Clearing the site then makes the control drop its reference to it. Nothing is saved here, so a
// state worth keeping must be fetched with save_control_bag first.
ControlEntry::~ControlEntry() {
    if (auto ole = object.try_query<IOleObject>()) {
        ole->Close(OLECLOSE_NOSAVE);
        ole->SetClientSite(nullptr);
    }
}

void create_control(ControlEntry& entry, const std::u16string& progid, const std::vector<std::uint8_t>* bag) {
    CLSID clsid;
    HRESULT hr = clsid_from_progid(progid, &clsid);
    if (failed(hr)) fail(hr, "No control is registered as " + to_utf8(progid));
    ComPtr<IUnknown> obj;
    hr = co_create_instance(clsid, nullptr, IUnknown::iid, obj.put_void());
    if (failed(hr)) {
        // Fetches the error information right after the failure, before another call can replace
        // it, and adds the control's own reason to the message if there is one.
        const std::string why = read_error_fields(take_error_info().get()).description.utf8();
        fail(hr, "The control " + to_utf8(progid) + " cannot be created" + (why.empty() ? "" : ": " + why));
    }
    // A control without IDispatch is refused, because clients could not reach its properties and
    // methods.
    if (!obj.try_query<IDispatch>()) fail(E_NOINTERFACE, "The control " + to_utf8(progid) + " is not automatable");
    // The site is set before the properties are loaded, so the control can already question its
    // host during Load or InitNew.
    if (auto ole = obj.try_query<IOleObject>()) throw_if_failed(ole->SetClientSite(entry.site.get()));
    if (auto persist = obj.try_query<IPersistPropertyBag>()) {
        // A null pointer and an empty vector differ: null means a new control and leads to
        // InitNew, while an empty vector is still handed to Load. A control gets one of the two
        // calls, not both.
        if (bag) {
            ComPtr<PropertyBag> pb;
            throw_if_failed(PropertyBag::from_contents(Variant(SafeArray::from<std::uint8_t>(VT_UI1, *bag)), &pb));
            hr = persist->Load(pb.get(), nullptr);
            if (failed(hr)) fail(hr, "The control " + to_utf8(progid) + " could not load its saved properties");
        } else {
            persist->InitNew();
        }
    }
    entry.progid = progid;
    entry.object = obj;
    // From here on the live object is the source of the properties. Clearing this last also allows
    // a caller to pass entry.dormant_bag itself as bag, since it has been read by now.
    entry.dormant_bag.clear();
}

// A control that was never created returns its stored bytes unchanged, so saving a document does
// not lose the settings of a control that could not or did not run. A live control without
// property bag support gives an empty result.
std::vector<std::uint8_t> save_control_bag(const ControlEntry& entry) {
    if (!entry.object) return entry.dormant_bag;
    auto persist = entry.object.try_query<IPersistPropertyBag>();
    if (!persist) return {};
    auto bag = make_object<PropertyBag>();
    // The two flags ask the control to clear its modified mark and to write all its properties,
    // including those still at their defaults.
    const HRESULT hr = persist->Save(bag.get(), true, true);
    if (failed(hr)) fail(hr, "The control " + to_utf8(entry.name) + " could not save its properties");
    return bag->contents();
}

// Returns the raw bytes with their format. The format is judged from the content, so a PNG named
// .jpg is still recognised as PNG.
std::pair<std::vector<std::uint8_t>, package::PictureFormat> read_picture_file(const std::u16string& name) {
    const std::string path = absolute_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(E_INVALIDARG, "Picture file not found: " + path);
    // The extra parentheses around the first iterator are needed; without them the line would
    // declare a function instead of a vector.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) fail(E_FAIL, "Picture file cannot be read: " + path);
    const auto fmt = package::sniff_picture_format(bytes);
    if (!fmt) fail(E_INVALIDARG, "Not a picture this host can place (PNG, JPEG, GIF, BMP, WMF, EMF): " + path);
    return {std::move(bytes), *fmt};
}

}  // namespace zeta::office
