// The spreadsheet host's state: application, workbooks, sheets, cells, shapes and
// charts. See model.h for how views hold it.
#pragma once

#include <map>
#include <memory>
#include <memory_resource>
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

struct Cell {
    Variant value;  ///< VT_EMPTY, VT_R8, VT_BSTR or VT_BOOL
    std::optional<std::int32_t> halign;
    NumberFormat number_format = nullptr;
    std::vector<Run> runs;
};

/// Where a cell is. Cells are ordered by column, then row, so that a column's cells
/// lie next to each other: blocks are written and formatted a column at a time.
struct CellKey {
    CellKey(int r, int c) : col(c), row(r) {}
    int col;
    int row;
    friend auto operator<=>(const CellKey&, const CellKey&) = default;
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
    /// The cells' entries come from a pool of the sheet's own: a block of cells
    /// written at once takes no allocation per cell from the heap.
    std::pmr::unsynchronized_pool_resource cell_pool;
    std::pmr::map<CellKey, Cell> cells{&cell_pool};  ///< by column, then row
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
