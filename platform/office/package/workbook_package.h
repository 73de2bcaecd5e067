// A workbook as a real .xlsx package.
//
// Opening reads only what it must (the package's relationships, content types, the
// workbook part and its relationships, the styles, and the sheet holding embedded
// controls' property bags, if any). Adding a sheet generates it, with its drawing,
// chart and pictures, into a scratch package and grafts it into the workbook on save:
// every other part is copied byte for byte (compressed entries as they are); only the
// workbook part, its relationships, the content types, the styles (merged, indices
// remapped), the document properties and, to hand over the selection, the sheet
// view of the sheet that was active before are edited. New parts are numbered after
// the existing ones. Saving is atomic: a temporary file in the same directory,
// flushed, renamed over the old one.
//
//   PackageStatus st;
//   auto wb = WorkbookPackage::open("traces.xlsx", st);      // or WorkbookPackage::create()
//   NewSheet sheet;
//   sheet.name = "Dec 20, 2000 16h 5m 8s";
//   sheet.cells.push_back({1, 1, std::string("Frequency (Hz)")});
//   wb->add_sheet(sheet, st);
//   if (!wb->save(st)) std::cerr << st.message() << '\n';
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/office/package/package_error.h"
#include "platform/office/package/package_types.h"

namespace zeta::office::package {

/// The last row and column of a sheet.
inline constexpr int kMaxRows = 1048576;
inline constexpr int kMaxColumns = 16384;
/// The longest sheet name.
inline constexpr std::size_t kMaxSheetNameLength = 31;

enum class SheetVisibility : int { visible, hidden, very_hidden };

/// One sheet of the workbook, in tab order.
struct SheetInfo {
    std::string name;
    SheetVisibility visibility = SheetVisibility::visible;
    int position = 0;     ///< 1-based tab position
    bool is_chart_sheet = false;
};

enum class HorizontalAlignment : int { general, left, center, right };

/// A cell's value: empty, a number, a string or a Boolean.
using CellValue = std::variant<std::monostate, double, std::string, bool>;

/// One cell of a new sheet. Rows and columns count from 1.
struct CellSpec {
    int row = 1;
    int column = 1;
    CellValue value;
    std::string number_format;   ///< "0.00E+00"; empty: the column's, else General
    std::optional<HorizontalAlignment> alignment;  ///< nullopt: the column's
    std::vector<FontRun> runs;   ///< rich-text runs of a string value
};

/// Width and format of one column of a new sheet.
struct ColumnSpec {
    int column = 1;
    std::optional<double> width;     ///< in characters of the standard font (8.43 by default)
    std::optional<HorizontalAlignment> alignment;
    std::string number_format;       ///< empty: General
};

// ---- charts ---------------------------------------------------------------------

/// Line weights and styles as the hosts name them.
enum class LineWeight : int { hairline, thin, medium, thick };
enum class LineStyle : int { continuous, dash, dot, dash_dot, dash_dot_dot, none };

/// A line (series, grid line, border). color_index 0 leaves the reader's automatic colour.
struct LineFormat {
    int color_index = 0;   ///< index into the default palette (palette_color)
    LineWeight weight = LineWeight::thin;
    LineStyle style = LineStyle::continuous;
    bool set = false;      ///< false: the reader's automatic line
};

/// An area's interior; pattern solid fills with color_index.
struct FillFormat {
    int color_index = 0;
    int pattern_color_index = 0;
    bool solid = true;
    bool set = false;      ///< false: the reader's automatic fill
};

enum class AxisCrossing : int { automatic, minimum, maximum, custom };

struct ChartAxis {
    bool has_title = false;
    std::string title;
    std::vector<FontRun> title_runs;
    bool major_gridlines = false;
    bool minor_gridlines = false;
    LineFormat major_gridline_format;
    std::optional<double> minimum;     ///< nullopt: automatic
    std::optional<double> maximum;
    std::optional<double> major_unit;
    std::optional<double> minor_unit;
    /// Where the other axis crosses this one.
    AxisCrossing crosses = AxisCrossing::automatic;
    double crosses_at = 0;             ///< for AxisCrossing::custom
    bool reverse_order = false;
    bool log_scale = false;
};

/// One series: y values (and x values) from columns of the sheet the chart sits on.
struct ChartSeries {
    int first_row = 1;
    int last_row = 1;
    int x_column = 1;
    int y_column = 2;
    std::string name;            ///< empty: "Series<n>"
    LineFormat line;
};

enum class ChartType : int { scatter_lines_no_markers };

/// An embedded chart on a new sheet.
struct ChartSpec {
    std::string name = "Chart 1";
    ChartType type = ChartType::scatter_lines_no_markers;
    bool has_title = false;
    std::string title;
    std::vector<FontRun> title_runs;
    bool has_legend = true;
    ChartAxis x_axis;   ///< category axis (x values of the scatter)
    ChartAxis y_axis;   ///< value axis
    bool data_labels = false;
    std::vector<ChartSeries> series;
    LineFormat plot_area_border;
    FillFormat plot_area_fill;
    /// Position and size in points; the hosts' default embedded chart is 360 x 216.
    double left_pt = 0;
    double top_pt = 0;
    double width_pt = 360;
    double height_pt = 216;
};

/// Everything a new sheet holds.
struct NewSheet {
    std::string name;
    SheetVisibility visibility = SheetVisibility::visible;
    std::vector<ColumnSpec> columns;
    std::vector<CellSpec> cells;
    std::vector<Picture> pictures;
    std::vector<ChartSpec> charts;
    /// The cell selected (and active) on the sheet; 1-based.
    int selected_row = 1;
    int selected_column = 1;
    /// Becomes the workbook's active, selected sheet (hidden sheets never do).
    bool activate = true;
    /// Tab position (1-based) to insert at; 0 appends after the last sheet.
    int position = 0;
};

/// Handle of a sheet added through this package object (valid for its lifetime).
using SheetHandle = int;

/// Checks a sheet name against the hosts' rules (not its uniqueness).
PackageStatus check_sheet_name(const std::string& name);

/// Column width in characters of the standard font to points, and a column's
/// default width (8.43 characters).
double column_width_to_points(double width_chars) noexcept;
inline constexpr double kDefaultColumnWidth = 8.43;
/// The default row height in points.
inline constexpr double kDefaultRowHeight = 15.0;

class WorkbookPackage {
public:
    /// Opens an existing workbook. Nothing is written until save.
    static std::unique_ptr<WorkbookPackage> open(const std::string& path, PackageStatus& status);
    /// A new workbook with one empty visible sheet, not yet on disk (save_as gives it a
    /// path).
    static std::unique_ptr<WorkbookPackage> create(const std::string& first_sheet_name = "Sheet1");

    ~WorkbookPackage();
    WorkbookPackage(const WorkbookPackage&) = delete;
    WorkbookPackage& operator=(const WorkbookPackage&) = delete;

    /// The file this package was opened from or last saved to; empty for a new one.
    const std::string& path() const noexcept;

    /// Sheets in tab order, new ones included; the sheet holding embedded controls'
    /// property bags is not listed.
    std::vector<SheetInfo> sheets() const;
    /// The active sheet's name.
    std::string active_sheet() const;

    /// Adds a new sheet (written on save). Fails with sheet_name_taken or
    /// invalid_sheet_name, or invalid_argument for cells outside the sheet.
    std::optional<SheetHandle> add_sheet(const NewSheet& sheet, PackageStatus& status);
    /// A new workbook's first sheet, which update_sheet fills like a sheet of its own;
    /// nullopt for an opened workbook.
    std::optional<SheetHandle> first_sheet_handle() const noexcept;
    /// Replaces what a sheet added through this object holds (its name may change),
    /// before or after it was saved: a saved one keeps its place and part, its old
    /// drawing, charts and pictures are dropped.
    bool update_sheet(SheetHandle handle, const NewSheet& sheet, PackageStatus& status);
    /// Adds a picture to an existing sheet of the workbook (its sheet part and drawing
    /// are edited on save).
    bool add_picture(const std::string& sheet, const Picture& picture, PackageStatus& status);

    /// Sets a sheet's visibility (by name, any sheet).
    bool set_visibility(const std::string& sheet, SheetVisibility visibility, PackageStatus& status);
    /// Makes a sheet the active and selected one.
    bool set_active_sheet(const std::string& sheet, PackageStatus& status);

    /// Embedded controls and their property bags, as read on open or last set.
    const std::vector<EmbeddedControl>& controls() const noexcept;
    /// Replaces the stored controls (written on save).
    void set_controls(std::vector<EmbeddedControl> controls);

    /// Writes the workbook over its file, atomically. Fails for a new workbook
    /// without a path.
    bool save(PackageStatus& status);
    /// Writes the workbook to path, atomically; the package then belongs to path.
    bool save_as(const std::string& path, PackageStatus& status);

    struct Impl;

private:
    explicit WorkbookPackage(std::unique_ptr<Impl> impl);
    /// The state, read back from the file after a save the first time it is needed.
    Impl& state() const;
    mutable std::unique_ptr<Impl> impl_;
};

}  // namespace zeta::office::package
