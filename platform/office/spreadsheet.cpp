// The spreadsheet host: application, workbooks, worksheets, ranges, shapes, embedded
// controls and charts, saved as .xlsx packages.
#include "platform/office/spreadsheet.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "platform/automation/class_factory.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/convert.h"
#include "platform/office/spreadsheet_state.h"

namespace zeta::office {

using namespace automation;

// Keeps one copy of each distinct format text and returns its address, so many cells can share a
// pointer and equal texts give the same pointer. Entries are not removed again, which is what lets
// a cell hold the pointer without owning the text.
NumberFormat intern_number_format(std::u16string_view text) {
    static std::mutex lock;
    static std::unordered_set<std::u16string> texts;  // nodes stay put: pointers into it last
    const std::lock_guard<std::mutex> hold(lock);
    // emplace hands back the node already there when the text is known, so a repeated format adds
    // nothing to the set.
    return &*texts.emplace(text).first;
}

namespace {

// ---- state helpers ----

std::shared_ptr<WorkbookState> workbook_of(const SheetState& s) {
    // The sheet holds its workbook weakly, so a view that a script kept after closing fails here.
    // Three cases end the same way: the workbook is gone, it is closed, or this sheet was deleted
    // while its workbook stays open.
    auto wb = s.workbook.lock();
    if (!wb || wb->closed || s.deleted) fail_deleted();
    return wb;
}

// For calls that start at a workbook and have to reach the application's selection or events. The
// link is weak, so an application state that is gone and a workbook that is closed both fail as
// deleted.
std::shared_ptr<AppState> app_of(const WorkbookState& wb) {
    auto app = wb.app.lock();
    if (!app || wb.closed) fail_deleted();
    return app;
}

// Runs workbook_of for its checks alone and drops the workbook it returns. Meant for calls that go
// on to touch just the sheet's own state.
void check_live(const SheetState& s) { (void)workbook_of(s); }

// A sheet of the opened file is kept as the file has it: the package layer copies it
// unchanged, so its cells are neither read nor written here (a write would be lost
// at the next save). Pictures and controls can still be added to it.
void check_cells_editable(const SheetState& s) {
    // Liveness is tested first, so a closed workbook is reported as deleted and not as one whose
    // cells are kept.
    check_live(s);
    if (s.from_file)
        fail(E_FAIL, "The cells of " + to_utf8(s.name) +
                         ", a sheet of the opened workbook, are kept as the file has them: add a new sheet for new data");
}

// Matches without regard to case, the same rule check_sheet_name uses for uniqueness. Chart sheets
// are searched as well, so a caller that needs cells has to test chart_sheet itself. Null means
// there is no such sheet.
std::shared_ptr<SheetState> find_sheet(const WorkbookState& wb, std::u16string_view name) {
    for (const auto& s : wb.sheets) {
        if (equals_ignore_case(s->name, name)) return s;
    }
    return nullptr;
}

// Leaves the chart sheets out but keeps workbook order, so a place in this list can differ from
// the place in wb.sheets: with Sheet1, Chart1, Sheet2 the second worksheet is third in the
// workbook.
std::vector<std::shared_ptr<SheetState>> worksheets_of(const WorkbookState& wb) {
    std::vector<std::shared_ptr<SheetState>> out;
    for (const auto& s : wb.sheets) {
        if (!s->chart_sheet) out.push_back(s);
    }
    return out;
}

// The width is in characters, not points. A column can have an entry that carries just an
// alignment or a number format, so the optional width is tested as well as the entry.
double column_width(const SheetState& s, int c) {
    const auto it = s.columns.find(c);
    return it != s.columns.end() && it->second.width ? *it->second.width : package::kDefaultColumnWidth;
}

// Distance in points from the sheet's left edge to the left edge of column c. It first takes all c
// - 1 columns before it as default ones, then corrects those with their own width. For c = 4 with
// only column 2 changed, that is three default widths plus the difference between column 2's width
// and the default.
double column_left(const SheetState& s, int c) {
    double left = 0;
    // Columns with their own width are few; the others are of the default width.
    left = (c - 1) * package::column_width_to_points(package::kDefaultColumnWidth);
    for (const auto& [col, cs] : s.columns) {
        // Stopping here relies on the columns being kept in ascending order; in another order,
        // corrections for later entries would be lost.
        if (col >= c) break;
        if (cs.width)
            left += package::column_width_to_points(*cs.width) -
                    package::column_width_to_points(package::kDefaultColumnWidth);
    }
    return left;
}

void check_sheet_name(const WorkbookState& wb, const SheetState* self, const std::u16string& name) {
    // The package layer's own rule is applied at once, so a name of the wrong form is refused when
    // it is given and not first at the save.
    const auto st = package::check_sheet_name(to_utf8(name));
    if (!st.ok()) fail(E_INVALIDARG, "Invalid sheet name \"" + to_utf8(name) + "\": a sheet name has 1 to 31 characters, none of : \\ / ? * [ ]");
    // self is left out of the comparison, so a sheet can take another casing of its own name, such
    // as "Data" for "data". For a sheet that is not in the workbook yet, self can be null and the
    // name is compared with all of them.
    for (const auto& s : wb.sheets) {
        if (s.get() != self && equals_ignore_case(s->name, name))
            fail(E_INVALIDARG, "That name is already taken: " + to_utf8(name));
    }
}

// Tries the stem plus the counter until the name is free, for example Sheet4 when Sheet3 is taken
// and the counter stands at 3. The counter belongs to the workbook and moves on with each try, so
// a number handed out earlier does not come back after its sheet is gone.
std::u16string next_sheet_name(WorkbookState& wb, std::u16string_view stem, int& counter) {
    for (;;) {
        std::u16string n = std::u16string(stem) + to_u16(std::to_string(counter++));
        if (!find_sheet(wb, n)) return n;
    }
}

// A cell's text value for runs and characters.
std::u16string cell_text(const Cell& c) {
    if (c.value.vt() == VT_BSTR) return c.value.as_bstr().str();
    if (c.value.is_empty()) return u"";
    // Other values go through the automation conversion, so a cell holding a number also has a
    // text that character positions and runs can refer to.
    Bstr s;
    to_bstr(c.value.variant(), &s);
    return s.str();
}

// What a script writes into a cell, as the cell keeps it.
Variant cell_value(const Variant& in) {
    // A by-reference argument is followed first, so the cases below see the value and not the
    // reference.
    const Variant v = in.is_byref() ? in.deref() : in;
    switch (v.vt()) {
        case VT_EMPTY:
        // An empty result makes store clear the cell, so writing Null has the same effect as
        // writing Empty.
        case VT_NULL: return Variant();
        case VT_BOOL: return v;
        case VT_BSTR: {
            double d = 0;
            const auto text = v.as_bstr().view();
            // Number-like text becomes a number, as the host's own entry does.
            if (!text.empty() && text.find_first_not_of(u" \t") != std::u16string_view::npos &&
                succeeded(parse_r8(text, &d)))
                return Variant(d);
            // Text that is empty, all blanks or no number stays text: "abc" ends here, while "12"
            // has left above as the number 12.
            return v;
        }
        case VT_DATE: return v;
        case VT_ERROR:
            // An optional argument that was left out arrives as an error value; it counts as
            // nothing written, while real error values are refused.
            if (v.is_missing()) return Variant();
            fail(DISP_E_TYPEMISMATCH, "An error value cannot be written into a cell");
        case VT_DISPATCH:
        case VT_UNKNOWN: fail(DISP_E_TYPEMISMATCH, "An object cannot be written into a cell");
        default: {
            // Types without a case of their own, such as the integers, are kept as doubles, so the
            // cells hold few kinds of value and the save needs a case for just those.
            double d = 0;
            if (failed(to_r8(v, &d))) fail(DISP_E_TYPEMISMATCH, "This value cannot be written into a cell");
            return Variant(d);
        }
    }
}

// Returns its argument so that a setter can check and use it in one expression; a bad value fails
// before anything is stored.
std::int32_t check_halign(std::int32_t v) {
    if (v != xlHAlignGeneral && v != xlHAlignLeft && v != xlHAlignCenter && v != xlHAlignRight)
        fail(E_INVALIDARG, "HorizontalAlignment must be 1 (general), -4131 (left), -4108 (centre) or -4152 (right)");
    return v;
}

// ---- views: forward declarations ----

ComPtr<IWorkbook> workbook_view(std::shared_ptr<WorkbookState> wb);
// Views are small objects made anew at each request, holding the state by shared_ptr. Two views of
// one sheet are different objects that see the same data, so scripts must not expect object
// identity, and nothing worth keeping may be stored in a view.
ComPtr<IWorksheet> sheet_view(std::shared_ptr<SheetState> s);
ComPtr<IRange> range_view(std::shared_ptr<SheetState> s, CellRect r);
ComPtr<IChart> chart_view(std::shared_ptr<ChartState> c);
ComPtr<IDispatch> any_sheet_view(std::shared_ptr<SheetState> s);
ComPtr<IDispatch> selection_view(AppState& app);
ComPtr<IDispatch> app_view(AppState& app);
// activate_workbook changes the application's active workbook and fires events; activate_sheet
// sets the active sheet inside one workbook and fires none. Callers that want a sheet in front
// need both.
void activate_workbook(AppState& app, const std::shared_ptr<WorkbookState>& wb);
void activate_sheet(WorkbookState& wb, const std::shared_ptr<SheetState>& s);
std::shared_ptr<SheetState> add_worksheet(const std::shared_ptr<WorkbookState>& wb, std::size_t position);

// Fails in two cases: through app_of for a closed workbook, and through app_view once the
// application object itself is gone.
ComPtr<IDispatch> application_of_workbook(const WorkbookState& wb) {
    auto app = app_of(wb);
    return app_view(*app);
}

// ---- ranges ----

class CRange final : public Object<CRange, DispatchImpl<IRange>, ISupportErrorInfo> {
public:
    // A range is a sheet plus a rectangle and copies no cells. Reads and writes go to the shared
    // sheet state each time, so two ranges over the same cells see each other's changes.
    CRange(std::shared_ptr<SheetState> s, CellRect r) : s_(std::move(s)), r_(r) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IRange::iid ? S_OK : S_FALSE; }

    // For CChart::SetSourceData, which needs the sheet and the rectangle behind the interface.
    const std::shared_ptr<SheetState>& sheet() const { return s_; }
    const CellRect& rect() const { return r_; }

    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of_workbook(*workbook_of(*s_)), out); }
        OFFICE_CATCH(IRange)
    }
    HRESULT get_Worksheet(IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            return hand_out(sheet_view(s_), out);
        }
        OFFICE_CATCH(IRange)
    }
    // The rectangle is fixed when the range is made, so Row and Column answer without asking
    // whether the sheet is still live.
    HRESULT get_Row(std::int32_t* out) override { return *out = r_.r1, S_OK; }
    HRESULT get_Column(std::int32_t* out) override { return *out = r_.c1, S_OK; }
    HRESULT get_Count(std::int32_t* out) override {
        // Multiplied in 64 bits, because rows times columns of a large range can pass what 32 bits
        // hold; the answer then stops at INT32_MAX instead of wrapping to a wrong number.
        const std::int64_t n = static_cast<std::int64_t>(r_.rows()) * r_.columns();
        *out = static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
        return S_OK;
    }
    // Left-out arguments mean absolute row and column in A1 style, so the plain call gives the
    // form $B$2. rect_of depends on that default form, as it feeds the result to parse_a1.
    HRESULT get_Address(Variant row_abs, Variant col_abs, Variant style, Variant, Variant relative_to,
                        Bstr* out) override {
        OFFICE_TRY {
            const bool ra = given(row_abs) ? to_boolean(row_abs, "RowAbsolute") : true;
            const bool ca = given(col_abs) ? to_boolean(col_abs, "ColumnAbsolute") : true;
            const std::int32_t st = given(style) ? to_int(style, "ReferenceStyle") : xlA1;
            std::pair<int, int> rel{1, 1};
            if (given(relative_to)) {
                const Variant d = relative_to.is_byref() ? relative_to.deref() : relative_to;
                auto other = ComPtr<IUnknown>(d.as_unknown()).try_query<IRange>();
                if (!other) fail(DISP_E_TYPEMISMATCH, "RelativeTo must be a range");
                // Only the top left corner of the other range is used, as the base that relative
                // references are measured from. Row and Column of a range do not fail, so the
                // starting values of 1 are replaced.
                std::int32_t rr = 1, cc = 1;
                other->get_Row(&rr);
                other->get_Column(&cc);
                rel = {rr, cc};
            }
            *out = Bstr(format_address(r_, ra, ca, st, rel));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }

    // One cell gives its bare value, a larger range a two-dimensional array whose bounds both
    // start at 1. The editable check guards this read as well: the cells of an opened file's sheet
    // are not loaded, so they would wrongly look empty.
    HRESULT get_Value(Variant* out) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            if (r_.rows() == 1 && r_.columns() == 1) {
                // find creates nothing, so reading an unused address leaves the sheet as it was
                // and gives an empty value.
                const Cell* cell = s_->cells.find(r_.r1, r_.c1);
                *out = cell ? cell->value.variant() : Variant();
                return S_OK;
            }
            const std::int64_t n = static_cast<std::int64_t>(r_.rows()) * r_.columns();
            if (n > 4'000'000) fail(E_OUTOFMEMORY, "The range is too large to read at once");
            SafeArray a(VT_VARIANT, {SafeArrayBound{static_cast<std::uint32_t>(r_.rows()), 1},
                                     SafeArrayBound{static_cast<std::uint32_t>(r_.columns()), 1}});
            s_->cells.for_each(r_.c1, r_.c2, r_.r1, r_.r2, [&](int row, int col, const Cell& cell) {
                // Just the cells that exist are visited; the other elements stay empty. The index
                // is rebased to the range and counts from 1: for a range starting at B4, cell C5
                // goes to element (2, 2).
                a.put({row - r_.r1 + 1, col - r_.c1 + 1}, cell.value.variant());
            });
            *out = Variant(std::move(a));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // An array is laid over the range from its top left corner: what exceeds the range is dropped,
    // and cells the array does not reach keep their content. A value that is no array goes into
    // each cell of the range. Conversion comes before storing, so a value that cannot be converted
    // leaves the sheet unchanged.
    HRESULT put_Value(Variant v) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            check_cells_editable(*s_);
            const Variant d = v.is_byref() ? v.deref() : v;
            if (d.is_array()) {
                const SafeArray& a = *d.as_array();
                if (a.dims() == 2 && (a.element_type() == VT_R8 || a.element_type() == VT_R4)) {
                    // Numbers need no conversion (and none can fail): straight from the
                    // array's storage into the cells, first dimension running fastest.
                    const int rows = std::min<int>(static_cast<int>(a.count(1)), r_.rows());
                    const int cols = std::min<int>(static_cast<int>(a.count(2)), r_.columns());
                    // The stride is the array's full first dimension, not the clipped row count. A
                    // 10 by 3 array written to four rows keeps stride 10, so its second column
                    // starts at element 10; with 4 the wrong elements would be read.
                    const std::size_t stride = a.count(1);
                    if (a.element_type() == VT_R8)
                        store_numbers(a.data<double>(), rows, cols, stride);
                    else
                        store_numbers(a.data<float>(), rows, cols, stride);
                } else if (a.dims() == 2) {
                    const int rows = std::min<int>(static_cast<int>(a.count(1)), r_.rows());
                    const int cols = std::min<int>(static_cast<int>(a.count(2)), r_.columns());
                    // A script's array may start at 0, 1 or another bound, so elements are
                    // addressed from the array's own lower bounds.
                    const std::int32_t l1 = a.lbound(1), l2 = a.lbound(2);
                    // Convert everything first: a bad element leaves the sheet unchanged.
                    std::vector<Variant> values(static_cast<std::size_t>(rows) * cols);
                    for (int i = 0; i < rows; ++i) {
                        for (int j = 0; j < cols; ++j) {
                            Variant e;
                            throw_if_failed(a.get({l1 + i, l2 + j}, &e));
                            // values is laid out row by row, cols to a row, so with three columns
                            // element (1, 2) sits at 1 * 3 + 2 = 5. The storing loop below uses
                            // the same formula.
                            values[static_cast<std::size_t>(i) * cols + j] = cell_value(e);
                        }
                    }
                    for (int i = 0; i < rows; ++i) {
                        for (int j = 0; j < cols; ++j) store(r_.r1 + i, r_.c1 + j, values[static_cast<std::size_t>(i) * cols + j]);
                    }
                } else if (a.dims() == 1) {
                    // A one-dimensional array fills a row.
                    const int cols = std::min<int>(static_cast<int>(a.count(1)), r_.columns());
                    // The row is converted once and then repeated on each row of the range: (1, 2,
                    // 3) written to A1:C2 puts 1, 2, 3 into both rows.
                    std::vector<Variant> values(cols);
                    for (int j = 0; j < cols; ++j) {
                        Variant e;
                        throw_if_failed(a.get({a.lbound(1) + j}, &e));
                        values[j] = cell_value(e);
                    }
                    for (int i = r_.r1; i <= r_.r2; ++i) {
                        for (int j = 0; j < cols; ++j) store(i, r_.c1 + j, values[j]);
                    }
                } else {
                    fail(E_INVALIDARG, "Only one- and two-dimensional arrays can be written into cells");
                }
            } else {
                // Converted once ahead of the loop, so a value that cannot be stored fails with no
                // cell touched.
                const Variant value = cell_value(d);
                // Bounds the work of one assignment; 2000 by 2000 cells is exactly the largest
                // product that still passes. The limit holds for an empty value too, so a very
                // large range cannot be cleared in one step.
                const std::int64_t n = static_cast<std::int64_t>(r_.rows()) * r_.columns();
                if (n > 4'000'000) fail(E_INVALIDARG, "The range is too large to fill");
                for (int i = r_.r1; i <= r_.r2; ++i) {
                    for (int j = r_.c1; j <= r_.c2; ++j) store(i, j, value);
                }
            }
            wb->saved = false;
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }

    // Takes the first column's width as the reference and gives Null as soon as another column
    // differs, so a script can tell a mixed range from an even one.
    HRESULT get_ColumnWidth(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            const double w = column_width(*s_, r_.c1);
            for (int c = r_.c1 + 1; c <= r_.c2 && c <= r_.c1 + 16384; ++c) {
                if (column_width(*s_, c) != w) return *out = Variant::null(), S_OK;
            }
            *out = Variant(w);
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // The width goes into the column's entry whatever rows the range has, so setting it on B2:B3
    // changes the whole of column B. The test is written as a negated "within 0 to 255", which
    // also turns away a value that is not a number.
    HRESULT put_ColumnWidth(Variant v) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            const double w = to_double(v, "ColumnWidth");
            if (!(w >= 0 && w <= 255)) fail(E_INVALIDARG, "ColumnWidth must be between 0 and 255 characters");
            for (int c = r_.c1; c <= r_.c2; ++c) s_->columns[c].width = w;
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // Folds the alignment over the range: the first value is the reference and one different value
    // is enough for Null. An alignment that was not set counts as general, so an unformatted range
    // reports general and not Null.
    HRESULT get_HorizontalAlignment(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            std::optional<std::int32_t> common;
            bool mixed = false;
            for_each_format([&](std::optional<std::int32_t> h, NumberFormat) {
                const std::int32_t v = h.value_or(xlHAlignGeneral);
                if (common && *common != v) mixed = true;
                common = v;
            });
            *out = mixed ? Variant::null() : Variant(common.value_or(xlHAlignGeneral));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // The value is converted and checked before set_format starts, so a wrong one changes no cell.
    HRESULT put_HorizontalAlignment(Variant v) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            const std::int32_t h = check_halign(to_int(v, "HorizontalAlignment"));
            set_format([&](auto& target) { target.halign = h; });
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // Works like the alignment, with a missing format read as General. The views in common point
    // to interned texts or to a literal, so they stay valid from one callback to the next. Texts
    // are compared, so an explicit General equals a missing one.
    HRESULT get_NumberFormat(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            std::optional<std::u16string_view> common;
            bool mixed = false;
            for_each_format([&](std::optional<std::int32_t>, NumberFormat f) {
                const std::u16string_view v = f ? std::u16string_view(*f) : std::u16string_view(u"General");
                if (common && *common != v) mixed = true;
                common = v;
            });
            *out = mixed ? Variant::null() : Variant(Bstr(common.value_or(u"General")));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // The empty text means General. The format is interned once here, ahead of the loop in
    // set_format, so each cell stores just the shared pointer and the lock is not taken for each
    // cell.
    HRESULT put_NumberFormat(Variant v) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            std::u16string f = to_text(v, "NumberFormat");
            if (f.empty()) f = u"General";
            if (f.size() > 255) fail(E_INVALIDARG, "A number format has at most 255 characters");
            const NumberFormat shared = intern_number_format(f);
            set_format([&](auto& target) { target.number_format = shared; });
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // Rows have no height of their own in this state, so Top is plain arithmetic: row 5 starts
    // four default heights down.
    HRESULT get_Top(Variant* out) override {
        return *out = Variant((r_.r1 - 1) * package::kDefaultRowHeight), S_OK;
    }
    HRESULT get_Left(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            *out = Variant(column_left(*s_, r_.c1));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // Taken as the difference of two left edges, so columns with their own width are counted
    // properly: for B:D it is the left edge of column 5 minus that of column 2.
    HRESULT get_Width(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            *out = Variant(column_left(*s_, r_.c2 + 1) - column_left(*s_, r_.c1));
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    HRESULT get_Height(Variant* out) override {
        return *out = Variant(r_.rows() * package::kDefaultRowHeight), S_OK;
    }
    // Acts on the range's top left cell only. Start counts from 1 for the script and becomes an
    // offset from 0, so Start 3 is passed on as 2. Without Length the target's length stays unset,
    // which is different from a length of 0.
    HRESULT get_Characters(Variant start, Variant length, IDispatch** out) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            const std::int32_t st = given(start) ? to_int(start, "Start") : 1;
            if (st < 1) fail(E_INVALIDARG, "Start counts characters from 1");
            std::optional<std::size_t> len;
            if (given(length)) {
                const std::int32_t l = to_int(length, "Length");
                if (l < 0) fail(E_INVALIDARG, "Length must not be negative");
                len = static_cast<std::size_t>(l);
            }
            FontTarget t = cell_target(static_cast<std::size_t>(st - 1), len);
            auto sheet = s_;
            const int row = r_.r1, col = r_.c1;
            return hand_out(make_characters(
                                t,
                                [sheet, row, col] {
                                    // The text is looked up each time it is asked for, so the
                                    // object follows later changes to the cell, and a cell that
                                    // was erased reads as empty text.
                                    const Cell* cell = sheet->cells.find(row, col);
                                    return cell ? cell_text(*cell) : std::u16string();
                                },
                                [sheet, row, col](std::u16string text) {
                                    // Text set this way skips cell_value, so "12" stays text here
                                    // while put_Value would turn it into a number. at makes the
                                    // cell when there was none.
                                    sheet->cells.at(row, col).value = CellValue(Variant(Bstr(text)));
                                }),
                            out);
        }
        OFFICE_CATCH(IRange)
    }
    // The font covers the whole text of the top left cell: offset 0 and no length.
    HRESULT get_Font(IDispatch** out) override {
        OFFICE_TRY {
            check_cells_editable(*s_);
            return hand_out(make_font(cell_target(0, std::nullopt)), out);
        }
        OFFICE_CATCH(IRange)
    }
    // Without indexes this is the range itself; with one or two of them get_Item does the work.
    HRESULT get_Cells(Variant row, Variant column, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            if (!given(row) && !given(column)) return hand_out(range_view(s_, r_), out);
            return get_Item(row, column, out);
        }
        OFFICE_CATCH(IRange)
    }
    // Indexes are relative to the range's top left cell and may reach past its edge as long as the
    // result lies on the sheet: in B2:C3 the index (5, 1) gives B6. The sums are made in 64 bits
    // so that a huge index fails the bounds test and does not overflow.
    HRESULT get_Item(Variant row, Variant column, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            std::int64_t rr = 0, cc = 0;
            if (given(column)) {
                rr = to_int(row, "RowIndex");
                cc = to_int(column, "ColumnIndex");
            } else {
                // One index counts across the range's rows.
                const std::int64_t n = to_int(row, "RowIndex");
                if (n < 1) fail(E_INVALIDARG, "The cell index counts from 1");
                // Splits the running index into row and column: in a range three columns wide, 5
                // gives row (5 - 1) / 3 + 1 = 2 and column (5 - 1) % 3 + 1 = 2.
                rr = (n - 1) / r_.columns() + 1;
                cc = (n - 1) % r_.columns() + 1;
            }
            const std::int64_t abs_r = r_.r1 + rr - 1, abs_c = r_.c1 + cc - 1;
            if (rr < 1 || cc < 1 || abs_r > kMaxRows || abs_c > kMaxColumns)
                fail(E_INVALIDARG, "The cell (" + std::to_string(abs_r) + ", " + std::to_string(abs_c) +
                                       ") lies outside the sheet");
            const CellRect cell{static_cast<int>(abs_r), static_cast<int>(abs_c), static_cast<int>(abs_r),
                                static_cast<int>(abs_c)};
            return hand_out(range_view(s_, cell), out);
        }
        OFFICE_CATCH(IRange)
    }
    // Column n of the range, over the range's own rows: for C1:E5 the index 2 gives D1:D5. The
    // upper bound tested is the sheet's, so an index may go past the range's last column.
    HRESULT get_Columns(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            if (!given(index)) return hand_out(range_view(s_, r_), out);
            const std::int32_t n = to_int(index, "Index");
            if (n < 1 || r_.c1 + n - 1 > kMaxColumns) fail(E_INVALIDARG, "The column lies outside the sheet");
            return hand_out(range_view(s_, CellRect{r_.r1, r_.c1 + n - 1, r_.r2, r_.c1 + n - 1}), out);
        }
        OFFICE_CATCH(IRange)
    }
    // The result spans all rows, which makes whole_columns true for it: formats set through it go
    // into the column entries and not only into single cells.
    HRESULT get_EntireColumn(IDispatch** out) override {
        OFFICE_TRY { return hand_out(range_view(s_, CellRect{1, r_.c1, kMaxRows, r_.c2}), out); }
        OFFICE_CATCH(IRange)
    }
    // Activates the sheet, makes the range's top left cell the active cell and records the
    // rectangle as the application's selection. The active chart is cleared here as well, because
    // activate_sheet does so only when the sheet changes. The selection is reset before it is
    // filled, so nothing of an earlier chart selection stays behind.
    HRESULT Select(Variant* out) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            auto app = app_of(*wb);
            activate_sheet(*wb, s_);
            s_->active_row = r_.r1;
            s_->active_col = r_.c1;
            wb->active_chart = nullptr;
            app->selection = SelectionState{};
            app->selection.kind = SelectionState::Kind::range;
            app->selection.sheet = s_;
            app->selection.rect = r_;
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IRange)
    }
    // Does the same as Select, so activating one cell inside a larger selection makes that cell
    // the whole selection.
    HRESULT Activate(Variant* out) override { return Select(out); }

private:
    // Stores one value that has been through cell_value. Clearing does not simply drop the cell:
    // one that still carries an alignment, a number format or text runs has to stay with its value
    // emptied, and only a cell with none of them is erased. An address without a cell stays
    // without one.
    void store(int row, int col, const Variant& value) {
        if (value.is_empty()) {
            if (Cell* cell = s_->cells.find(row, col)) {
                cell->value = CellValue();
                if (!cell->halign && !cell->number_format && cell->runs.empty()) s_->cells.erase(row, col);
            }
            return;
        }
        Cell& cell = s_->cells.at(row, col);
        if (value.vt() == VT_DATE) {
            // A date is a number of days shown as a date, as the host's own entry does.
            cell.value = CellValue(value.as_date());
            // A format chosen earlier for the cell wins; the date format is for cells that have
            // none of their own.
            if (!cell.number_format) cell.number_format = intern_number_format(u"m/d/yyyy h:mm");
            return;
        }
        cell.value = CellValue(value);
    }
    // Writes the block column by column, which suits both sides: the array's first dimension lies
    // contiguous in memory, and the sheet fills one column at a time. The values are widened to
    // double, the one number type kept in cells.
    template <class T>
    void store_numbers(std::span<const T> data, int rows, int cols, std::size_t stride) {
        for (int j = 0; j < cols; ++j) {
            const T* column = data.data() + static_cast<std::size_t>(j) * stride;
            // The source index is rebased by the range's first row, so for a range starting at row
            // 5 the cell in row 5 takes element 0. fill also makes the cells that do not exist
            // yet.
            s_->cells.fill(r_.c1 + j, r_.r1, r_.r1 + rows - 1, [&](int row, Cell& cell) {
                cell.value = CellValue(static_cast<double>(column[row - r_.r1]));
            });
        }
    }
    // True for ranges from the first to the last row. For these the format calls use one entry per
    // column and avoid creating a cell for each row.
    bool whole_columns() const { return r_.r1 == 1 && r_.r2 == kMaxRows; }
    // Calls f once for each place whose format counts. For whole columns that is one call per
    // column, made from the column entry alone; otherwise it is one call per cell, where the
    // cell's own setting wins over its column's. A place without settings is reported as unset,
    // not skipped.
    template <class F>
    void for_each_format(F&& f) {
        if (whole_columns()) {
            for (int c = r_.c1; c <= r_.c2; ++c) {
                const auto it = s_->columns.find(c);
                if (it == s_->columns.end())
                    f(std::nullopt, nullptr);
                else
                    f(it->second.halign, it->second.number_format);
            }
            return;
        }
        const std::int64_t n = static_cast<std::int64_t>(r_.rows()) * r_.columns();
        // Reading visits each address, used or not, so the size is limited; 1000 by 1000 cells
        // still pass.
        if (n > 1'000'000) fail(E_INVALIDARG, "The range is too large to read its format");
        for (int i = r_.r1; i <= r_.r2; ++i) {
            for (int j = r_.c1; j <= r_.c2; ++j) {
                const Cell* cell = s_->cells.find(i, j);
                const auto col = s_->columns.find(j);
                std::optional<std::int32_t> h;
                NumberFormat nf = nullptr;
                if (col != s_->columns.end()) {
                    h = col->second.halign;
                    nf = col->second.number_format;
                }
                if (cell) {
                    // Each attribute falls back by itself: a cell with its own alignment but no
                    // number format still shows the column's number format.
                    if (cell->halign) h = cell->halign;
                    if (cell->number_format) nf = cell->number_format;
                }
                f(h, nf);
            }
        }
    }
    // f is called with column entries as well as with cells, so it may use only members that both
    // have, as halign and number_format are.
    template <class F>
    void set_format(F&& f) {
        if (whole_columns()) {
            // A whole column keeps its format once; cells written there take it.
            for (int c = r_.c1; c <= r_.c2; ++c) f(s_->columns[c]);
            // Cells that exist already get the format too; otherwise a setting of their own would
            // go on hiding the new column format.
            s_->cells.for_each(r_.c1, r_.c2, 1, kMaxRows, [&](int, int, Cell& cell) { f(cell); });
            return;
        }
        const std::int64_t n = static_cast<std::int64_t>(r_.rows()) * r_.columns();
        if (n > 1'000'000) fail(E_INVALIDARG, "The range is too large to format cell by cell");
        // fill makes missing cells, so formatting an empty range adds entries to the sheet, one
        // for each address. That is why the limit above is needed.
        for (int j = r_.c1; j <= r_.c2; ++j) s_->cells.fill(j, r_.r1, r_.r2, [&](int, Cell& cell) { f(cell); });
    }
    // Describes the top left cell's text to the font and characters objects through callbacks.
    // They look the cell up at each use, since a pointer taken now would dangle once the cell is
    // erased, and they hold the sheet weakly, so a font object does not keep it alive.
    FontTarget cell_target(std::size_t start, std::optional<std::size_t> len) {
        FontTarget t;
        std::weak_ptr<SheetState> weak = s_;
        const int row = r_.r1, col = r_.c1;
        t.runs = [weak, row, col]() -> std::vector<Run>* {
            auto s = weak.lock();
            if (!s || s->deleted) return nullptr;
            // Makes the cell when it is missing, as the caller needs a place to put runs. The
            // length callback below uses find instead, so that merely asking for the length
            // creates nothing.
            return &s->cells.at(row, col).runs;
        };
        t.text_length = [weak, row, col]() -> std::size_t {
            auto s = weak.lock();
            if (!s) return 0;
            const Cell* cell = s->cells.find(row, col);
            return cell ? cell_text(*cell).size() : 0;
        };
        t.start = start;
        t.length = len;
        return t;
    }

    // Keeps the state alive, not the sheet usable: after closing, the liveness checks still fail
    // for this range.
    std::shared_ptr<SheetState> s_;
    // Corners count from 1 and are inclusive; the loops expect r1 <= r2 and c1 <= c2.
    CellRect r_;
};

ComPtr<IRange> range_view(std::shared_ptr<SheetState> s, CellRect r) { return make_object<CRange>(std::move(s), r); }

// A range from Range's arguments: texts in A1 form or range objects.
CellRect rect_of(const Variant& v, const char* what) {
    // Both forms end in parse_a1, so a range object and its address text give the same rectangle.
    const Variant d = v.is_byref() ? v.deref() : v;
    if (d.vt() == VT_DISPATCH || d.vt() == VT_UNKNOWN) {
        auto r = ComPtr<IUnknown>(d.as_unknown()).try_query<IRange>();
        if (!r) fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be an address or a range");
        Bstr a;
        // A range object is turned into its default address and parsed back. Only the coordinates
        // come over this way, not the sheet the range belongs to.
        throw_if_failed(r->get_Address(Variant::missing(), Variant::missing(), Variant::missing(), Variant::missing(),
                                       Variant::missing(), &a));
        const auto rect = parse_a1(a.view());
        if (!rect) fail(E_INVALIDARG, "Invalid range");
        return *rect;
    }
    const std::u16string text = to_text(d, what);
    const auto rect = parse_a1(text);
    if (!rect) fail(E_INVALIDARG, "Invalid cell address: \"" + to_utf8(text) + "\"");
    return *rect;
}

// Range with two arguments spans both, whichever order they come in: B5 and A2 give A2:B5, and
// A1:B2 with D4 gives A1:D4. With one argument the address stands as it is.
HRESULT range_of_sheet(const std::shared_ptr<SheetState>& s, const Variant& cell1, const Variant& cell2,
                       IDispatch** out) {
    check_live(*s);
    if (s->chart_sheet) fail(E_FAIL, "A chart sheet has no cells");
    CellRect r = rect_of(cell1, "Cell1");
    if (given(cell2)) {
        const CellRect b = rect_of(cell2, "Cell2");
        r = CellRect{std::min(r.r1, b.r1), std::min(r.c1, b.c1), std::max(r.r2, b.r2), std::max(r.c2, b.c2)};
    }
    return hand_out(range_view(s, r), out);
}

// Makes the range of the whole sheet and lets its get_Item do the indexing, so (2, 3) is C2 and a
// single index runs along row 1 before it reaches row 2. Since the range is just a rectangle, its
// size costs nothing.
HRESULT cells_of_sheet(const std::shared_ptr<SheetState>& s, const Variant& row, const Variant& column,
                       IDispatch** out) {
    check_live(*s);
    if (s->chart_sheet) fail(E_FAIL, "A chart sheet has no cells");
    auto all = range_view(s, CellRect{1, 1, kMaxRows, kMaxColumns});
    if (!given(row) && !given(column)) return hand_out(all, out);
    return all->get_Item(row, column, out);
}

// ---- charts ----

// Parts of a chart, for selection, borders and fills.
constexpr int kPartChart = 0;            // 1..n: series n
// Grid line parts are negative so they cannot meet series numbers, which start at 1. The axis
// index times 10 is taken off: the first axis has -1 for major and -2 for minor lines, the second
// -11 and -12. The plot area at -100 lies clear of both.
constexpr int kPartMajorGrid = -1;       // - axis index*10
constexpr int kPartMinorGrid = -2;
constexpr int kPartPlotArea = -100;

int grid_part(int axis, bool major) { return (major ? kPartMajorGrid : kPartMinorGrid) - axis * 10; }

// Finds the line that a part number stands for. The pointer leads into the chart's state, and
// SetSourceData replaces the series as a whole, so callers look it up at each use and must not
// keep it.
LineState* line_of(ChartState& c, int part) {
    if (part >= 1) {
        // A view can outlive its series, for example when new source data has fewer columns. Such
        // a part then fails as deleted.
        if (static_cast<std::size_t>(part) > c.series.size()) fail_deleted();
        return &c.series[part - 1].line;
    }
    if (part == kPartPlotArea) return &c.plot_border;
    for (int a = 0; a < 2; ++a) {
        if (part == grid_part(a, true)) return &c.axes[a].major_line;
        if (part == grid_part(a, false)) return &c.axes[a].minor_line;
    }
    fail(E_FAIL, "This part of the chart has no border");
}

// The selection is reset before it is filled, so nothing of an earlier one, such as its rectangle,
// stays behind. The meaning of part depends on kind: for an axis it is the axis index 0 or 1, for
// a chart_part the part number that line_of takes.
void select_part(const std::shared_ptr<ChartState>& c, SelectionState::Kind kind, int part) {
    auto wb = c->workbook.lock();
    if (!wb || wb->closed || c->deleted) fail_deleted();
    auto app = app_of(*wb);
    app->selection = SelectionState{};
    app->selection.kind = kind;
    app->selection.chart = c;
    app->selection.part = part;
}

// The counterpart of check_live for charts. A chart has its own deleted mark, which close_workbook
// sets for embedded charts and for chart sheets alike, as views can keep the chart state alive.
void check_chart(const ChartState& c) {
    auto wb = c.workbook.lock();
    if (!wb || wb->closed || c.deleted) fail_deleted();
}

std::int32_t check_weight(std::int32_t w) {
    if (w != xlHairline && w != xlThin && w != xlMedium && w != xlThick)
        fail(E_INVALIDARG, "Weight must be 1 (hairline), 2 (thin), -4138 (medium) or 4 (thick)");
    return w;
}
std::int32_t check_line_style(std::int32_t s) {
    if (s != xlContinuous && s != xlDash && s != xlDot && s != xlDashDot && s != xlDashDotDot && s != xlLineStyleNone)
        fail(E_INVALIDARG, "LineStyle must be one of the host's line styles (1 continuous, -4142 none, ...)");
    return s;
}
// Besides the two special negative values just the palette places 1 to 56 pass, so 0 is refused.
// to_package_line depends on this when it treats positive numbers as palette places.
std::int32_t check_color_index(std::int32_t i) {
    if (i != xlColorIndexAutomatic && i != xlColorIndexNone && (i < 1 || i > 56))
        fail(E_INVALIDARG, "ColorIndex must be 1 to 56 of the palette, -4105 (automatic) or -4142 (none)");
    return i;
}

// View of the border of one chart part: a series, the plot area or an axis's grid lines. It keeps
// the part number and not the line itself, and get and set look the line up at each access, so a
// border object stays usable after the series were replaced.
class CBorder final : public Object<CBorder, DispatchImpl<IBorder>, ISupportErrorInfo> {
public:
    CBorder(std::shared_ptr<ChartState> c, int part) : c_(std::move(c)), part_(part) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IBorder::iid ? S_OK : S_FALSE; }
    HRESULT get_ColorIndex(Variant* out) override { return get([&](LineState& l) { *out = Variant(l.color_index); }); }
    HRESULT put_ColorIndex(Variant v) override {
        return set([&](LineState& l) { l.color_index = check_color_index(to_int(v, "ColorIndex")); });
    }
    HRESULT get_Weight(Variant* out) override { return get([&](LineState& l) { *out = Variant(l.weight); }); }
    HRESULT put_Weight(Variant v) override {
        return set([&](LineState& l) { l.weight = check_weight(to_int(v, "Weight")); });
    }
    HRESULT get_LineStyle(Variant* out) override { return get([&](LineState& l) { *out = Variant(l.style); }); }
    HRESULT put_LineStyle(Variant v) override {
        return set([&](LineState& l) { l.style = check_line_style(to_int(v, "LineStyle")); });
    }

private:
    // Reads go through the same checks as writes but leave the line's set mark alone, so looking
    // at a border does not make it a chosen one.
    template <class F>
    HRESULT get(F&& f) {
        OFFICE_TRY {
            check_chart(*c_);
            f(*line_of(*c_, part_));
            return S_OK;
        }
        OFFICE_CATCH(IBorder)
    }
    // The change runs first and the mark follows, so a rejected value leaves the line both
    // unchanged and unmarked. to_package_line passes the mark on with the values.
    template <class F>
    HRESULT set(F&& f) {
        OFFICE_TRY {
            check_chart(*c_);
            LineState& l = *line_of(*c_, part_);
            f(l);
            l.set = true;
            return S_OK;
        }
        OFFICE_CATCH(IBorder)
    }
    std::shared_ptr<ChartState> c_;
    // A number as line_of takes it. It is fixed for the object's life, while the line it leads to
    // can change or vanish.
    int part_;
};

// View of the plot area's fill. Like CBorder it sends reads and writes through get and set, which
// check the chart first. It needs no part number, since CChartPart makes it for the plot area
// alone.
class CInterior final : public Object<CInterior, DispatchImpl<IInterior>, ISupportErrorInfo> {
public:
    explicit CInterior(std::shared_ptr<ChartState> c) : c_(std::move(c)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IInterior::iid ? S_OK : S_FALSE;
    }
    HRESULT get_ColorIndex(Variant* out) override { return get([&](FillState& f) { *out = Variant(f.color_index); }); }
    HRESULT put_ColorIndex(Variant v) override {
        return set([&](FillState& f) { f.color_index = check_color_index(to_int(v, "ColorIndex")); });
    }
    HRESULT get_PatternColorIndex(Variant* out) override {
        return get([&](FillState& f) { *out = Variant(f.pattern_color_index); });
    }
    HRESULT put_PatternColorIndex(Variant v) override {
        return set([&](FillState& f) { f.pattern_color_index = check_color_index(to_int(v, "PatternColorIndex")); });
    }
    HRESULT get_Pattern(Variant* out) override { return get([&](FillState& f) { *out = Variant(f.pattern); }); }
    HRESULT put_Pattern(Variant v) override {
        return set([&](FillState& f) {
            // Checked inside the callback, so a wrong pattern fails before the fill is changed or
            // marked as set.
            const std::int32_t p = to_int(v, "Pattern");
            if (p != xlPatternSolid && p != xlPatternNone && p != xlPatternAutomatic)
                fail(E_INVALIDARG, "Pattern must be 1 (solid), -4142 (none) or -4105 (automatic)");
            f.pattern = p;
        });
    }

private:
    template <class F>
    HRESULT get(F&& f) {
        OFFICE_TRY {
            check_chart(*c_);
            f(c_->plot_fill);
            return S_OK;
        }
        OFFICE_CATCH(IInterior)
    }
    // Marks the fill after the callback has succeeded, the same order that CBorder keeps.
    template <class F>
    HRESULT set(F&& f) {
        OFFICE_TRY {
            check_chart(*c_);
            f(c_->plot_fill);
            c_->plot_fill.set = true;
            return S_OK;
        }
        OFFICE_CATCH(IInterior)
    }
    std::shared_ptr<ChartState> c_;
};

// One class serves series, plot area and grid lines, told apart by the part number. get_Border and
// Select call line_of for its check alone, so a series that is gone fails right there and not at
// the first use of the border.
class CChartPart final : public Object<CChartPart, DispatchImpl<IChartPart>, ISupportErrorInfo> {
public:
    CChartPart(std::shared_ptr<ChartState> c, int part) : c_(std::move(c)), part_(part) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IChartPart::iid ? S_OK : S_FALSE;
    }
    // The name follows from the number and needs no live chart: part 2 is Series2, the plot area
    // has its own number, and what remains is taken for grid lines.
    HRESULT get_Name(Bstr* out) override {
        if (part_ >= 1) return *out = Bstr(u"Series" + to_u16(std::to_string(part_))), S_OK;
        if (part_ == kPartPlotArea) return *out = Bstr(u"Plot Area"), S_OK;
        return *out = Bstr(u"Gridlines"), S_OK;
    }
    HRESULT get_Border(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            line_of(*c_, part_);
            return hand_out(make_object<CBorder>(c_, part_), out);
        }
        OFFICE_CATCH(IChartPart)
    }
    HRESULT get_Interior(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            if (part_ != kPartPlotArea) fail(E_FAIL, "Only the plot area has an interior here");
            return hand_out(make_object<CInterior>(c_), out);
        }
        OFFICE_CATCH(IChartPart)
    }
    HRESULT Select(Variant* out) override {
        OFFICE_TRY {
            line_of(*c_, part_);
            select_part(c_, SelectionState::Kind::chart_part, part_);
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IChartPart)
    }

private:
    std::shared_ptr<ChartState> c_;
    int part_;
};

// The series of a chart, counting from 1. The index is at the same time the part number, so the
// second series is simply a CChartPart with part 2 and no table is needed between them.
class CSeriesCollection final
    : public Object<CSeriesCollection, DispatchImpl<ISeriesCollection>, ISupportErrorInfo> {
public:
    explicit CSeriesCollection(std::shared_ptr<ChartState> c) : c_(std::move(c)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ISeriesCollection::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(c_->series.size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            const std::int32_t n = to_int(index, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > c_->series.size())
                fail(DISP_E_BADINDEX, "The chart has no series " + std::to_string(n));
            return hand_out(make_object<CChartPart>(c_, n), out);
        }
        OFFICE_CATCH(ISeriesCollection)
    }
    // The objects are collected now, so the loop of a script visits the series there were at its
    // start, even if the source data changes meanwhile.
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (std::size_t i = 1; i <= c_->series.size(); ++i) {
                auto p = make_object<CChartPart>(c_, static_cast<int>(i));
                items.push_back(Variant::dispatch(p.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ISeriesCollection)
    }

private:
    std::shared_ptr<ChartState> c_;
};

// Which title: 0 the chart's, 1 the category axis's, 2 the value axis's.
TitleState& title_of(ChartState& c, int which) { return which == 0 ? c.title : c.axes[which - 1].title; }

// View of one title's text and runs, chosen by which_. Whether the title is shown is tested by the
// calls that hand this object out, not here, so an object a script already holds can go on
// changing the text after the title was hidden.
class CChartTitle final : public Object<CChartTitle, DispatchImpl<IChartTitle>, ISupportErrorInfo> {
public:
    CChartTitle(std::shared_ptr<ChartState> c, int which) : c_(std::move(c)), which_(which) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IChartTitle::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Text(Bstr* out) override {
        OFFICE_TRY {
            check_chart(*c_);
            *out = Bstr(title_of(*c_, which_).text);
            return S_OK;
        }
        OFFICE_CATCH(IChartTitle)
    }
    HRESULT put_Text(const Bstr& v) override {
        OFFICE_TRY {
            check_chart(*c_);
            title_of(*c_, which_).text = v.str();
            return S_OK;
        }
        OFFICE_CATCH(IChartTitle)
    }
    HRESULT get_Caption(Bstr* out) override { return get_Text(out); }
    HRESULT put_Caption(const Bstr& v) override { return put_Text(v); }
    // The arguments follow the same rules as for a cell's characters: Start counts from 1, so 1
    // becomes offset 0, and a missing Length leaves the length unset. The callbacks hold the
    // chart's state themselves, so they do not depend on this title object living on.
    HRESULT get_Characters(Variant start, Variant length, IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            const std::int32_t st = given(start) ? to_int(start, "Start") : 1;
            if (st < 1) fail(E_INVALIDARG, "Start counts characters from 1");
            std::optional<std::size_t> len;
            if (given(length)) {
                const std::int32_t l = to_int(length, "Length");
                if (l < 0) fail(E_INVALIDARG, "Length must not be negative");
                len = static_cast<std::size_t>(l);
            }
            auto c = c_;
            const int which = which_;
            return hand_out(make_characters(
                                target(static_cast<std::size_t>(st - 1), len),
                                [c, which] { return title_of(*c, which).text; },
                                [c, which](std::u16string text) { title_of(*c, which).text = std::move(text); }),
                            out);
        }
        OFFICE_CATCH(IChartTitle)
    }
    HRESULT get_Font(IDispatch** out) override {
        OFFICE_TRY { return hand_out(make_font(target(0, std::nullopt)), out); }
        OFFICE_CATCH(IChartTitle)
    }

private:
    // Unlike a cell's target this one holds its state strongly, so it cannot notice the end by a
    // failed lock; the chart's deleted mark takes that part, and null runs stand for a chart that
    // is gone.
    FontTarget target(std::size_t start, std::optional<std::size_t> len) {
        FontTarget t;
        auto c = c_;
        const int which = which_;
        t.runs = [c, which]() -> std::vector<Run>* { return c->deleted ? nullptr : &title_of(*c, which).runs; };
        t.text_length = [c, which] { return title_of(*c, which).text.size(); };
        t.start = start;
        t.length = len;
        return t;
    }
    std::shared_ptr<ChartState> c_;
    int which_;
};

// View of one of the chart's two axes, kept as an index into the chart's axis array. The switches
// and numbers live in the shared state and reach the file when to_package_axis runs at a save.
// Objects for titles and grid lines are handed out only while these are switched on.
class CAxis final : public Object<CAxis, DispatchImpl<IAxis>, ISupportErrorInfo> {
public:
    CAxis(std::shared_ptr<ChartState> c, int index) : c_(std::move(c)), i_(index) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IAxis::iid ? S_OK : S_FALSE; }

    HRESULT get_Type(std::int32_t* out) override { return *out = a().type, S_OK; }
    HRESULT get_HasTitle(VBool* out) override { return *out = vbool(a().title.has), S_OK; }
    HRESULT put_HasTitle(VBool v) override { return a().title.has = v != 0, S_OK; }
    // Titles are numbered 0 for the chart itself and 1 and 2 for its axes, hence the axis index
    // plus one.
    HRESULT get_AxisTitle(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            if (!a().title.has) fail(E_FAIL, "The axis has no title (set HasTitle first)");
            return hand_out(make_object<CChartTitle>(c_, i_ + 1), out);
        }
        OFFICE_CATCH(IAxis)
    }
    HRESULT get_HasMajorGridlines(VBool* out) override { return *out = vbool(a().major), S_OK; }
    HRESULT put_HasMajorGridlines(VBool v) override { return a().major = v != 0, S_OK; }
    HRESULT get_HasMinorGridlines(VBool* out) override { return *out = vbool(a().minor), S_OK; }
    HRESULT put_HasMinorGridlines(VBool v) override { return a().minor = v != 0, S_OK; }
    HRESULT get_MajorGridlines(IDispatch** out) override { return gridlines(true, out); }
    HRESULT get_MinorGridlines(IDispatch** out) override { return gridlines(false, out); }
    HRESULT get_MinimumScaleIsAuto(VBool* out) override { return *out = vbool(a().min_auto), S_OK; }
    // Turning auto off by itself makes the stored number count, whatever it is at that time, while
    // setting MinimumScale changes both together. Turning it on keeps the number but stops it from
    // being passed to the package.
    HRESULT put_MinimumScaleIsAuto(VBool v) override { return a().min_auto = v != 0, S_OK; }
    HRESULT get_MaximumScaleIsAuto(VBool* out) override { return *out = vbool(a().max_auto), S_OK; }
    HRESULT put_MaximumScaleIsAuto(VBool v) override { return a().max_auto = v != 0, S_OK; }
    HRESULT get_MinorUnitIsAuto(VBool* out) override { return *out = vbool(a().minor_auto), S_OK; }
    HRESULT put_MinorUnitIsAuto(VBool v) override { return a().minor_auto = v != 0, S_OK; }
    HRESULT get_MajorUnitIsAuto(VBool* out) override { return *out = vbool(a().major_auto), S_OK; }
    HRESULT put_MajorUnitIsAuto(VBool v) override { return a().major_auto = v != 0, S_OK; }
    HRESULT get_MinimumScale(double* out) override { return *out = a().min, S_OK; }
    // The other end is compared only while it is fixed. With 0 to 10 fixed, a move to 20 to 30 has
    // to set the maximum first, since a minimum of 20 fails against the old 10. Giving a number
    // also ends automatic scaling for this end.
    HRESULT put_MinimumScale(double v) override {
        OFFICE_TRY {
            if (!std::isfinite(v)) fail(E_INVALIDARG, "MinimumScale must be a finite number");
            if (!a().max_auto && v >= a().max) fail(E_INVALIDARG, "MinimumScale must be below MaximumScale");
            a().min = v;
            a().min_auto = false;
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }
    HRESULT get_MaximumScale(double* out) override { return *out = a().max, S_OK; }
    // Mirrors the minimum. Equal ends are refused too, as the scale would have no length. While
    // the minimum is automatic, its stored number is ignored and each finite value passes.
    HRESULT put_MaximumScale(double v) override {
        OFFICE_TRY {
            if (!std::isfinite(v)) fail(E_INVALIDARG, "MaximumScale must be a finite number");
            if (!a().min_auto && v <= a().min) fail(E_INVALIDARG, "MaximumScale must be above MinimumScale");
            a().max = v;
            a().max_auto = false;
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }
    HRESULT get_Crosses(std::int32_t* out) override { return *out = a().crosses, S_OK; }
    HRESULT put_Crosses(std::int32_t v) override {
        OFFICE_TRY {
            if (v != xlAxisCrossesAutomatic && v != xlAxisCrossesCustom && v != xlAxisCrossesMaximum &&
                v != xlAxisCrossesMinimum)
                fail(E_INVALIDARG, "Crosses must be -4105 (automatic), -4114 (custom), 2 (maximum) or 4 (minimum)");
            a().crosses = v;
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }
    HRESULT get_CrossesAt(double* out) override { return *out = a().crosses_at, S_OK; }
    // A position has a meaning only with custom crossing, so giving one switches Crosses over.
    // Setting Crosses later leaves the stored position as it is.
    HRESULT put_CrossesAt(double v) override {
        OFFICE_TRY {
            if (!std::isfinite(v)) fail(E_INVALIDARG, "CrossesAt must be a finite number");
            a().crosses_at = v;
            a().crosses = xlAxisCrossesCustom;
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }
    HRESULT get_ReversePlotOrder(VBool* out) override { return *out = vbool(a().reverse), S_OK; }
    HRESULT put_ReversePlotOrder(VBool v) override { return a().reverse = v != 0, S_OK; }
    HRESULT get_ScaleType(std::int32_t* out) override { return *out = a().scale, S_OK; }
    // A logarithmic scale has no place for zero or less, so both ends are tested, but just those
    // that are fixed: a stored 0 does not matter while its end is automatic.
    HRESULT put_ScaleType(std::int32_t v) override {
        OFFICE_TRY {
            if (v != xlScaleLinear && v != xlScaleLogarithmic)
                fail(E_INVALIDARG, "ScaleType must be -4132 (linear) or -4133 (logarithmic)");
            if (v == xlScaleLogarithmic && ((!a().min_auto && a().min <= 0) || (!a().max_auto && a().max <= 0)))
                fail(E_INVALIDARG, "A logarithmic scale needs positive minimum and maximum scales");
            a().scale = v;
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }
    // The axis index goes in as the selection's part, from which selection_view later makes the
    // CAxis again.
    HRESULT Select(Variant* out) override {
        OFFICE_TRY {
            select_part(c_, SelectionState::Kind::axis, i_);
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IAxis)
    }

private:
    AxisState& a() { return c_->axes[i_]; }
    // Grid lines have to be switched on before they can be reached. The part number then carries
    // axis and kind together: the minor lines of the second axis are -2 - 10 = -12.
    HRESULT gridlines(bool major, IDispatch** out) {
        OFFICE_TRY {
            check_chart(*c_);
            if (!(major ? a().major : a().minor))
                fail(E_FAIL, major ? "The axis has no major grid lines" : "The axis has no minor grid lines");
            return hand_out(make_object<CChartPart>(c_, grid_part(i_, major)), out);
        }
        OFFICE_CATCH(IAxis)
    }
    std::shared_ptr<ChartState> c_;
    // 0 for the category axis and 1 for the value axis; CChart::Axes turns the script's 1 and 2
    // into these.
    int i_;
};

void move_chart_into_sheet(const std::shared_ptr<ChartState>& c, WorkbookState& wb, const std::shared_ptr<SheetState>& target);

// View of a chart, standing on its own sheet or embedded in a worksheet. Both kinds use the same
// ChartState, so when Location moves the chart, objects that a script already holds go on working.
class CChart final : public Object<CChart, DispatchImpl<IChart>, ISupportErrorInfo> {
public:
    explicit CChart(std::shared_ptr<ChartState> c) : c_(std::move(c)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == IChart::iid ? S_OK : S_FALSE; }

    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            return hand_out(application_of_workbook(*c_->workbook.lock()), out);
        }
        OFFICE_CATCH(IChart)
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(c_->name), S_OK; }
    HRESULT get_ChartType(std::int32_t* out) override { return *out = c_->type, S_OK; }
    // Just one type can be drawn, so the setter mostly refuses: a script learns of an unsupported
    // type at the assignment and not from the finished drawing.
    HRESULT put_ChartType(std::int32_t v) override {
        OFFICE_TRY {
            if (v != xlXYScatterLinesNoMarkers)
                fail(E_INVALIDARG, "This host draws XY scatter charts with lines and no markers only (type 75)");
            c_->type = v;
            return S_OK;
        }
        OFFICE_CATCH(IChart)
    }
    // The source sheet is remembered by name, which Location compares and a renamed sheet updates.
    // An embedded chart already tied to a sheet accepts no other, while a chart on its own sheet
    // can still change its source. Whole columns are refused, so a script has to name the rows
    // that hold data.
    HRESULT SetSourceData(Variant source, Variant plot_by) override {
        OFFICE_TRY {
            check_chart(*c_);
            const Variant d = source.is_byref() ? source.deref() : source;
            auto range = ComPtr<IUnknown>(d.as_unknown()).try_query<IRange>();
            if ((d.vt() != VT_DISPATCH && d.vt() != VT_UNKNOWN) || !range)
                fail(DISP_E_TYPEMISMATCH, "Source must be a range");
            auto* impl = static_cast<CRange*>(range.get());
            const std::int32_t by = given(plot_by) ? to_int(plot_by, "PlotBy") : xlColumns;
            if (by != xlColumns) fail(E_INVALIDARG, "This host plots series by columns only (PlotBy 2)");
            const CellRect r = impl->rect();
            if (r.columns() < 2) fail(E_INVALIDARG, "The source needs an x column and at least one y column");
            if (r.rows() > kMaxRows / 2 && r.r2 == kMaxRows) fail(E_INVALIDARG, "The source must not be whole columns");
            check_live(*impl->sheet());
            // The package draws a chart from columns of the sheet it sits on.
            if (c_->embedded && !c_->source_sheet.empty() && c_->source_sheet != impl->sheet()->name)
                fail(E_INVALIDARG, "An embedded chart takes its data from the sheet it sits on here");
            c_->source_sheet = impl->sheet()->name;
            std::vector<SeriesState> series;
            for (int col = r.c1 + 1; col <= r.c2; ++col) {
                // Each column after the first makes one series against the shared x column: A1:C10
                // gives two, with x column 1 and y columns 2 and 3, both over rows 1 to 10. The
                // list is built aside and replaces the old one as a whole, which also resets the
                // series' lines.
                SeriesState s;
                s.first_row = r.r1;
                s.last_row = r.r2;
                s.x_column = r.c1;
                s.y_column = col;
                series.push_back(s);
            }
            c_->series = std::move(series);
            return S_OK;
        }
        OFFICE_CATCH(IChart)
    }
    HRESULT get_HasTitle(VBool* out) override { return *out = vbool(c_->title.has), S_OK; }
    HRESULT put_HasTitle(VBool v) override { return c_->title.has = v != 0, S_OK; }
    // The title's text exists in the state even while it is hidden, but a script has to set
    // HasTitle before it gets the object.
    HRESULT get_ChartTitle(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            if (!c_->title.has) fail(E_FAIL, "The chart has no title (set HasTitle first)");
            return hand_out(make_object<CChartTitle>(c_, 0), out);
        }
        OFFICE_CATCH(IChart)
    }
    HRESULT get_HasLegend(VBool* out) override { return *out = vbool(c_->has_legend), S_OK; }
    HRESULT put_HasLegend(VBool v) override { return c_->has_legend = v != 0, S_OK; }
    // The types 1 and 2 become the array places 0 and 1. The axis group may be named, but only the
    // primary one passes, as the state has a single pair of axes.
    HRESULT Axes(Variant type, Variant group, IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            if (given(group) && to_int(group, "AxisGroup") != xlPrimary)
                fail(E_INVALIDARG, "The chart has primary axes only (AxisGroup 1)");
            if (!given(type)) fail(E_INVALIDARG, "Axes needs the axis type: 1 (category) or 2 (value)");
            const std::int32_t t = to_int(type, "Type");
            if (t != xlCategory && t != xlValue) fail(E_INVALIDARG, "The axis type is 1 (category) or 2 (value)");
            return hand_out(make_object<CAxis>(c_, t - 1), out);
        }
        OFFICE_CATCH(IChart)
    }
    // Without arguments the type is 2, so the plain call turns value labels on, and -4142 turns
    // them off. The setting holds for the chart as a whole, not for one series.
    HRESULT ApplyDataLabels(Variant type, Variant legend_key, Variant, Variant) override {
        OFFICE_TRY {
            check_chart(*c_);
            const std::int32_t t = given(type) ? to_int(type, "Type") : 2;
            if (given(legend_key) && to_boolean(legend_key, "LegendKey"))
                fail(E_INVALIDARG, "This host shows no legend keys in data labels");
            if (t != xlDataLabelsShowNone && t != 2)
                fail(E_INVALIDARG, "Data labels are -4142 (none) or 2 (values) here");
            c_->data_labels = t != xlDataLabelsShowNone;
            return S_OK;
        }
        OFFICE_CATCH(IChart)
    }
    // Tests all conditions before anything moves, so a refused call leaves the chart where it was.
    // The target has to be a new worksheet, and the one that holds the data, because the package
    // draws a chart from the cells of its own sheet. A chart without source data can go on any new
    // worksheet.
    HRESULT Location(std::int32_t where, Variant name, IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            auto wb = c_->workbook.lock();
            if (where != xlLocationAsObject)
                fail(E_INVALIDARG, "This host moves charts into worksheets only (Where 2 with the sheet's name)");
            const std::u16string sheet_name = to_text(name, "Name");
            auto target = find_sheet(*wb, sheet_name);
            if (!target || target->chart_sheet) fail(E_INVALIDARG, "There is no worksheet named " + to_utf8(sheet_name));
            if (target->from_file)
                fail(E_FAIL, "Charts go on new sheets here: " + to_utf8(sheet_name) + " is kept as the opened file has it");
            if (!c_->source_sheet.empty() && !equals_ignore_case(c_->source_sheet, target->name))
                fail(E_INVALIDARG, "This host places a chart on the sheet that holds its data (" +
                                       to_utf8(c_->source_sheet) + ")");
            move_chart_into_sheet(c_, *wb, target);
            return hand_out(chart_view(c_), out);
        }
        OFFICE_CATCH(IChart)
    }
    // With an index the collection serves as a helper and the series itself is returned, so
    // SeriesCollection(2) and SeriesCollection().Item(2) give the same part.
    HRESULT SeriesCollection(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            auto all = make_object<CSeriesCollection>(c_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IChart)
    }
    HRESULT get_PlotArea(IDispatch** out) override {
        OFFICE_TRY {
            check_chart(*c_);
            return hand_out(make_object<CChartPart>(c_, kPartPlotArea), out);
        }
        OFFICE_CATCH(IChart)
    }
    HRESULT Select(Variant, Variant* out) override {
        OFFICE_TRY {
            select_part(c_, SelectionState::Kind::chart, kPartChart);
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IChart)
    }
    // An embedded chart is recorded as the workbook's active chart. A chart on its own sheet is
    // not, because get_ActiveChart finds that one through the active sheet.
    HRESULT Activate(Variant* out) override {
        OFFICE_TRY {
            check_chart(*c_);
            auto wb = c_->workbook.lock();
            if (c_->embedded) wb->active_chart = c_;
            select_part(c_, SelectionState::Kind::chart, kPartChart);
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IChart)
    }

private:
    std::shared_ptr<ChartState> c_;
};

ComPtr<IChart> chart_view(std::shared_ptr<ChartState> c) { return make_object<CChart>(std::move(c)); }

// ---- shapes, chart objects, OLE objects ----

std::shared_ptr<ShapeState> find_shape(const SheetState& s, const Variant& index, ShapeKind* only, const char* what) {
    // With a kind given, the index counts shapes of that kind: on a sheet with a picture and two
    // charts, in that order, chart 2 is the third shape. A null kind lets all shapes count.
    std::vector<std::shared_ptr<ShapeState>> list;
    for (const auto& sh : s.shapes) {
        if (!only || sh->kind == *only) list.push_back(sh);
    }
    const Variant d = index.is_byref() ? index.deref() : index;
    // Text is a name and nothing else, so "2" looks for a shape called 2; other types are
    // converted to an index that counts from 1.
    if (d.vt() == VT_BSTR) {
        for (const auto& sh : list) {
            if (equals_ignore_case(sh->name, d.as_bstr().view())) return sh;
        }
        fail(E_INVALIDARG, std::string("There is no ") + what + " named " + to_utf8(d.as_bstr().view()));
    }
    const std::int32_t n = to_int(d, "Index");
    if (n < 1 || static_cast<std::size_t>(n) > list.size()) fail(DISP_E_BADINDEX, "The index is out of range");
    return list[n - 1];
}

// View of a shape of any kind. It also does the renaming for CChartObject and COLEObject and the
// placing for CChartObject, which make a temporary one, so the rules for names and positions stand
// in one place.
class CSheetShape final : public Object<CSheetShape, DispatchImpl<ISheetShape>, ISupportErrorInfo> {
public:
    CSheetShape(std::shared_ptr<SheetState> s, std::shared_ptr<ShapeState> sh) : s_(std::move(s)), sh_(std::move(sh)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ISheetShape::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(sh_->name), S_OK; }
    // Names are unique among all shapes of the sheet whatever their kind, ignoring case. The shape
    // itself is skipped, so a change of case is allowed. An attached chart takes the new name too,
    // so both give the same answer.
    HRESULT put_Name(const Bstr& v) override {
        OFFICE_TRY {
            check_live(*s_);
            if (v.size() == 0) fail(E_INVALIDARG, "A shape needs a name");
            for (const auto& other : s_->shapes) {
                if (other != sh_ && equals_ignore_case(other->name, v.view()))
                    fail(E_INVALIDARG, "A shape of that name exists already: " + v.utf8());
            }
            sh_->name = v.str();
            if (sh_->chart) sh_->chart->name = v.str();
            return S_OK;
        }
        OFFICE_CATCH(ISheetShape)
    }
    HRESULT get_Type(std::int32_t* out) override {
        *out = sh_->kind == ShapeKind::picture ? msoPicture : sh_->kind == ShapeKind::chart ? msoChart : msoOLEControlObject;
        return S_OK;
    }
    HRESULT get_Left(double* out) override { return *out = sh_->left, S_OK; }
    HRESULT put_Left(double v) override { return place(&ShapeState::left, v); }
    HRESULT get_Top(double* out) override { return *out = sh_->top, S_OK; }
    HRESULT put_Top(double v) override { return place(&ShapeState::top, v); }
    HRESULT get_Width(double* out) override { return *out = sh_->width, S_OK; }
    HRESULT put_Width(double v) override { return place(&ShapeState::width, v); }
    HRESULT get_Height(double* out) override { return *out = sh_->height, S_OK; }
    HRESULT put_Height(double v) override { return place(&ShapeState::height, v); }
    // Moves from the current place and then meets the same limits as a direct assignment: at 5, an
    // increment of -8 ends at 0 and not at -3.
    HRESULT IncrementLeft(double d) override { return place(&ShapeState::left, sh_->left + d); }
    HRESULT IncrementTop(double d) override { return place(&ShapeState::top, sh_->top + d); }

private:
    // Serves all four position and size setters; the member pointer says which value to change. A
    // picture already handed to the package is refused, since a later save does not send it again
    // and the move would not reach the file.
    HRESULT place(double ShapeState::*field, double v) {
        OFFICE_TRY {
            check_live(*s_);
            if (!std::isfinite(v)) fail(E_INVALIDARG, "A position or size must be a finite number");
            if (sh_->written) fail(E_FAIL, "This picture is saved in the workbook already and cannot be moved");
            // The hosts keep shapes on the sheet: a position or size below zero stops at zero.
            (*sh_).*field = std::max(0.0, v);
            return S_OK;
        }
        OFFICE_CATCH(ISheetShape)
    }
    std::shared_ptr<SheetState> s_;
    std::shared_ptr<ShapeState> sh_;
};

// One counter per sheet serves all stems: with the counter at 1, a picture followed by a chart
// gives "Picture 1" and "Chart 2". A name that is taken, perhaps through renaming, is passed over
// and its number is used up.
std::u16string next_shape_name(SheetState& s, std::u16string_view stem) {
    for (;;) {
        std::u16string n = std::u16string(stem) + u" " + to_u16(std::to_string(s.next_shape_id++));
        bool taken = false;
        for (const auto& sh : s.shapes) taken = taken || equals_ignore_case(sh->name, n);
        if (!taken) return n;
    }
}

// The sheet's shapes of all kinds in the order they were added. Item counts from 1 over all of
// them, so an index here can differ from the one in ChartObjects or OLEObjects.
class CSheetShapes final : public Object<CSheetShapes, DispatchImpl<ISheetShapes>, ISupportErrorInfo> {
public:
    explicit CSheetShapes(std::shared_ptr<SheetState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ISheetShapes::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(s_->shapes.size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            return hand_out(make_object<CSheetShape>(s_, find_shape(*s_, index, nullptr, "shape")), out);
        }
        OFFICE_CATCH(ISheetShapes)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& sh : s_->shapes) {
                auto v = make_object<CSheetShape>(s_, sh);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ISheetShapes)
    }
    // Asks for a live workbook but not for editable cells, as pictures may also go on sheets of
    // the opened file. Arguments are checked and the file is read before the sheet changes, so a
    // failure adds no shape and uses up no number. A negative position becomes 0, a negative size
    // is an error.
    HRESULT AddPicture(const Bstr& file_name, VBool link_to_file, VBool save_with_document, double left, double top,
                       double width, double height, IDispatch** out) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            if (link_to_file) fail(E_INVALIDARG, "This host keeps pictures in the workbook only (LinkToFile False)");
            if (!save_with_document) fail(E_INVALIDARG, "A picture must be saved with the workbook (SaveWithDocument True)");
            for (double v : {left, top, width, height}) {
                if (!std::isfinite(v)) fail(E_INVALIDARG, "Position and size must be finite numbers");
            }
            if (width < 0 || height < 0) fail(E_INVALIDARG, "Width and height must not be negative");
            auto [bytes, format] = read_picture_file(file_name.str());
            auto sh = std::make_shared<ShapeState>();
            sh->kind = ShapeKind::picture;
            sh->name = next_shape_name(*s_, u"Picture");
            sh->left = std::max(0.0, left);
            sh->top = std::max(0.0, top);
            sh->width = width;
            sh->height = height;
            if (width == 0 || height == 0) {
                // Only a side given as 0 is filled in from the picture's own size: width 0 with
                // height 50 gives the natural width beside a height of 50, without scaling. When
                // no size can be read from the data, the 0 stays.
                if (const auto natural = package::natural_picture_size(bytes, format)) {
                    if (width == 0) sh->width = natural->width_pt;
                    if (height == 0) sh->height = natural->height_pt;
                }
            }
            sh->data = std::move(bytes);
            sh->format = format;
            s_->shapes.push_back(sh);
            wb->saved = false;
            return hand_out(make_object<CSheetShape>(s_, sh), out);
        }
        OFFICE_CATCH(ISheetShapes)
    }

private:
    std::shared_ptr<SheetState> s_;
};

// The frame of an embedded chart: name and place belong to the shape, while Chart leads to the
// chart inside it.
class CChartObject final : public Object<CChartObject, DispatchImpl<IChartObject>, ISupportErrorInfo> {
public:
    CChartObject(std::shared_ptr<SheetState> s, std::shared_ptr<ShapeState> sh) : s_(std::move(s)), sh_(std::move(sh)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IChartObject::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(sh_->name), S_OK; }
    HRESULT put_Name(const Bstr& v) override { return make_object<CSheetShape>(s_, sh_)->put_Name(v); }
    HRESULT get_Chart(IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            return hand_out(chart_view(sh_->chart), out);
        }
        OFFICE_CATCH(IChartObject)
    }
    // The sheet has to be activated first. activate_sheet clears the active chart when the sheet
    // changes, so in the other order the chart set by Activate would be lost again.
    HRESULT Activate(Variant* out) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            activate_sheet(*wb, s_);
            return chart_view(sh_->chart)->Activate(out);
        }
        OFFICE_CATCH(IChartObject)
    }
    HRESULT Select(Variant, Variant* out) override { return Activate(out); }
    HRESULT get_Left(double* out) override { return *out = sh_->left, S_OK; }
    HRESULT put_Left(double v) override { return make_object<CSheetShape>(s_, sh_)->put_Left(v); }
    HRESULT get_Top(double* out) override { return *out = sh_->top, S_OK; }
    HRESULT put_Top(double v) override { return make_object<CSheetShape>(s_, sh_)->put_Top(v); }
    HRESULT get_Width(double* out) override { return *out = sh_->width, S_OK; }
    HRESULT put_Width(double v) override { return make_object<CSheetShape>(s_, sh_)->put_Width(v); }
    HRESULT get_Height(double* out) override { return *out = sh_->height, S_OK; }
    HRESULT put_Height(double v) override { return make_object<CSheetShape>(s_, sh_)->put_Height(v); }

private:
    std::shared_ptr<SheetState> s_;
    std::shared_ptr<ShapeState> sh_;
};

// Shows the chart shapes of a sheet. Count, Item and the enumeration use the same filter, so index
// 1 is the first chart even when pictures come before it.
class CChartObjects final : public Object<CChartObjects, DispatchImpl<IChartObjects>, ISupportErrorInfo> {
public:
    explicit CChartObjects(std::shared_ptr<SheetState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IChartObjects::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        *out = static_cast<std::int32_t>(std::count_if(s_->shapes.begin(), s_->shapes.end(),
                                                       [](const auto& sh) { return sh->kind == ShapeKind::chart; }));
        return S_OK;
    }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            ShapeKind k = ShapeKind::chart;
            return hand_out(make_object<CChartObject>(s_, find_shape(*s_, index, &k, "chart")), out);
        }
        OFFICE_CATCH(IChartObjects)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& sh : s_->shapes) {
                if (sh->kind != ShapeKind::chart) continue;
                auto v = make_object<CChartObject>(s_, sh);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IChartObjects)
    }

private:
    std::shared_ptr<SheetState> s_;
};

// The host's wrapper around a control on a sheet: name and visibility belong to the wrapper, and
// Object leads to the control itself. The entry can be without an object when the control could
// not be created on opening; its program identifier can still be read then, while Object fails.
class COLEObject final : public Object<COLEObject, DispatchImpl<IOLEObject>, ISupportErrorInfo> {
public:
    COLEObject(std::shared_ptr<SheetState> s, std::shared_ptr<ShapeState> sh) : s_(std::move(s)), sh_(std::move(sh)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IOLEObject::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of_workbook(*workbook_of(*s_)), out); }
        OFFICE_CATCH(IOLEObject)
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(sh_->name), S_OK; }
    // The shape takes the name first, with all its checks, and the control's entry is then brought
    // in line. add_control gave both the same name, and they have to stay equal.
    HRESULT put_Name(const Bstr& v) override {
        HRESULT hr = make_object<CSheetShape>(s_, sh_)->put_Name(v);
        if (succeeded(hr) && sh_->control) sh_->control->name = sh_->name;
        return hr;
    }
    HRESULT get_progID(Bstr* out) override {
        OFFICE_TRY { return *out = Bstr(entry().progid), S_OK; }
        OFFICE_CATCH(IOLEObject)
    }
    HRESULT get_Object(IDispatch** out) override {
        OFFICE_TRY {
            if (!entry().object)
                fail(E_FAIL, "The control " + to_utf8(sh_->control->progid) + " could not be created again on this machine");
            auto d = entry().object.query<IDispatch>();
            return hand_out(d, out);
        }
        OFFICE_CATCH(IOLEObject)
    }
    // Confirms that the sheet is still live and reports success. Neither the active sheet nor the
    // selection changes.
    HRESULT Activate(Variant* out) override {
        OFFICE_TRY {
            check_live(*s_);
            if (out) *out = Variant(true);
            return S_OK;
        }
        OFFICE_CATCH(IOLEObject)
    }
    HRESULT get_Visible(VBool* out) override {
        OFFICE_TRY { return *out = vbool(entry().visible), S_OK; }
        OFFICE_CATCH(IOLEObject)
    }
    HRESULT put_Visible(VBool v) override {
        OFFICE_TRY { return entry().visible = v != 0, S_OK; }
        OFFICE_CATCH(IOLEObject)
    }

private:
    // The control, while its workbook is open (closing lets go of it).
    ControlEntry& entry() {
        // A shape whose control was released by closing fails the same way as a sheet that is
        // gone, so callers can use the result without a test of their own.
        check_live(*s_);
        if (!sh_->control) fail_deleted();
        return *sh_->control;
    }
    std::shared_ptr<SheetState> s_;
    std::shared_ptr<ShapeState> sh_;
};

// Answers what a control asks of its site. The links are weak because the control's entry keeps
// the site and the shape keeps the entry: strong links would close a ring, and neither sheet nor
// control would be freed. After the workbook has closed the container link gives null.
SiteLinks sheet_site_links(const std::shared_ptr<SheetState>& s, const std::shared_ptr<ShapeState>& sh) {
    SiteLinks links;
    std::weak_ptr<SheetState> ws = s;
    std::weak_ptr<ShapeState> wsh = sh;
    links.container = [ws]() -> ComPtr<IOleContainer> {
        auto sheet = ws.lock();
        if (!sheet || sheet->deleted) return nullptr;
        auto wb = sheet->workbook.lock();
        if (!wb || wb->closed) return nullptr;
        return workbook_view(wb).try_query<IOleContainer>();
    };
    links.extended_control = [ws, wsh]() -> ComPtr<IDispatch> {
        auto sheet = ws.lock();
        auto shape = wsh.lock();
        if (!sheet || !shape || sheet->deleted) return nullptr;
        // Makes a new wrapper over the same shape at each call, so the site does not hold one and
        // the control cannot keep it alive through the site.
        return ComPtr<IDispatch>(make_object<COLEObject>(sheet, shape).get());
    };
    // The window is copied now and not looked up later, unlike the two links above. It keeps its
    // default when workbook or application is already gone.
    if (auto wb = s->workbook.lock()) {
        if (auto app = wb->app.lock()) links.window = app->window;
    }
    return links;
}

// Puts a control on a sheet: created anew, or again from its saved bag.
std::shared_ptr<ShapeState> add_control(const std::shared_ptr<SheetState>& s, const std::u16string& progid,
                                        const std::u16string& name, const std::vector<std::uint8_t>* bag,
                                        bool keep_when_not_created) {
    // The shape joins the sheet at the very end of this function, so a control that cannot be
    // created leaves no half-made shape behind.
    auto sh = std::make_shared<ShapeState>();
    sh->kind = ShapeKind::control;
    sh->control = std::make_shared<ControlEntry>();
    sh->name = name;
    if (name.empty()) {
        // The host names a control after its class: "ZetaControl1" for "ZetaControlProj.ZetaControl".
        std::u16string stem = progid;
        // The first cut keeps what follows the first dot, the second what stands before the next
        // one: ZetaControlProj.ZetaControl.1 becomes ZetaControl.1 and then ZetaControl. An
        // identifier without a dot is used whole.
        if (auto dot = stem.find(u'.'); dot != std::u16string::npos) stem = stem.substr(dot + 1);
        if (auto dot = stem.find(u'.'); dot != std::u16string::npos) stem = stem.substr(0, dot);
        // Counts from 1 each time, over the names of all shapes, and not with the sheet's shape
        // counter. A number that has become free through renaming is therefore used again.
        for (int n = 1;; ++n) {
            std::u16string candidate = stem + to_u16(std::to_string(n));
            bool taken = false;
            for (const auto& other : s->shapes) taken = taken || equals_ignore_case(other->name, candidate);
            if (!taken) {
                sh->name = candidate;
                break;
            }
        }
    }
    sh->control->name = sh->name;
    sh->control->progid = progid;
    // The size a control starts with, in points; COLEObjects::Add replaces it where the script
    // gives width or height.
    sh->width = 72;
    sh->height = 24;
    // The site is put into the entry before create_control gets it, so it is in place while the
    // control is being made.
    sh->control->site = make_site(sheet_site_links(s, sh));
    try {
        create_control(*sh->control, progid, bag);
    } catch (...) {
        // Opening a workbook passes true here, as one control that is not available must not keep
        // the file from opening. The entry then stays without an object and keeps the saved bag.
        // Adding a new control passes false and the failure goes on to the script.
        if (!keep_when_not_created) throw;
        sh->control->object = nullptr;
        if (bag) sh->control->dormant_bag = *bag;
    }
    s->shapes.push_back(sh);
    return sh;
}

// Shows the control shapes of a sheet, with the same filter in Count, Item and the enumeration.
// Controls that could not be created again are included, so indexes do not depend on the machine.
class COLEObjects final : public Object<COLEObjects, DispatchImpl<IOLEObjects>, ISupportErrorInfo> {
public:
    explicit COLEObjects(std::shared_ptr<SheetState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IOLEObjects::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        *out = static_cast<std::int32_t>(std::count_if(s_->shapes.begin(), s_->shapes.end(),
                                                       [](const auto& sh) { return sh->kind == ShapeKind::control; }));
        return S_OK;
    }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            ShapeKind k = ShapeKind::control;
            return hand_out(make_object<COLEObject>(s_, find_shape(*s_, index, &k, "control")), out);
        }
        OFFICE_CATCH(IOLEObjects)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& sh : s_->shapes) {
                if (sh->kind != ShapeKind::control) continue;
                auto v = make_object<COLEObject>(s_, sh);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IOLEObjects)
    }
    // Makes the control by class, without a saved bag, and fails when it cannot be created instead
    // of leaving an empty wrapper. A file name or a link is refused. Positions and sizes below
    // zero become 0, and those not given keep the defaults from add_control.
    HRESULT Add(Variant class_type, Variant file_name, Variant link, Variant, Variant, Variant, Variant, Variant left,
                Variant top, Variant width, Variant height, IDispatch** out) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            if (!given(class_type)) fail(E_INVALIDARG, "OLEObjects.Add needs the control's program identifier (ClassType)");
            if (given(file_name) || (given(link) && to_boolean(link, "Link")))
                fail(E_INVALIDARG, "This host embeds controls by class only, not from files");
            if (s_->chart_sheet) fail(E_FAIL, "A chart sheet holds no controls");
            auto sh = add_control(s_, to_text(class_type, "ClassType"), {}, nullptr, false);
            if (given(left)) sh->left = std::max(0.0, to_double(left, "Left"));
            if (given(top)) sh->top = std::max(0.0, to_double(top, "Top"));
            if (given(width)) sh->width = std::max(0.0, to_double(width, "Width"));
            if (given(height)) sh->height = std::max(0.0, to_double(height, "Height"));
            wb->saved = false;
            return hand_out(make_object<COLEObject>(s_, sh), out);
        }
        OFFICE_CATCH(IOLEObjects)
    }

private:
    std::shared_ptr<SheetState> s_;
};

// ---- worksheets ----

class CWorksheet final : public Object<CWorksheet, DispatchImpl<IWorksheet>, ISupportErrorInfo> {
public:
    explicit CWorksheet(std::shared_ptr<SheetState> s) : s_(std::move(s)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IWorksheet::iid ? S_OK : S_FALSE;
    }
    const std::shared_ptr<SheetState>& state() const { return s_; }

    // Reached through the workbook, so it fails for a deleted sheet as well as for a closed
    // workbook.
    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of_workbook(*workbook_of(*s_)), out); }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT get_Parent(IDispatch** out) override {
        OFFICE_TRY { return hand_out(workbook_view(workbook_of(*s_)), out); }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(s_->name), S_OK; }
    // Setting the name the sheet has already succeeds before any other check, so it also works on
    // a sheet of the opened file; a real change there is refused. written_name is left alone, as
    // it tells what the package has until the next save.
    HRESULT put_Name(const Bstr& v) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            if (v.view() == s_->name) return S_OK;
            check_sheet_name(*wb, s_.get(), v.str());
            if (s_->from_file)
                fail(E_FAIL, "A sheet of the opened workbook keeps its name here: " + to_utf8(s_->name));
            for (auto& sheet : wb->sheets) {
                for (auto& sh : sheet->shapes) {
                    // Embedded charts know their data sheet by its name, so references to the old
                    // name are rewritten before the name itself changes. Done later, the old name
                    // would no longer be there to compare with.
                    if (sh->chart && sh->chart->source_sheet == s_->name) sh->chart->source_sheet = v.str();
                }
            }
            s_->name = v.str();
            wb->saved = false;
            return S_OK;
        }
        OFFICE_CATCH(IWorksheet)
    }
    // Counts all sheets of the workbook, chart sheets included, so the result can be higher than
    // the sheet's place in Worksheets.
    HRESULT get_Index(std::int32_t* out) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            const auto it = std::find(wb->sheets.begin(), wb->sheets.end(), s_);
            *out = static_cast<std::int32_t>(it - wb->sheets.begin() + 1);
            return S_OK;
        }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT get_Visible(std::int32_t* out) override { return *out = s_->visibility, S_OK; }
    // Hiding needs a second visible sheet, and hiding the active one passes its role on, so the
    // workbook does not end up with a hidden sheet in front. A script's True may arrive as 1,
    // which is turned into the visible value before the check.
    HRESULT put_Visible(std::int32_t v) override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            // True (-1, or 1 from a script's True) shows the sheet; False hides it.
            if (v == 1) v = xlSheetVisible;
            if (v != xlSheetVisible && v != xlSheetHidden && v != xlSheetVeryHidden)
                fail(E_INVALIDARG, "Visible must be -1 (visible), 0 (hidden) or 2 (very hidden)");
            if (v != xlSheetVisible) {
                // The sheet itself is left out of the count, so the question is whether another
                // one stays visible. With none the call fails before the visibility is changed.
                const auto visible = std::count_if(wb->sheets.begin(), wb->sheets.end(), [&](const auto& s) {
                    return s != s_ && s->visibility == xlSheetVisible;
                });
                if (visible == 0) fail(E_FAIL, "A workbook must keep at least one visible sheet");
            }
            s_->visibility = v;
            if (v != xlSheetVisible && wb->active_sheet.lock() == s_) {
                // The next visible sheet becomes the active one.
                for (const auto& other : wb->sheets) {
                    // The search starts at the first sheet of the workbook, not behind the hidden
                    // one. The count above has made sure that it finds one, and the sheet just
                    // hidden no longer matches.
                    if (other->visibility == xlSheetVisible) {
                        activate_sheet(*wb, other);
                        break;
                    }
                }
            }
            wb->saved = false;
            return S_OK;
        }
        OFFICE_CATCH(IWorksheet)
    }
    // The sheet is set before the workbook, so a handler of the activation event already finds the
    // right active sheet. When the workbook was active before, activate_workbook returns at once
    // and no event fires.
    HRESULT Activate() override {
        OFFICE_TRY {
            auto wb = workbook_of(*s_);
            if (s_->visibility != xlSheetVisible) fail(E_FAIL, "A hidden sheet cannot be activated");
            activate_sheet(*wb, s_);
            auto app = app_of(*wb);
            activate_workbook(*app, wb);
            return S_OK;
        }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT Select(Variant) override { return Activate(); }
    HRESULT get_Cells(Variant row, Variant column, IDispatch** out) override {
        OFFICE_TRY { return cells_of_sheet(s_, row, column, out); }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT get_Range(Variant cell1, Variant cell2, IDispatch** out) override {
        OFFICE_TRY { return range_of_sheet(s_, cell1, cell2, out); }
        OFFICE_CATCH(IWorksheet)
    }
    // Counts columns on the whole sheet: index 2 gives column B over all rows, a range that
    // whole_columns accepts. Without an index the range is the whole sheet.
    HRESULT get_Columns(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            auto all = range_view(s_, CellRect{1, 1, kMaxRows, kMaxColumns});
            return all->get_Columns(index, out);
        }
        OFFICE_CATCH(IWorksheet)
    }
    // With an index this gives the shape itself, without one the collection; ChartObjects and
    // OLEObjects below work the same way for their kinds.
    HRESULT get_Shapes(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            auto all = make_object<CSheetShapes>(s_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT ChartObjects(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            auto all = make_object<CChartObjects>(s_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IWorksheet)
    }
    HRESULT OLEObjects(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            check_live(*s_);
            auto all = make_object<COLEObjects>(s_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IWorksheet)
    }

private:
    std::shared_ptr<SheetState> s_;
};

ComPtr<IWorksheet> sheet_view(std::shared_ptr<SheetState> s) { return make_object<CWorksheet>(std::move(s)); }

// Worksheets and chart sheets share one list, but a chart sheet is handed out as its chart. A
// script looping over Sheets can therefore meet both kinds of object.
ComPtr<IDispatch> any_sheet_view(std::shared_ptr<SheetState> s) {
    if (s->chart_sheet) return ComPtr<IDispatch>(chart_view(s->chart).get());
    return ComPtr<IDispatch>(sheet_view(std::move(s)).get());
}

// The position among wb.sheets of a Before/After argument.
std::size_t position_of_sheet_arg(const WorkbookState& wb, const Variant& v, const char* what) {
    const Variant d = v.is_byref() ? v.deref() : v;
    // Only sheet objects are taken, not names or numbers. The object is asked for its name, and
    // that name is looked up in wb with its exact case, so a sheet whose name does not occur here
    // ends in the failure below.
    Bstr name;
    if (d.vt() == VT_DISPATCH || d.vt() == VT_UNKNOWN) {
        ComPtr<IUnknown> u(d.as_unknown());
        if (auto ws = u.try_query<IWorksheet>())
            ws->get_Name(&name);
        else if (auto ch = u.try_query<IChart>())
            ch->get_Name(&name);
        else
            fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be a sheet");
    } else {
        fail(DISP_E_TYPEMISMATCH, std::string(what) + " must be a sheet");
    }
    for (std::size_t i = 0; i < wb.sheets.size(); ++i) {
        if (wb.sheets[i]->name == name.view()) return i;
    }
    fail(E_INVALIDARG, std::string(what) + " names a sheet of another workbook");
}

// Gives the index the new sheet will have: with three sheets, Before the second gives 1 and After
// the second gives 2. The result counts chart sheets too and can equal the number of sheets, which
// means the end.
std::size_t insert_position(WorkbookState& wb, const Variant& before, const Variant& after) {
    if (given(before) && given(after)) fail(E_INVALIDARG, "Give Before or After, not both");
    if (given(before)) return position_of_sheet_arg(wb, before, "Before");
    if (given(after)) return position_of_sheet_arg(wb, after, "After") + 1;
    // Without either, the host inserts before the active sheet.
    const auto active = wb.active_sheet.lock();
    // An active sheet that is gone is not found, and the new sheet then goes to the front.
    const auto it = std::find(wb.sheets.begin(), wb.sheets.end(), active);
    return it == wb.sheets.end() ? 0 : static_cast<std::size_t>(it - wb.sheets.begin());
}

enum class SheetsMode { worksheets, all };

// Serves both Worksheets and Sheets, with the mode deciding whether chart sheets are shown. The
// list is built anew for each call, so an index refers to the order at that time and the
// collection object need not be told of changes.
class CWorksheets final : public Object<CWorksheets, DispatchImpl<IWorksheets>, ISupportErrorInfo> {
public:
    CWorksheets(std::shared_ptr<WorkbookState> wb, SheetsMode mode) : wb_(std::move(wb)), mode_(mode) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IWorksheets::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override {
        OFFICE_TRY {
            live();
            *out = static_cast<std::int32_t>(list().size());
            return S_OK;
        }
        OFFICE_CATCH(IWorksheets)
    }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            live();
            const auto l = list();
            const Variant d = index.is_byref() ? index.deref() : index;
            if (d.vt() == VT_BSTR) {
                for (const auto& s : l) {
                    if (equals_ignore_case(s->name, d.as_bstr().view())) return hand_out(any_sheet_view(s), out);
                }
                fail(DISP_E_BADINDEX, "There is no sheet named " + d.as_bstr().utf8());
            }
            const std::int32_t n = to_int(d, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > l.size())
                fail(DISP_E_BADINDEX, "There is no sheet " + std::to_string(n));
            return hand_out(any_sheet_view(l[n - 1]), out);
        }
        OFFICE_CATCH(IWorksheets)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            live();
            std::vector<Variant> items;
            for (const auto& s : list()) {
                auto v = any_sheet_view(s);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IWorksheets)
    }
    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of_workbook(*wb_), out); }
        OFFICE_CATCH(IWorksheets)
    }
    // The new sheets go before the active one when neither Before nor After is given, and the last
    // of them becomes the active sheet. Only this workbook changes; it is not made the active
    // workbook.
    HRESULT Add(Variant before, Variant after, Variant count, Variant type, IDispatch** out) override {
        OFFICE_TRY {
            live();
            const std::int32_t n = given(count) ? to_int(count, "Count") : 1;
            if (n < 1 || n > 255) fail(E_INVALIDARG, "Count must be 1 to 255");
            if (given(type) && to_int(type, "Type") != -4167)
                fail(E_INVALIDARG, "This host adds worksheets only (Type -4167)");
            std::size_t pos = insert_position(*wb_, before, after);
            std::shared_ptr<SheetState> last;
            for (std::int32_t i = 0; i < n; ++i) {
                // The position moves on with each sheet, so they stand in the order they were
                // made: two sheets from position 1 land at 1 and 2. Without the step the later one
                // would come first.
                last = add_worksheet(wb_, pos);
                ++pos;
            }
            activate_sheet(*wb_, last);
            return hand_out(sheet_view(last), out);
        }
        OFFICE_CATCH(IWorksheets)
    }

private:
    // A script can keep the collection after the workbook has closed. The sheet list is empty by
    // then, and without this test the collection would look like one of an open workbook without
    // sheets.
    void live() const {
        if (wb_->closed) fail_deleted();
    }
    std::vector<std::shared_ptr<SheetState>> list() const {
        return mode_ == SheetsMode::worksheets ? worksheets_of(*wb_) : wb_->sheets;
    }
    std::shared_ptr<WorkbookState> wb_;
    SheetsMode mode_;
};

// The chart refers to its workbook weakly, as sheets do, because the workbook holds both; calls on
// the chart lock it first.
std::shared_ptr<ChartState> new_chart(const std::shared_ptr<WorkbookState>& wb) {
    auto c = std::make_shared<ChartState>();
    c->workbook = wb;
    return c;
}

// The chart sheets of a workbook. Charts embedded in worksheets are not part of it; they are
// reached through the sheet's ChartObjects.
class CCharts final : public Object<CCharts, DispatchImpl<ICharts>, ISupportErrorInfo> {
public:
    explicit CCharts(std::shared_ptr<WorkbookState> wb) : wb_(std::move(wb)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override { return riid == ICharts::iid ? S_OK : S_FALSE; }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(list().size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            if (wb_->closed) fail_deleted();
            const auto l = list();
            const Variant d = index.is_byref() ? index.deref() : index;
            if (d.vt() == VT_BSTR) {
                for (const auto& s : l) {
                    if (equals_ignore_case(s->name, d.as_bstr().view())) return hand_out(chart_view(s->chart), out);
                }
                fail(DISP_E_BADINDEX, "There is no chart sheet named " + d.as_bstr().utf8());
            }
            const std::int32_t n = to_int(d, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > l.size()) fail(DISP_E_BADINDEX, "There is no chart sheet " + std::to_string(n));
            return hand_out(chart_view(l[n - 1]->chart), out);
        }
        OFFICE_CATCH(ICharts)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& s : list()) {
                auto v = chart_view(s->chart);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(ICharts)
    }
    // Sheet and chart share one name, made with the workbook's chart counter. The sheet is filled
    // in completely before it joins the workbook and becomes active. save_workbook refuses chart
    // sheets, so the chart has to be moved into a worksheet with Location before a save.
    HRESULT Add(Variant before, Variant after, Variant count, IDispatch** out) override {
        OFFICE_TRY {
            if (wb_->closed) fail_deleted();
            if (given(count) && to_int(count, "Count") != 1) fail(E_INVALIDARG, "Charts are added one at a time");
            const std::size_t pos = insert_position(*wb_, before, after);
            auto s = std::make_shared<SheetState>();
            s->workbook = wb_;
            s->chart_sheet = true;
            s->name = next_sheet_name(*wb_, u"Chart", wb_->next_chart_number);
            s->chart = new_chart(wb_);
            s->chart->name = s->name;
            wb_->sheets.insert(wb_->sheets.begin() + static_cast<std::ptrdiff_t>(std::min(pos, wb_->sheets.size())), s);
            activate_sheet(*wb_, s);
            wb_->saved = false;
            return hand_out(chart_view(s->chart), out);
        }
        OFFICE_CATCH(ICharts)
    }

private:
    std::vector<std::shared_ptr<SheetState>> list() const {
        std::vector<std::shared_ptr<SheetState>> out;
        for (const auto& s : wb_->sheets) {
            if (s->chart_sheet) out.push_back(s);
        }
        return out;
    }
    std::shared_ptr<WorkbookState> wb_;
};

// The same ChartState changes its place, so series, titles and axes come along and views of the
// chart stay valid. Only the sheet or the frame that carried it is dropped, and a new frame is
// made on the target. Location has checked the target by then.
void move_chart_into_sheet(const std::shared_ptr<ChartState>& c, WorkbookState& wb,
                           const std::shared_ptr<SheetState>& target) {
    // Out of its chart sheet or its earlier worksheet.
    for (auto it = wb.sheets.begin(); it != wb.sheets.end(); ++it) {
        if ((*it)->chart_sheet && (*it)->chart == c) {
            (*it)->deleted = true;
            // erase makes the iterator invalid, so the loop has to end here. The sheet was marked
            // deleted first, because references to its state can live on outside the list.
            wb.sheets.erase(it);
            break;
        }
    }
    // An embedded chart loses its old frame here, also when it is moved within its own sheet;
    // otherwise the chart would have two frames and be saved twice.
    for (auto& s : wb.sheets) std::erase_if(s->shapes, [&](const auto& sh) { return sh->chart == c; });
    auto sh = std::make_shared<ShapeState>();
    sh->kind = ShapeKind::chart;
    sh->chart = c;
    sh->name = next_shape_name(*target, u"Chart");
    sh->width = 360;
    sh->height = 216;
    // The host places a new embedded chart over the middle of the visible cells.
    sh->left = column_left(*target, 4);
    // With the left edge of column 4 and four rows above it, the chart's corner lies at D5.
    sh->top = 4 * package::kDefaultRowHeight;
    target->shapes.push_back(sh);
    c->name = sh->name;
    c->embedded = true;
    activate_sheet(wb, target);
    // Set after activate_sheet, which clears the active chart whenever the sheet changes.
    wb.active_chart = c;
    wb.saved = false;
}

// ---- workbooks ----

void activate_sheet(WorkbookState& wb, const std::shared_ptr<SheetState>& s) {
    // Activating the sheet that is active already keeps the active chart. A real change drops it,
    // as the chart belongs to the sheet that is left.
    if (wb.active_sheet.lock() != s) wb.active_chart = nullptr;
    wb.active_sheet = s;
}

// Inserts at position, or at the end when position lies beyond it, and does not activate the
// sheet; callers do that. The active sheet is held by pointer and not by index, so inserting
// before it does not change which one is active.
std::shared_ptr<SheetState> add_worksheet(const std::shared_ptr<WorkbookState>& wb, std::size_t position) {
    auto s = std::make_shared<SheetState>();
    s->workbook = wb;
    s->name = next_sheet_name(*wb, u"Sheet", wb->next_sheet_number);
    wb->sheets.insert(wb->sheets.begin() + static_cast<std::ptrdiff_t>(std::min(position, wb->sheets.size())), s);
    wb->saved = false;
    return s;
}

// What the package layer writes for one of our sheets.
package::HorizontalAlignment to_package_alignment(std::int32_t h) {
    switch (h) {
        case xlHAlignLeft: return package::HorizontalAlignment::left;
        case xlHAlignCenter: return package::HorizontalAlignment::center;
        case xlHAlignRight: return package::HorizontalAlignment::right;
        default: return package::HorizontalAlignment::general;
    }
}

package::SheetVisibility to_package_visibility(std::int32_t v) {
    return v == xlSheetHidden ? package::SheetVisibility::hidden
           : v == xlSheetVeryHidden ? package::SheetVisibility::very_hidden
                                    : package::SheetVisibility::visible;
}

package::LineFormat to_package_line(const LineState& l) {
    package::LineFormat f;
    f.set = l.set;
    // Only palette places are positive, so automatic (-4105) and none (-4142) both reach the
    // package as 0.
    f.color_index = l.color_index > 0 ? l.color_index : 0;
    switch (l.weight) {
        case xlHairline: f.weight = package::LineWeight::hairline; break;
        case xlMedium: f.weight = package::LineWeight::medium; break;
        case xlThick: f.weight = package::LineWeight::thick; break;
        // Weight and style fall back to thin and continuous when a value has no case, so the
        // package gets a valid line in any event.
        default: f.weight = package::LineWeight::thin; break;
    }
    switch (l.style) {
        case xlDash: f.style = package::LineStyle::dash; break;
        case xlDot: f.style = package::LineStyle::dot; break;
        case xlDashDot: f.style = package::LineStyle::dash_dot; break;
        case xlDashDotDot: f.style = package::LineStyle::dash_dot_dot; break;
        case xlLineStyleNone: f.style = package::LineStyle::none; break;
        default: f.style = package::LineStyle::continuous; break;
    }
    return f;
}

package::ChartAxis to_package_axis(const AxisState& a) {
    package::ChartAxis x;
    // The title's text is passed on even when the title is hidden; has_title alone decides whether
    // it shows.
    x.has_title = a.title.has;
    x.title = to_utf8(a.title.text);
    // Runs are kept apart from the text, which may have become shorter since they were set, so
    // they are brought in line with the present length before they are written.
    x.title_runs = normalize_runs(a.title.runs, a.title.text.size());
    x.major_gridlines = a.major;
    x.minor_gridlines = a.minor;
    x.major_gridline_format = to_package_line(a.major_line);
    // Only a fixed end is passed on. For an automatic one the optional stays empty, so the number
    // left in the state from earlier does not reach the file.
    if (!a.min_auto) x.minimum = a.min;
    if (!a.max_auto) x.maximum = a.max;
    switch (a.crosses) {
        case xlAxisCrossesCustom: x.crosses = package::AxisCrossing::custom; break;
        case xlAxisCrossesMaximum: x.crosses = package::AxisCrossing::maximum; break;
        case xlAxisCrossesMinimum: x.crosses = package::AxisCrossing::minimum; break;
        default: x.crosses = package::AxisCrossing::automatic; break;
    }
    x.crosses_at = a.crosses_at;
    x.reverse_order = a.reverse;
    x.log_scale = a.scale == xlScaleLogarithmic;
    return x;
}

package::ChartSpec to_package_chart(const ShapeState& sh) {
    // The frame gives name and place, the chart state the content. Both are needed, as a
    // ChartState does not know where it stands or how large it is.
    const ChartState& c = *sh.chart;
    package::ChartSpec spec;
    spec.name = to_utf8(sh.name);
    spec.has_title = c.title.has;
    spec.title = to_utf8(c.title.text);
    spec.title_runs = normalize_runs(c.title.runs, c.title.text.size());
    spec.has_legend = c.has_legend;
    spec.x_axis = to_package_axis(c.axes[0]);
    spec.y_axis = to_package_axis(c.axes[1]);
    spec.data_labels = c.data_labels;
    // Series are passed as sheet coordinates and not as numbers, since the package draws from the
    // cells of the sheet the chart sits on. That is why SetSourceData and Location tie chart and
    // data to one sheet.
    for (std::size_t i = 0; i < c.series.size(); ++i) {
        const SeriesState& s = c.series[i];
        package::ChartSeries ps;
        ps.first_row = s.first_row;
        ps.last_row = s.last_row;
        ps.x_column = s.x_column;
        ps.y_column = s.y_column;
        ps.line = to_package_line(s.line);
        spec.series.push_back(ps);
    }
    spec.plot_area_border = to_package_line(c.plot_border);
    spec.plot_area_fill.set = c.plot_fill.set;
    spec.plot_area_fill.color_index = c.plot_fill.color_index > 0 ? c.plot_fill.color_index : 0;
    spec.plot_area_fill.pattern_color_index = c.plot_fill.pattern_color_index > 0 ? c.plot_fill.pattern_color_index : 0;
    // Each pattern other than none counts as solid, the automatic one included.
    spec.plot_area_fill.solid = c.plot_fill.pattern != xlPatternNone;
    spec.left_pt = sh.left;
    spec.top_pt = sh.top;
    spec.width_pt = sh.width;
    spec.height_pt = sh.height;
    return spec;
}

package::NewSheet to_package_sheet(const WorkbookState& wb, const SheetState& s) {
    package::NewSheet n;
    // Puts the whole state of a new sheet into the package's form. It runs afresh at each save, so
    // the package gets the complete sheet and no list of changes; the position in the workbook is
    // filled in by the caller.
    n.name = to_utf8(s.name);
    n.visibility = to_package_visibility(s.visibility);
    for (const auto& [col, cs] : s.columns) {
        package::ColumnSpec c;
        c.column = col;
        c.width = cs.width;
        if (cs.halign) c.alignment = to_package_alignment(*cs.halign);
        // General is what a column has without a format, so it is left out here.
        if (cs.number_format && *cs.number_format != u"General") c.number_format = to_utf8(*cs.number_format);
        n.columns.push_back(std::move(c));
    }
    n.cells.reserve(s.cells.size());
    s.cells.for_each(1, kMaxColumns, 1, kMaxRows, [&](int row, int col, const Cell& cell) {
        package::CellSpec c;
        c.row = row;
        c.column = col;
        // A cell without a matching case is still passed on with an empty value, as it can carry a
        // format or an alignment. Dates need no case: store has turned them into numbers.
        switch (cell.value.vt()) {
            case VT_R8: c.value = cell.value.as_r8(); break;
            case VT_BSTR: c.value = cell.value.as_bstr().utf8(); break;
            case VT_BOOL: c.value = cell.value.as_bool() != 0; break;
            default: break;
        }
        if (cell.number_format) c.number_format = to_utf8(*cell.number_format);
        if (cell.halign) c.alignment = to_package_alignment(*cell.halign);
        if (!cell.runs.empty()) {
            const std::u16string text = cell_text(cell);
            // Runs count code points; our texts are UTF-16, the same for the texts the hosts write.
            c.runs = normalize_runs(cell.runs, text.size());
        }
        n.cells.push_back(std::move(c));
    });
    // The sheet keeps its cells by column; the package gets them row by row.
    std::stable_sort(n.cells.begin(), n.cells.end(), [](const package::CellSpec& a, const package::CellSpec& b) {
        // Row first and column second, so B1 comes before A2. As each address occurs once, the
        // order is fully determined.
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // Controls are passed over here, because save_workbook gathers them for the workbook as a
    // whole.
    for (const auto& sh : s.shapes) {
        if (sh->kind == ShapeKind::picture) {
            package::Picture p;
            p.name = to_utf8(sh->name);
            p.data = sh->data;
            p.format = sh->format;
            p.left_pt = sh->left;
            p.top_pt = sh->top;
            p.width_pt = sh->width;
            p.height_pt = sh->height;
            n.pictures.push_back(std::move(p));
        } else if (sh->kind == ShapeKind::chart) {
            n.charts.push_back(to_package_chart(*sh));
        }
    }
    n.selected_row = s.active_row;
    n.selected_column = s.active_col;
    // Compared by address, so the flag is set for the one state object that is active, whatever
    // its name.
    n.activate = wb.active_sheet.lock().get() == &s;
    return n;
}

// Errors caused by what the script passed in, such as a bad name or picture, become E_INVALIDARG
// and the others E_FAIL. The text is the package layer's own message.
[[noreturn]] void package_failure(const package::PackageStatus& st) {
    HRESULT hr = E_FAIL;
    if (st.error == package::PackageError::sheet_name_taken || st.error == package::PackageError::invalid_sheet_name ||
        st.error == package::PackageError::invalid_argument || st.error == package::PackageError::unsupported_picture)
        hr = E_INVALIDARG;
    fail(hr, st.message());
}

void save_workbook(WorkbookState& wb, const std::string& path) {
    // The steps build on each other: refusals first, then the controls' properties, then the
    // sheets into the package, and last the write to disk. An empty path saves to the workbook's
    // present file. The package object lives on between saves, so the written marks below describe
    // what it holds.
    std::vector<std::shared_ptr<SheetState>> sheets;
    for (const auto& s : wb.sheets) {
        if (!s->chart_sheet) sheets.push_back(s);
    }
    if (sheets.empty()) fail(E_FAIL, "A workbook needs at least one worksheet to be saved");
    for (const auto& s : wb.sheets) {
        // Refused rather than dropped: the file would silently lack the chart.
        if (s->chart_sheet)
            fail(E_FAIL, "The chart sheet " + to_utf8(s->name) +
                             " cannot be saved by this host: move the chart into a worksheet with Location first");
    }
    package::PackageStatus st;
    if (!wb.package) {
        // A new workbook: its first sheet is the package's first sheet.
        wb.package = package::WorkbookPackage::create(to_utf8(sheets.front()->name));
        // The package starts out with one sheet. Its handle goes to our first sheet, so the loop
        // below updates that sheet instead of adding a second one.
        if (const auto h = wb.package->first_sheet_handle()) sheets.front()->handle = *h;
        sheets.front()->written_name = sheets.front()->name;
    }
    // Controls first: a control that cannot save itself fails the save before anything is written.
    std::vector<package::EmbeddedControl> controls = wb.orphan_controls;
    // The list already holds the controls whose sheet was not found on opening, so they are
    // written back and not lost; the controls of the known sheets are added to them.
    for (const auto& s : sheets) {
        for (const auto& sh : s->shapes) {
            if (sh->kind != ShapeKind::control) continue;
            package::EmbeddedControl ec;
            ec.progid = to_utf8(sh->control->progid);
            ec.sheet = to_utf8(s->name);
            ec.name = to_utf8(sh->name);
            ec.bag = save_control_bag(*sh->control);
            controls.push_back(std::move(ec));
        }
    }
    // Counts the worksheets from 1, those of the opened file included, so a new sheet standing
    // between two of them gets position 2.
    int position = 0;
    for (const auto& s : sheets) {
        ++position;
        if (s->from_file) {
            // A sheet of the file is sent only what may change on it: visibility and added
            // pictures. written_visibility tells what the package has, so an unchanged state is
            // not sent again.
            if (s->visibility != s->written_visibility) {
                if (!wb.package->set_visibility(to_utf8(s->written_name), to_package_visibility(s->visibility), st))
                    package_failure(st);
                s->written_visibility = s->visibility;
            }
            for (const auto& sh : s->shapes) {
                // A picture marked as written is in the package object already and adding it at
                // each save would repeat it. The mark is set right after the package took the
                // picture, so it holds even when a later step of this save fails.
                if (sh->kind != ShapeKind::picture || sh->written) continue;
                package::Picture p;
                p.name = to_utf8(sh->name);
                p.data = sh->data;
                p.format = sh->format;
                p.left_pt = sh->left;
                p.top_pt = sh->top;
                p.width_pt = sh->width;
                p.height_pt = sh->height;
                if (!wb.package->add_picture(to_utf8(s->written_name), p, st)) package_failure(st);
                sh->written = true;
            }
            continue;
        }
        package::NewSheet n = to_package_sheet(wb, *s);
        n.position = position;
        // A handle means the package already has this sheet, so its content is replaced. Storing
        // the handle from add_sheet makes the next save take this way too; without it each save
        // would add the sheet again.
        if (s->handle) {
            if (!wb.package->update_sheet(*s->handle, n, st)) package_failure(st);
        } else {
            const auto h = wb.package->add_sheet(n, st);
            if (!h) package_failure(st);
            s->handle = *h;
        }
        // Kept in step with the package for new sheets too, whose names can change between two
        // saves.
        s->written_name = s->name;
    }
    const auto active = wb.active_sheet.lock();
    // A new sheet carries this in its activate flag, while a sheet of the file needs a call of its
    // own, under the name the package knows. A hidden sheet is not put in front.
    if (active && active->from_file && active->visibility == xlSheetVisible) {
        if (!wb.package->set_active_sheet(to_utf8(active->written_name), st)) package_failure(st);
    }
    wb.package->set_controls(std::move(controls));
    const bool ok = path.empty() ? wb.package->save(st) : wb.package->save_as(path, st);
    if (!ok) package_failure(st);
    // Path and name are taken from the package after the save. saved is set last, so a failure in
    // an earlier step leaves the workbook marked as it was.
    wb.path = wb.package->path();
    wb.name = to_u16(std::filesystem::path(wb.path).filename().string());
    wb.saved = true;
}

void fire(AppState& app, DISPID id, const std::shared_ptr<WorkbookState>& wb);

// The active workbook is switched before the events, so a handler that asks for ActiveWorkbook
// gets the new one even during the old one's Deactivate. A workbook that is active already causes
// no event and keeps the selection; otherwise the selection is cleared.
void activate_workbook(AppState& app, const std::shared_ptr<WorkbookState>& wb) {
    auto old = app.active.lock();
    if (old == wb) return;
    app.active = wb;
    app.selection = SelectionState{};
    if (old && !old->closed) fire(app, DISPID_WorkbookDeactivate, old);
    if (wb) fire(app, DISPID_WorkbookActivate, wb);
}

// Deactivate fires first, while the workbook is still open, so a handler can read it. The active
// link is then reset, so the activation at the end finds no old workbook and fires Activate alone.
// Nothing is saved here; callers do that before.
void close_workbook(AppState& app, std::shared_ptr<WorkbookState> wb) {  // by value: wb may be an element of app.workbooks
    const bool was_active = app.active.lock() == wb;
    if (was_active) {
        fire(app, DISPID_WorkbookDeactivate, wb);
        app.active.reset();
    }
    std::erase(app.workbooks, wb);
    // From here on, views that a script kept fail as deleted. Sheets and charts are marked one by
    // one, because a view can keep such a state alive after the lists are cleared.
    wb->closed = true;
    for (auto& s : wb->sheets) {
        s->deleted = true;
        for (auto& sh : s->shapes) {
            if (sh->chart) sh->chart->deleted = true;
            // Lets go of the control now, although a view may keep the shape itself; COLEObject
            // then fails as deleted.
            sh->control.reset();
        }
        if (s->chart) s->chart->deleted = true;
    }
    wb->sheets.clear();
    wb->package.reset();
    // The workbook added last takes over. Closing one that is not active leaves the active one as
    // it is and fires nothing.
    if (was_active && !app.workbooks.empty()) activate_workbook(app, app.workbooks.back());
}

// View of a workbook, and also the container that its controls reach through their site. The view
// keeps the state alive but not open: live() turns calls after closing into failures.
class CWorkbook final : public Object<CWorkbook, DispatchImpl<IWorkbook>, IOleContainer, ISupportErrorInfo> {
public:
    explicit CWorkbook(std::shared_ptr<WorkbookState> wb) : wb_(std::move(wb)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IWorkbook::iid ? S_OK : S_FALSE;
    }
    // Keeps no count of locks; the answer only says whether the workbook is open.
    HRESULT LockContainer(bool) override { return wb_->closed ? E_FAIL : S_OK; }

    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(application_of_workbook(*wb_), out); }
        OFFICE_CATCH(IWorkbook)
    }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(wb_->name), S_OK; }
    // Without a file the full name is just the workbook's name, and Path below is empty; a script
    // can tell an unsaved workbook by that.
    HRESULT get_FullName(Bstr* out) override {
        return *out = Bstr(wb_->path.empty() ? wb_->name : to_u16(wb_->path)), S_OK;
    }
    HRESULT get_Path(Bstr* out) override {
        return *out = Bstr(wb_->path.empty() ? u"" : to_u16(std::filesystem::path(wb_->path).parent_path().string())),
               S_OK;
    }
    HRESULT Activate() override {
        OFFICE_TRY {
            activate_workbook(*app_of(*wb_), wb_);
            return S_OK;
        }
        OFFICE_CATCH(IWorkbook)
    }
    HRESULT get_Worksheets(Variant index, IDispatch** out) override { return sheets(SheetsMode::worksheets, index, out); }
    HRESULT get_Sheets(Variant index, IDispatch** out) override { return sheets(SheetsMode::all, index, out); }
    HRESULT get_Charts(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            live();
            auto all = make_object<CCharts>(wb_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IWorkbook)
    }
    // A workbook without an active sheet gives a null object and not an error.
    HRESULT get_ActiveSheet(IDispatch** out) override {
        OFFICE_TRY {
            live();
            auto s = wb_->active_sheet.lock();
            if (!s) return hand_out(ComPtr<IDispatch>(), out);
            return hand_out(any_sheet_view(s), out);
        }
        OFFICE_CATCH(IWorkbook)
    }
    // An embedded chart that was activated goes first; otherwise an active chart sheet counts
    // through its chart. With neither of them the result is null.
    HRESULT get_ActiveChart(IDispatch** out) override {
        OFFICE_TRY {
            live();
            if (wb_->active_chart && !wb_->active_chart->deleted) return hand_out(chart_view(wb_->active_chart), out);
            auto s = wb_->active_sheet.lock();
            if (s && s->chart_sheet) return hand_out(chart_view(s->chart), out);
            return hand_out(ComPtr<IDispatch>(), out);
        }
        OFFICE_CATCH(IWorkbook)
    }
    // Works only when the workbook has a file from opening or from SaveAs. The empty path tells
    // save_workbook to write to that file.
    HRESULT Save() override {
        OFFICE_TRY {
            live();
            if (wb_->path.empty()) fail(E_FAIL, "The workbook has no file yet: use SaveAs with a file name");
            save_workbook(*wb_, {});
            return S_OK;
        }
        OFFICE_CATCH(IWorkbook)
    }
    // The name is made absolute before the save, so the stored path does not depend on the working
    // directory and can be compared when a file is opened.
    HRESULT SaveAs(const Bstr& file_name) override {
        OFFICE_TRY {
            live();
            const std::string path = absolute_path(file_name.str());
            save_workbook(*wb_, path);
            return S_OK;
        }
        OFFICE_CATCH(IWorkbook)
    }
    // Saving comes before closing, so a failed save leaves the workbook open. Without SaveChanges,
    // or with False, the workbook closes unsaved and nobody is asked. Filename has an effect only
    // together with SaveChanges.
    HRESULT Close(Variant save_changes, Variant file_name) override {
        OFFICE_TRY {
            live();
            if (given(save_changes) && to_boolean(save_changes, "SaveChanges")) {
                if (given(file_name))
                    save_workbook(*wb_, absolute_path(to_text(file_name, "Filename")));
                else if (!wb_->path.empty())
                    save_workbook(*wb_, {});
                else
                    fail(E_FAIL, "The workbook has no file yet: give Filename to save it");
            }
            close_workbook(*app_of(*wb_), wb_);
            return S_OK;
        }
        OFFICE_CATCH(IWorkbook)
    }
    HRESULT get_Saved(VBool* out) override { return *out = vbool(wb_->saved), S_OK; }
    HRESULT put_Saved(VBool v) override { return wb_->saved = v != 0, S_OK; }

private:
    void live() const {
        if (wb_->closed) fail_deleted();
    }
    HRESULT sheets(SheetsMode mode, const Variant& index, IDispatch** out) {
        OFFICE_TRY {
            live();
            auto all = make_object<CWorksheets>(wb_, mode);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(IWorkbook)
    }
    std::shared_ptr<WorkbookState> wb_;
};

ComPtr<IWorkbook> workbook_view(std::shared_ptr<WorkbookState> wb) { return make_object<CWorkbook>(std::move(wb)); }

// The number moves on with each new workbook, so the name of a closed one does not come back. The
// workbook has no sheet yet; CWorkbooks::Add gives it the first.
std::shared_ptr<WorkbookState> new_workbook(const std::shared_ptr<AppState>& app) {
    auto wb = std::make_shared<WorkbookState>();
    wb->app = app;
    wb->name = u"Book" + to_u16(std::to_string(app->next_book_number++));
    app->workbooks.push_back(wb);
    return wb;
}

std::shared_ptr<WorkbookState> open_workbook(const std::shared_ptr<AppState>& app, const std::string& path) {
    // Two states over one file would overwrite each other's saves, so a path that is open is
    // refused. The paths are compared as text, which is why callers should pass an absolute one.
    for (const auto& open : app->workbooks) {
        if (open->path == path) fail(E_FAIL, "The workbook is open already: " + path);
    }
    package::PackageStatus st;
    auto pkg = package::WorkbookPackage::open(path, st);
    if (!pkg) fail(st.error == package::PackageError::file_not_found ? E_INVALIDARG : E_FAIL, st.message());
    auto wb = std::make_shared<WorkbookState>();
    wb->app = app;
    wb->path = pkg->path().empty() ? path : pkg->path();
    wb->name = to_u16(std::filesystem::path(wb->path).filename().string());
    const std::string active = pkg->active_sheet();
    for (const auto& info : pkg->sheets()) {
        auto s = std::make_shared<SheetState>();
        s->workbook = wb;
        s->name = to_u16(info.name);
        // The name the package knows the sheet by; the save uses it to address the sheet.
        s->written_name = s->name;
        s->from_file = true;
        s->chart_sheet = false;  // a chart sheet of the file is kept as it is, like any sheet of the file
        s->visibility = info.visibility == package::SheetVisibility::hidden        ? xlSheetHidden
                        : info.visibility == package::SheetVisibility::very_hidden ? xlSheetVeryHidden
                                                                                   : xlSheetVisible;
        // Starts out equal to the visibility, so a save without changes has nothing to send.
        s->written_visibility = s->visibility;
        wb->sheets.push_back(s);
        if (info.name == active) wb->active_sheet = s;
    }
    // When none of the sheets matches the name of the active one, the first is taken, so a file
    // with sheets opens with an active sheet.
    if (wb->active_sheet.expired() && !wb->sheets.empty()) wb->active_sheet = wb->sheets.front();
    // A file with three sheets starts trying at Sheet4, and next_sheet_name moves on if that is
    // taken.
    wb->next_sheet_number = static_cast<int>(wb->sheets.size()) + 1;
    app->workbooks.push_back(wb);
    // The controls come back with their saved properties.
    for (const auto& ec : pkg->controls()) {
        auto s = find_sheet(*wb, to_u16(ec.sheet));
        if (!s) {
            // Set aside unchanged, so save_workbook can write it back although no sheet can show
            // it.
            wb->orphan_controls.push_back(ec);
            continue;
        }
        add_control(s, to_u16(ec.progid), to_u16(ec.name), &ec.bag, true);
    }
    // Moved in only now, as the loops above still read sheets and controls from pkg.
    wb->package = std::move(pkg);
    return wb;
}

// The open workbooks, counting from 1 in the order they were opened or made. It holds the
// application's state and not the application object, so it does not keep that object alive.
class CWorkbooks final : public Object<CWorkbooks, DispatchImpl<IWorkbooks>, ISupportErrorInfo> {
public:
    explicit CWorkbooks(std::shared_ptr<AppState> app) : app_(std::move(app)) {}
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == IWorkbooks::iid ? S_OK : S_FALSE;
    }
    HRESULT get_Count(std::int32_t* out) override { return *out = static_cast<std::int32_t>(app_->workbooks.size()), S_OK; }
    HRESULT get_Item(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            const Variant d = index.is_byref() ? index.deref() : index;
            if (d.vt() == VT_BSTR) {
                for (const auto& wb : app_->workbooks) {
                    if (equals_ignore_case(wb->name, d.as_bstr().view())) return hand_out(workbook_view(wb), out);
                }
                fail(DISP_E_BADINDEX, "There is no open workbook named " + d.as_bstr().utf8());
            }
            const std::int32_t n = to_int(d, "Index");
            if (n < 1 || static_cast<std::size_t>(n) > app_->workbooks.size())
                fail(DISP_E_BADINDEX, "There is no workbook " + std::to_string(n));
            return hand_out(workbook_view(app_->workbooks[n - 1]), out);
        }
        OFFICE_CATCH(IWorkbooks)
    }
    HRESULT get__NewEnum(IUnknown** out) override {
        OFFICE_TRY {
            std::vector<Variant> items;
            for (const auto& wb : app_->workbooks) {
                auto v = workbook_view(wb);
                items.push_back(Variant::dispatch(v.get()));
            }
            return hand_out(make_enumerator(std::move(items)), out);
        }
        OFFICE_CATCH(IWorkbooks)
    }
    HRESULT get_Application(IDispatch** out) override {
        OFFICE_TRY { return hand_out(app_view(*app_), out); }
        OFFICE_CATCH(IWorkbooks)
    }
    // add_worksheet marks the workbook as changed, so saved is set back afterwards and a new
    // workbook nobody touched counts as saved. The sheet becomes active before the workbook does,
    // so a handler of the activation event finds it.
    HRESULT Add(Variant template_, IDispatch** out) override {
        OFFICE_TRY {
            if (given(template_)) fail(E_INVALIDARG, "This host makes new workbooks without templates");
            auto wb = new_workbook(app_);
            auto s = add_worksheet(wb, 0);
            activate_sheet(*wb, s);
            wb->saved = true;
            activate_workbook(*app_, wb);
            return hand_out(workbook_view(wb), out);
        }
        OFFICE_CATCH(IWorkbooks)
    }
    // open_workbook only lists the workbook; activating it comes after it is complete, so the
    // event's handlers see its sheets and controls.
    HRESULT Open(const Bstr& file_name, IDispatch** out) override {
        OFFICE_TRY {
            auto wb = open_workbook(app_, absolute_path(file_name.str()));
            activate_workbook(*app_, wb);
            return hand_out(workbook_view(wb), out);
        }
        OFFICE_CATCH(IWorkbooks)
    }
    // close_workbook takes the workbook off the list, which is what ends the loop. When the active
    // one closes, the next one is activated before its own turn, so both events fire for it too.
    // Unsaved changes are dropped.
    HRESULT Close() override {
        OFFICE_TRY {
            while (!app_->workbooks.empty()) close_workbook(*app_, app_->workbooks.back());
            return S_OK;
        }
        OFFICE_CATCH(IWorkbooks)
    }

private:
    std::shared_ptr<AppState> app_;
};

// Makes an object again from the stored selection. A selection whose target was deleted gives null
// and does not fall back to the active cell; that way is for the time when nothing has been
// selected, as after a change of workbook.
ComPtr<IDispatch> selection_view(AppState& app) {
    const SelectionState& sel = app.selection;
    switch (sel.kind) {
        case SelectionState::Kind::range: {
            auto s = sel.sheet.lock();
            if (!s || s->deleted) return nullptr;
            return ComPtr<IDispatch>(range_view(s, sel.rect).get());
        }
        case SelectionState::Kind::chart:
            if (!sel.chart || sel.chart->deleted) return nullptr;
            return ComPtr<IDispatch>(chart_view(sel.chart).get());
        case SelectionState::Kind::chart_part:
            if (!sel.chart || sel.chart->deleted) return nullptr;
            return ComPtr<IDispatch>(make_object<CChartPart>(sel.chart, sel.part).get());
        case SelectionState::Kind::axis:
            if (!sel.chart || sel.chart->deleted) return nullptr;
            // For an axis the stored part is the axis index, not a part number as line_of takes
            // it.
            return ComPtr<IDispatch>(make_object<CAxis>(sel.chart, sel.part).get());
        default: break;
    }
    // Nothing chosen yet: the active cell of the active sheet.
    auto wb = app.active.lock();
    if (!wb) return nullptr;
    auto s = wb->active_sheet.lock();
    if (!s || s->chart_sheet) return nullptr;
    return ComPtr<IDispatch>(range_view(s, CellRect{s->active_row, s->active_col, s->active_row, s->active_col}).get());
}

}  // namespace

// ---- the application ----

class CSpreadsheetApplication final
    : public Object<CSpreadsheetApplication, DispatchImpl<ISpreadsheetApplication>, ISupportErrorInfo,
                    ConnectionPointContainer> {
public:
    CSpreadsheetApplication()
        : state_(std::make_shared<AppState>()),
          events_(add_connection_point(DIID_SpreadsheetAppEvents, SinkKind::dispatch)) {
        // A plain pointer, so the state does not keep the application alive; the destructor clears
        // it again.
        state_->self = this;
        // The add-ins are loaded before the change callback is set, so loading does not cause a
        // store. The callback holds the state weakly: the state owns the add-ins, and a strong
        // link back would keep both alive for good.
        load_add_ins(*state_->addins, "Spreadsheet");
        std::weak_ptr<AppState> weak = state_;
        state_->addins->changed = [weak] {
            if (auto app = weak.lock()) store_add_ins(*app->addins, "Spreadsheet");
        };
    }
    // Other objects can still hold the state, so it is left in a form they fail on: self is
    // cleared, the workbooks are closed and their sheets deleted. With self cleared no events go
    // out. The controls are released here and do not wait for the last view to go.
    ~CSpreadsheetApplication() override {
        state_->addins->changed = nullptr;
        state_->self = nullptr;
        // A copy of the list, so the loop stays valid should the release of a control change the
        // original.
        auto books = state_->workbooks;
        for (auto& wb : books) {
            wb->closed = true;
            for (auto& s : wb->sheets) {
                s->deleted = true;
                for (auto& sh : s->shapes) sh->control.reset();
            }
        }
    }
    HRESULT InterfaceSupportsErrorInfo(const Guid& riid) override {
        return riid == ISpreadsheetApplication::iid ? S_OK : S_FALSE;
    }

    // Reached through fire(), which finds the application by state.self. The event's argument is a
    // new view of the workbook, held here until the sinks have returned.
    void fire_event(DISPID id, const std::shared_ptr<WorkbookState>& wb) {
        auto view = workbook_view(wb);
        const SavedErrorInfo keep;
        fire_dispatch(events_, id, LOCALE_EN_US, Variant::dispatch(view.get()));
    }

    HRESULT get_Application(IDispatch** out) override { return hand_out(ComPtr<ISpreadsheetApplication>(this), out); }
    HRESULT get_Name(Bstr* out) override { return *out = Bstr(u"Zeta Spreadsheet"), S_OK; }
    // Gives null when no workbook is active, as ActiveSheet, ActiveCell and ActiveChart do; a
    // script has to test for that.
    HRESULT get_ActiveWorkbook(IDispatch** out) override {
        OFFICE_TRY {
            auto wb = state_->active.lock();
            return hand_out(wb ? ComPtr<IDispatch>(workbook_view(wb).get()) : ComPtr<IDispatch>(), out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_ActiveSheet(IDispatch** out) override {
        OFFICE_TRY {
            auto wb = state_->active.lock();
            if (!wb) return hand_out(ComPtr<IDispatch>(), out);
            return workbook_view(wb)->get_ActiveSheet(out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    // The active cell is kept per sheet and is the top left cell of the range last selected there.
    // A chart sheet has none, so the result is null.
    HRESULT get_ActiveCell(IDispatch** out) override {
        OFFICE_TRY {
            auto wb = state_->active.lock();
            auto s = wb ? wb->active_sheet.lock() : nullptr;
            if (!s || s->chart_sheet) return hand_out(ComPtr<IDispatch>(), out);
            return hand_out(range_view(s, CellRect{s->active_row, s->active_col, s->active_row, s->active_col}), out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_ActiveChart(IDispatch** out) override {
        OFFICE_TRY {
            auto wb = state_->active.lock();
            if (!wb) return hand_out(ComPtr<IDispatch>(), out);
            return workbook_view(wb)->get_ActiveChart(out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Selection(IDispatch** out) override {
        OFFICE_TRY { return hand_out(selection_view(*state_), out); }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    // Shorthand for the active sheet's cells. Unlike ActiveSheet, which gives null, it fails when
    // there is no active workbook or sheet.
    HRESULT get_Cells(Variant row, Variant column, IDispatch** out) override {
        OFFICE_TRY { return cells_of_sheet(active_sheet(), row, column, out); }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Range(Variant cell1, Variant cell2, IDispatch** out) override {
        OFFICE_TRY { return range_of_sheet(active_sheet(), cell1, cell2, out); }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Charts(Variant index, IDispatch** out) override {
        OFFICE_TRY { return workbook_view(active_workbook())->get_Charts(index, out); }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Workbooks(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_object<CWorkbooks>(state_);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Worksheets(Variant index, IDispatch** out) override {
        OFFICE_TRY { return workbook_view(active_workbook())->get_Worksheets(index, out); }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_AddIns(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_add_ins(state_->addins);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_CommandBars(Variant index, IDispatch** out) override {
        OFFICE_TRY {
            auto all = make_command_bars(state_->bars);
            if (!given(index)) return hand_out(all, out);
            return all->get_Item(index, out);
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_Cursor(std::int32_t* out) override { return *out = state_->cursor, S_OK; }
    HRESULT put_Cursor(std::int32_t v) override {
        OFFICE_TRY {
            if (v != xlDefault && v != xlWait && v != xlNorthwestArrow && v != xlIBeam)
                fail(E_INVALIDARG, "Cursor must be -4143 (default), 2 (wait), 1 (arrow) or 3 (I-beam)");
            state_->cursor = v;
            return S_OK;
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_DisplayStatusBar(VBool* out) override { return *out = vbool(state_->display_status_bar), S_OK; }
    HRESULT put_DisplayStatusBar(VBool v) override { return state_->display_status_bar = v != 0, S_OK; }
    HRESULT get_StatusBar(Variant* out) override { return *out = state_->status_bar, S_OK; }
    // A Boolean is taken as a request and not as text. False is stored as it is, so reading
    // StatusBar back tells that the host's own text applies; True has no meaning and is refused.
    HRESULT put_StatusBar(Variant v) override {
        OFFICE_TRY {
            const Variant d = v.is_byref() ? v.deref() : v;
            // False gives the bar back to the host; a text shows that text.
            if (d.vt() == VT_BOOL) {
                if (d.as_bool()) fail(E_INVALIDARG, "StatusBar takes a text, or False to restore the host's text");
                state_->status_bar = Variant(false);
            } else {
                state_->status_bar = Variant(Bstr(to_text(d, "StatusBar")));
            }
            return S_OK;
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_ScreenUpdating(VBool* out) override { return *out = vbool(state_->screen_updating), S_OK; }
    HRESULT put_ScreenUpdating(VBool v) override { return state_->screen_updating = v != 0, S_OK; }
    // Opens no help itself: file and context are recorded, and LastHelpFile and LastHelpContext
    // give them back. An argument that is left out resets its part to empty or 0.
    HRESULT Help(Variant file, Variant context) override {
        OFFICE_TRY {
            state_->help_file = given(file) ? to_text(file, "HelpFile") : u"";
            state_->help_context = given(context) ? to_int(context, "HelpContextID") : 0;
            return S_OK;
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    // There are 72 points to an inch, so 1.5 inches give 108.
    HRESULT InchesToPoints(double inches, double* out) override { return *out = inches * 72.0, S_OK; }
    HRESULT get_Visible(VBool* out) override { return *out = vbool(state_->visible), S_OK; }
    HRESULT put_Visible(VBool v) override { return state_->visible = v != 0, S_OK; }
    HRESULT get_WindowState(std::int32_t* out) override { return *out = state_->window_state, S_OK; }
    HRESULT put_WindowState(std::int32_t v) override {
        OFFICE_TRY {
            if (v != xlNormal && v != xlMaximized && v != xlMinimized)
                fail(E_INVALIDARG, "WindowState must be -4143 (normal), -4137 (maximised) or -4140 (minimised)");
            state_->window_state = v;
            return S_OK;
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }
    HRESULT get_LastHelpFile(Bstr* out) override { return *out = Bstr(state_->help_file), S_OK; }
    HRESULT get_LastHelpContext(std::int32_t* out) override { return *out = state_->help_context, S_OK; }
    // Closes the workbooks without saving them, as Workbooks.Close does. The application object
    // stays usable until its last reference is released.
    HRESULT Quit() override {
        OFFICE_TRY {
            while (!state_->workbooks.empty()) close_workbook(*state_, state_->workbooks.back());
            return S_OK;
        }
        OFFICE_CATCH(ISpreadsheetApplication)
    }

private:
    // For the calls that make no sense without a workbook: they fail with a clear message, while
    // the Active properties give null instead.
    std::shared_ptr<WorkbookState> active_workbook() {
        auto wb = state_->active.lock();
        if (!wb) fail(E_FAIL, "There is no active workbook");
        return wb;
    }
    std::shared_ptr<SheetState> active_sheet() {
        auto s = active_workbook()->active_sheet.lock();
        if (!s) fail(E_FAIL, "There is no active sheet");
        return s;
    }

    // Shared with the collections handed out. Workbooks and the add-in callback hold it weakly, so
    // they do not keep it alive.
    std::shared_ptr<AppState> state_;
    ConnectionPoint& events_;
};

namespace {

// Stands after the class because it calls into it. Once the application object is destroyed, self
// is null and the event is dropped.
void fire(AppState& app, DISPID id, const std::shared_ptr<WorkbookState>& wb) {
    if (app.self) app.self->fire_event(id, wb);
}

// Fails where fire() stays silent, since its callers need an object to return. The cast goes
// through the application's own interface, as the class has several bases.
ComPtr<IDispatch> app_view(AppState& app) {
    if (!app.self) fail_deleted();
    return ComPtr<IDispatch>(static_cast<ISpreadsheetApplication*>(app.self));
}

}  // namespace

// The factory function named in the class table. Each application object makes an AppState of its
// own, so two of them share neither workbooks nor selection.
HRESULT create_spreadsheet_application(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance_no_aggregation<CSpreadsheetApplication>(outer, riid, out);
}

}  // namespace zeta::office
