// The spreadsheet host's state: application, workbooks, sheets, cells, shapes and
// charts. See model.h for how views hold it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/office/model.h"

namespace zeta::office {

struct SheetState;
struct WorkbookState;
struct AppState;

/// A number format as cells keep it: one shared copy of each distinct text, so
/// that formatting a block of cells stores a pointer per cell, not a string.
/// Null: no format of the cell's own.
using NumberFormat = const std::u16string*;
/// The shared copy of a format text (kept for the life of the process; the texts a
/// sheet uses are few).
NumberFormat intern_number_format(std::u16string_view text);

/// What a cell holds: nothing, a number, a text or a Boolean, in a few bytes (a sheet
/// of traces holds thousands of numbers; an automation value is several times larger
/// and costlier to make and unmake).
class CellValue {
public:
    CellValue() = default;
    CellValue(double d) noexcept : vt_(automation::VT_R8), r8_(d) {}
    /// v is of the kinds a cell keeps (VT_EMPTY, VT_R8, VT_BSTR, VT_BOOL).
    explicit CellValue(const Variant& v) : vt_(v.vt()) {
        if (vt_ == automation::VT_R8)
            r8_ = v.as_r8();
        else if (vt_ == automation::VT_BOOL)
            r8_ = v.as_bool();
        else if (vt_ == automation::VT_BSTR)
            text_ = std::make_unique<Bstr>(v.as_bstr());
        else
            vt_ = automation::VT_EMPTY;
    }
    CellValue(const CellValue& o)
        : vt_(o.vt_), r8_(o.r8_), text_(o.text_ ? std::make_unique<Bstr>(*o.text_) : nullptr) {}
    CellValue(CellValue&&) noexcept = default;
    CellValue& operator=(const CellValue& o) {
        if (this != &o) *this = CellValue(o);
        return *this;
    }
    CellValue& operator=(CellValue&&) noexcept = default;

    automation::VARTYPE vt() const { return vt_; }
    bool is_empty() const { return vt_ == automation::VT_EMPTY; }
    double as_r8() const { return r8_; }
    automation::VARIANT_BOOL as_bool() const { return static_cast<automation::VARIANT_BOOL>(r8_); }
    const Bstr& as_bstr() const { return *text_; }  ///< VT_BSTR only
    Variant variant() const {
        switch (vt_) {
            case automation::VT_R8: return Variant(r8_);
            case automation::VT_BOOL: return Variant(as_bool() != 0);
            case automation::VT_BSTR: return Variant(*text_);
            default: return Variant();
        }
    }

private:
    automation::VARTYPE vt_ = automation::VT_EMPTY;
    double r8_ = 0;  ///< the number, or the Boolean's VARIANT_BOOL
    std::unique_ptr<Bstr> text_;
};

struct Cell {
    CellValue value;
    std::optional<std::int32_t> halign;
    NumberFormat number_format = nullptr;
    std::vector<Run> runs;
};

/// The cells of a sheet, by column, then row. A column's cells lie next to each other
/// in one array ordered by row: a block written a column at a time (trace columns,
/// formats over them) is one append or one merge per column, with no node and no
/// allocation per cell, and a column reads in row order. A single cell made above
/// cells already in its column moves the ones below it down its column's array.
class CellStore {
public:
    struct Entry {
        Entry() = default;
        explicit Entry(int r) : row(r) {}
        int row = 0;
        Cell cell;
    };
    struct Column {
        int col = 0;
        std::vector<Entry> cells;  ///< by row
    };

    Cell* find(int row, int col) {
        Column* c = column_of(col);
        if (!c) return nullptr;
        auto it = lower_row(c->cells, row);
        return it != c->cells.end() && it->row == row ? &it->cell : nullptr;
    }
    const Cell* find(int row, int col) const { return const_cast<CellStore*>(this)->find(row, col); }

    /// The cell, made empty when missing.
    Cell& at(int row, int col) {
        auto& v = column(col).cells;
        auto it = lower_row(v, row);
        if (it == v.end() || it->row != row) {
            it = v.emplace(it, row);
            ++size_;
        }
        return it->cell;
    }

    /// Removes the cell if there is one.
    void erase(int row, int col) {
        auto c = lower_col(col);
        if (c == columns_.end() || c->col != col) return;
        auto it = lower_row(c->cells, row);
        if (it == c->cells.end() || it->row != row) return;
        c->cells.erase(it);
        --size_;
        if (c->cells.empty()) columns_.erase(c);
    }

    /// Every cell of rows r1..r2 of a column, made when missing: f(row, cell) from
    /// the top down.
    template <class F>
    void fill(int col, int r1, int r2, F&& f) {
        if (r2 < r1) return;
        auto& v = column(col).cells;
        const std::size_t lo = static_cast<std::size_t>(lower_row(v, r1) - v.begin());
        const std::size_t hi = static_cast<std::size_t>(lower_row(v, r2 + 1) - v.begin());
        const std::size_t want = static_cast<std::size_t>(r2 - r1) + 1;
        if (hi == lo) {
            // None there yet: made at once, appended when below the column's last cell
            // (room grown as the array grows itself, so that cells formatted one by one
            // down a column do not move the column each time).
            const auto first = static_cast<std::ptrdiff_t>(lo);
            if (lo == v.size()) {
                if (v.capacity() < v.size() + want) v.reserve(std::max(v.size() + want, 2 * v.capacity()));
                for (std::size_t k = 0; k < want; ++k) v.emplace_back(r1 + static_cast<int>(k));
            } else {
                v.insert(v.begin() + first, want, Entry{});
                for (std::size_t k = 0; k < want; ++k) v[lo + k].row = r1 + static_cast<int>(k);
            }
            size_ += want;
        } else if (hi - lo != want) {
            // Room for the missing ones, the cells below moved down past it, and the
            // cells already in the block spread to their rows (from the last, so that
            // none is overwritten before it has moved).
            const std::size_t old = v.size();
            const std::size_t extra = want - (hi - lo);
            v.resize(old + extra);
            const auto pos = [&](std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
            std::move_backward(pos(hi), pos(old), v.end());
            std::size_t src = hi;
            for (std::size_t k = want; k-- > 0;) {
                const int row = r1 + static_cast<int>(k);
                Entry& dst = v[lo + k];
                if (src > lo && v[src - 1].row == row) {
                    if (src - 1 != lo + k) dst = std::move(v[src - 1]);
                    --src;
                } else {
                    dst = Entry(row);
                }
            }
            size_ += extra;
        }
        for (std::size_t k = 0; k < want; ++k) f(v[lo + k].row, v[lo + k].cell);
    }

    /// The cells there are in columns c1..c2, rows r1..r2: f(row, col, cell), a
    /// column at a time, each from the top down.
    template <class F>
    void for_each(int c1, int c2, int r1, int r2, F&& f) {
        for (auto c = lower_col(c1); c != columns_.end() && c->col <= c2; ++c) {
            for (auto it = lower_row(c->cells, r1); it != c->cells.end() && it->row <= r2; ++it)
                f(it->row, c->col, it->cell);
        }
    }
    template <class F>
    void for_each(int c1, int c2, int r1, int r2, F&& f) const {
        const_cast<CellStore*>(this)->for_each(c1, c2, r1, r2, [&](int r, int c, const Cell& cell) { f(r, c, cell); });
    }

    std::size_t size() const { return size_; }

private:
    static std::vector<Entry>::iterator lower_row(std::vector<Entry>& v, int row) {
        // Writes go mostly below the last cell of a column: look there first.
        if (v.empty() || v.back().row < row) return v.end();
        return std::lower_bound(v.begin(), v.end(), row, [](const Entry& e, int r) { return e.row < r; });
    }
    std::vector<Column>::iterator lower_col(int col) {
        if (columns_.empty() || columns_.back().col < col) return columns_.end();
        return std::lower_bound(columns_.begin(), columns_.end(), col,
                                [](const Column& c, int k) { return c.col < k; });
    }
    Column* column_of(int col) {
        auto c = lower_col(col);
        return c != columns_.end() && c->col == col ? &*c : nullptr;
    }
    Column& column(int col) {
        auto c = lower_col(col);
        if (c == columns_.end() || c->col != col) c = columns_.insert(c, Column{col, {}});
        return *c;
    }

    std::vector<Column> columns_;  ///< by column
    std::size_t size_ = 0;
};

struct ColumnState {
    std::optional<double> width;
    std::optional<std::int32_t> halign;
    NumberFormat number_format = nullptr;
};

struct LineState {
    std::int32_t color_index = xlColorIndexAutomatic;
    std::int32_t weight = xlThin;
    std::int32_t style = xlContinuous;
    bool set = false;
};

struct FillState {
    std::int32_t color_index = xlColorIndexAutomatic;
    std::int32_t pattern_color_index = xlColorIndexAutomatic;
    std::int32_t pattern = xlPatternAutomatic;
    bool set = false;
};

struct TitleState {
    bool has = false;
    std::u16string text;
    std::vector<Run> runs;
};

struct AxisState {
    std::int32_t type = xlCategory;
    TitleState title;
    bool major = false;
    bool minor = false;
    LineState major_line;
    LineState minor_line;
    bool min_auto = true, max_auto = true, major_auto = true, minor_auto = true;
    double min = 0, max = 0;
    std::int32_t crosses = xlAxisCrossesAutomatic;
    double crosses_at = 0;
    bool reverse = false;
    std::int32_t scale = xlScaleLinear;
};

struct SeriesState {
    LineState line;
    int first_row = 1, last_row = 1, x_column = 1, y_column = 2;
};

struct ChartState {
    std::weak_ptr<WorkbookState> workbook;
    std::u16string name;
    std::int32_t type = xlXYScatterLinesNoMarkers;
    TitleState title;
    bool has_legend = true;
    AxisState axes[2];
    std::vector<SeriesState> series;
    std::u16string source_sheet;
    bool data_labels = false;
    LineState plot_border;
    FillState plot_fill;
    bool embedded = false;
    bool deleted = false;
    ChartState() {
        axes[0].type = xlCategory;
        axes[1].type = xlValue;
        axes[1].major = true;
    }
};

enum class ShapeKind { picture, chart, control };

struct ShapeState {
    ShapeKind kind = ShapeKind::picture;
    std::u16string name;
    double left = 0, top = 0, width = 0, height = 0;
    std::vector<std::uint8_t> data;
    package::PictureFormat format = package::PictureFormat::png;
    bool written = false;  ///< a picture already handed to the package (sheets of the opened file)
    std::shared_ptr<ChartState> chart;
    std::shared_ptr<ControlEntry> control;
};

struct SheetState {
    std::weak_ptr<WorkbookState> workbook;
    std::u16string name;
    std::int32_t visibility = xlSheetVisible;
    bool chart_sheet = false;
    std::shared_ptr<ChartState> chart;  ///< of a chart sheet
    bool from_file = false;             ///< a sheet of the opened file, kept as the file has it
    std::optional<int> handle;          ///< the package's handle once written
    std::u16string written_name;        ///< the name the package knows it by
    std::int32_t written_visibility = xlSheetVisible;
    CellStore cells;  ///< by column, then row
    std::map<int, ColumnState> columns;
    std::vector<std::shared_ptr<ShapeState>> shapes;
    int next_shape_id = 1;
    int active_row = 1, active_col = 1;
    bool deleted = false;
};

/// What is selected in the application's window.
struct SelectionState {
    enum class Kind { none, range, chart, chart_part, axis } kind = Kind::none;
    std::weak_ptr<SheetState> sheet;
    CellRect rect;
    std::shared_ptr<ChartState> chart;
    int part = 0;
};

struct WorkbookState {
    std::weak_ptr<AppState> app;
    std::u16string name;
    std::string path;  ///< empty until saved
    std::unique_ptr<package::WorkbookPackage> package;
    std::vector<std::shared_ptr<SheetState>> sheets;
    std::weak_ptr<SheetState> active_sheet;
    std::shared_ptr<ChartState> active_chart;  ///< an activated embedded chart
    std::vector<package::EmbeddedControl> orphan_controls;  ///< saved controls of sheets we do not list
    int next_sheet_number = 1;
    int next_chart_number = 1;
    bool saved = true;
    bool closed = false;
};

class CSpreadsheetApplication;

struct AppState {
    std::vector<std::shared_ptr<WorkbookState>> workbooks;
    std::weak_ptr<WorkbookState> active;
    std::int32_t cursor = xlDefault;
    bool display_status_bar = true;
    Variant status_bar = Variant(false);
    bool screen_updating = true;
    bool visible = false;
    std::int32_t window_state = xlNormal;
    std::u16string help_file;
    std::int32_t help_context = 0;
    std::shared_ptr<AddInsState> addins = std::make_shared<AddInsState>();
    std::shared_ptr<CommandBarsState> bars = std::make_shared<CommandBarsState>();
    int next_book_number = 1;
    automation::WindowToken window = next_window_token();
    SelectionState selection;
    CSpreadsheetApplication* self = nullptr;  ///< the application object, while it lives
};

}  // namespace zeta::office
