/*
 * Builds a single sheet with its cells and charts through libxlsxwriter in a scratch workbook,
 * then returns the parts a package needs from it. Input is checked before it reaches the library,
 * whose rows and columns count from 0 while the specs count from 1. Columns go in before cells
 * because cells inherit their formats, and charts come last. Only after the workbook is closed
 * does its file exist to be read back, and title font runs are then edited straight into the chart
 * XML. Any failure is raised through fail, and destructors close the workbook and remove the
 * directory.
 */
#include "platform/office/package/sheet_generator.h"

#include <xlsxwriter.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {

// Widths are in points. A value outside the enum gets the width of a thin line.
double line_weight_points(LineWeight w) noexcept {
    switch (w) {
    case LineWeight::hairline: return 0.25;
    case LineWeight::thin: return 0.75;
    case LineWeight::medium: return 1.5;
    case LineWeight::thick: return 2.25;
    }
    return 0.75;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes C3 A9 of "é"
// count once. The text is taken to be valid UTF-8.
std::size_t utf8_length(const std::string& text) noexcept {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Start and length count characters, the result is cut at byte positions. In "aéb", start 1 and
// length 1 find begin at byte 1 and end at byte 3, giving the two bytes of "é".
std::string utf8_slice(const std::string& text, std::size_t start, std::size_t length) {
    std::size_t cp = 0, begin = std::string::npos, end = text.size();
    // The loop runs one step past the last byte so that the end of the text counts as a boundary,
    // which an empty slice there needs.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        bool boundary = i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (!boundary) continue;
        if (cp == start) begin = i;
        if (cp == start + length) {
            end = i;
            break;
        }
        ++cp;
    }
    // A range reaching past the text is refused, not shortened. The message counts from 1, unlike
    // the arguments.
    if (begin == std::string::npos || start + length > utf8_length(text))
        fail(PackageError::invalid_argument, "characters " + std::to_string(start + 1) + " to " +
                                                 std::to_string(start + length) + " of \"" + text + "\"");
    return text.substr(begin, end - begin);
}

double points_to_pixels(double pt) noexcept { return pt * 96.0 / 72.0; }

double column_width_pixels(double w) noexcept {
    // The hosts' layout with a 7-pixel maximum digit width and 5 pixels of padding.
    if (w <= 0) return 0;
    // Below one character the padding shrinks with the width. Both formulas meet at 12 pixels for
    // a width of 1, and a width of 8.43 gives floor(59.51) + 5 = 64.
    if (w < 1) return std::floor(w * 12 + 0.5);
    return std::floor(w * 7 + 0.5) + 5;
}

namespace {

// Removes the scratch directory on every way out of generate_sheet. The error_code overload keeps
// a failed removal from throwing while another exception is under way.
struct Scratch {
    std::string dir;
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Used when an exception abandons the workbook: closing is what frees the library's structures.
// The result is dropped here, so the normal path closes the workbook itself and checks it.
struct WorkbookCloser {
    void operator()(lxw_workbook* wb) const {
        if (wb) workbook_close(wb);
    }
};

void check(lxw_error e, const std::string& what) {
    if (e != LXW_NO_ERROR) fail(PackageError::generator_failed, what + ": " + lxw_strerror(e));
}

// Takes 1 to 56 and raises invalid_argument otherwise. Callers treat index 0 as "automatic" and
// must filter it out before calling.
lxw_color_t color_of(int index) {
    auto rgb = palette_color(index);
    if (!rgb) fail(PackageError::invalid_argument, "colour index " + std::to_string(index));
    // The generator reads 0 as "no colour"; black has a value of its own.
    return *rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : static_cast<lxw_color_t>(*rgb);
}

uint8_t dash_of(LineStyle s) {
    switch (s) {
    case LineStyle::continuous: return LXW_CHART_LINE_DASH_SOLID;
    case LineStyle::dash: return LXW_CHART_LINE_DASH_DASH;
    case LineStyle::dot: return LXW_CHART_LINE_DASH_ROUND_DOT;
    case LineStyle::dash_dot: return LXW_CHART_LINE_DASH_DASH_DOT;
    case LineStyle::dash_dot_dot: return LXW_CHART_LINE_DASH_LONG_DASH_DOT_DOT;
    // The dash type does not matter for a line that is not drawn; line_of hides it with the none
    // flag.
    case LineStyle::none: return LXW_CHART_LINE_DASH_SOLID;
    }
    return LXW_CHART_LINE_DASH_SOLID;
}

lxw_chart_line line_of(const LineFormat& f) {
    // Zeroed members mean "use the default" to the library, so a colour index of 0 leaves the
    // colour automatic.
    lxw_chart_line l{};
    if (f.color_index != 0) l.color = color_of(f.color_index);
    l.width = static_cast<float>(line_weight_points(f.weight));
    l.dash_type = dash_of(f.style);
    l.none = f.style == LineStyle::none ? 1 : 0;
    return l;
}

uint8_t align_of(HorizontalAlignment a) {
    switch (a) {
    case HorizontalAlignment::general: return LXW_ALIGN_NONE;
    case HorizontalAlignment::left: return LXW_ALIGN_LEFT;
    case HorizontalAlignment::center: return LXW_ALIGN_CENTER;
    case HorizontalAlignment::right: return LXW_ALIGN_RIGHT;
    }
    return LXW_ALIGN_NONE;
}

/// Formats by (number format, alignment, font name, font style), made once each.
class Formats {
public:
    explicit Formats(lxw_workbook* wb) : wb_(wb) {}
    // Returns nullptr when nothing special is asked for, which the library takes as the default
    // format. Otherwise equal requests share one format, where a new one per cell would pile up
    // duplicates in the workbook.
    lxw_format* get(const std::string& numfmt, std::optional<HorizontalAlignment> align,
                    const std::string& font = {}, const std::string& style = {}) {
        // -1 keeps "no alignment given" apart from the enum's values in the key.
        int a = align ? static_cast<int>(*align) : -1;
        if (numfmt.empty() && a <= 0 && font.empty() && style.empty()) return nullptr;
        auto key = std::make_tuple(numfmt, a, font, style);
        auto it = cache_.find(key);
        if (it != cache_.end()) return it->second;
        lxw_format* f = workbook_add_format(wb_);
        if (!numfmt.empty()) format_set_num_format(f, numfmt.c_str());
        if (align && *align != HorizontalAlignment::general) format_set_align(f, align_of(*align));
        if (!font.empty()) format_set_font_name(f, font.c_str());
        // Styles are matched by substring, so "Bold Italic" sets both properties and "Regular"
        // sets none.
        if (style.find("Bold") != std::string::npos) format_set_bold(f);
        if (style.find("Italic") != std::string::npos || style.find("Oblique") != std::string::npos)
            format_set_italic(f);
        cache_.emplace(key, f);
        return f;
    }

private:
    lxw_workbook* wb_;
    // The workbook owns the formats and frees them on closing, so these pointers are valid only
    // while it is open.
    std::map<std::tuple<std::string, int, std::string, std::string>, lxw_format*> cache_;
};

// Must run before a position is lowered by one and cast to the library's unsigned types, where a 0
// would wrap round to a huge index.
void check_cell(int row, int col, const std::string& what) {
    if (row < 1 || row > kMaxRows || col < 1 || col > kMaxColumns)
        fail(PackageError::invalid_argument, what + " (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside the sheet");
}

// Splits the text into fragments that together cover it without gaps. "H2O" with a run at start 1,
// length 1 becomes "H", "2" and "O", of which only "2" gets a format of its own.
void write_rich(lxw_worksheet* ws, const CellSpec& c, Formats& formats, lxw_format* cell_format) {
    const std::string& text = std::get<std::string>(c.value);
    std::size_t len = utf8_length(text);
    // Fragments: runs in order, the characters between them in the cell's font.
    std::vector<FontRun> runs = c.runs;
    // Sorting a copy lets callers list runs in any order and makes the single pass below enough to
    // find overlaps.
    std::sort(runs.begin(), runs.end(), [](const FontRun& a, const FontRun& b) { return a.start < b.start; });
    std::vector<std::pair<std::string, lxw_format*>> frags;
    std::size_t pos = 0;
    for (const FontRun& r : runs) {
        if (r.length == 0) continue;
        // pos is the end of the previous run, so a smaller start means that two runs overlap.
        if (r.start < pos || r.start + r.length > len)
            fail(PackageError::invalid_argument, "overlapping or out-of-range font run in \"" + text + "\"");
        if (r.start > pos) frags.emplace_back(utf8_slice(text, pos, r.start - pos), nullptr);
        // Fragment formats carry only font properties; number format and alignment belong to the
        // cell and come in through cell_format.
        frags.emplace_back(utf8_slice(text, r.start, r.length), formats.get({}, std::nullopt, r.font_name, r.font_style));
        pos = r.start + r.length;
    }
    if (pos < len) frags.emplace_back(utf8_slice(text, pos, len - pos), nullptr);
    // The library refuses rich text of fewer than two fragments, so a single one is written as an
    // ordinary string.
    if (frags.size() < 2) {
        // One run over the whole text: the cell's own font.
        const FontRun* r = runs.empty() ? nullptr : &runs.front();
        lxw_format* f = r ? formats.get(c.number_format, c.alignment, r->font_name, r->font_style) : cell_format;
        check(worksheet_write_string(ws, c.row - 1, static_cast<lxw_col_t>(c.column - 1), text.c_str(), f), "cell");
        return;
    }
    // Sized in advance because ptrs keeps the addresses of its elements, which a growing vector
    // would move. The tuples in turn point into the strings of frags, so frags must not change
    // before the write.
    std::vector<lxw_rich_string_tuple> tuples(frags.size());
    std::vector<lxw_rich_string_tuple*> ptrs;
    for (std::size_t i = 0; i < frags.size(); ++i) {
        tuples[i].format = frags[i].second;
        tuples[i].string = const_cast<char*>(frags[i].first.c_str());
        ptrs.push_back(&tuples[i]);
    }
    // The library finds the end of the list by this null pointer.
    ptrs.push_back(nullptr);
    check(worksheet_write_rich_string(ws, c.row - 1, static_cast<lxw_col_t>(c.column - 1), ptrs.data(), cell_format),
          "rich text cell");
}

void set_axis(lxw_chart_axis* axis, const ChartAxis& a, lxw_chart_axis* other_axis) {
    if (a.has_title) chart_axis_set_name(axis, a.title.c_str());
    chart_axis_major_gridlines_set_visible(axis, a.major_gridlines ? LXW_TRUE : LXW_FALSE);
    chart_axis_minor_gridlines_set_visible(axis, a.minor_gridlines ? LXW_TRUE : LXW_FALSE);
    if (a.major_gridline_format.set) {
        lxw_chart_line l = line_of(a.major_gridline_format);
        chart_axis_major_gridlines_set_line(axis, &l);
    }
    // Limits and units are passed on only when given; the others stay automatic.
    if (a.minimum) chart_axis_set_min(axis, *a.minimum);
    if (a.maximum) chart_axis_set_max(axis, *a.maximum);
    if (a.major_unit) chart_axis_set_major_unit(axis, *a.major_unit);
    if (a.minor_unit) chart_axis_set_minor_unit(axis, *a.minor_unit);
    if (a.reverse_order) chart_axis_set_reverse(axis);
    if (a.log_scale) chart_axis_set_log_base(axis, 10);
    (void)other_axis;
    // Where the other axis crosses this one, in this axis's units.
    switch (a.crosses) {
    case AxisCrossing::automatic: break;
    case AxisCrossing::minimum: chart_axis_set_crossing_min(axis); break;
    case AxisCrossing::maximum: chart_axis_set_crossing_max(axis); break;
    case AxisCrossing::custom: chart_axis_set_crossing(axis, a.crosses_at); break;
    }
}

// The chart belongs to the workbook once created. Series refer to cells by sheet name, so
// sheet_name must be the name the worksheet was added under.
void add_chart(lxw_workbook* wb, lxw_worksheet* ws, const std::string& sheet_name, const ChartSpec& spec) {
    lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_SCATTER_STRAIGHT);
    if (!chart) fail(PackageError::generator_failed, "chart");
    for (const ChartSeries& s : spec.series) {
        // These two calls cover all four numbers of the range, each row paired with one of the
        // columns.
        check_cell(s.first_row, s.x_column, "series range");
        check_cell(s.last_row, s.y_column, "series range");
        if (s.last_row < s.first_row) fail(PackageError::invalid_argument, "series rows in reverse order");
        // The ranges are left null here and set by numbers below, which spares building formula
        // strings with a quoted sheet name.
        lxw_chart_series* series = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(series, sheet_name.c_str(), static_cast<lxw_row_t>(s.first_row - 1),
                                    static_cast<lxw_col_t>(s.x_column - 1), static_cast<lxw_row_t>(s.last_row - 1),
                                    static_cast<lxw_col_t>(s.x_column - 1));
        chart_series_set_values(series, sheet_name.c_str(), static_cast<lxw_row_t>(s.first_row - 1),
                                static_cast<lxw_col_t>(s.y_column - 1), static_cast<lxw_row_t>(s.last_row - 1),
                                static_cast<lxw_col_t>(s.y_column - 1));
        if (!s.name.empty()) chart_series_set_name(series, s.name.c_str());
        if (s.line.set) {
            lxw_chart_line l = line_of(s.line);
            chart_series_set_line(series, &l);
        }
        if (spec.data_labels) chart_series_set_labels(series);
    }
    // The title is switched off explicitly, since a chart with one series would otherwise be shown
    // with the series name as its title.
    if (spec.has_title)
        chart_title_set_name(chart, spec.title.c_str());
    else
        chart_title_off(chart);
    if (!spec.has_legend) chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    set_axis(chart->x_axis, spec.x_axis, chart->y_axis);
    set_axis(chart->y_axis, spec.y_axis, chart->x_axis);
    if (spec.plot_area_border.set) {
        lxw_chart_line l = line_of(spec.plot_area_border);
        chart_plotarea_set_line(chart, &l);
    }
    if (spec.plot_area_fill.set) {
        lxw_chart_fill f{};
        // Index 0 leaves the fill colour automatic; color_of would reject it.
        if (spec.plot_area_fill.color_index != 0) f.color = color_of(spec.plot_area_fill.color_index);
        f.none = spec.plot_area_fill.solid ? 0 : 1;
        chart_plotarea_set_fill(chart, &f);
    }
    lxw_chart_options opt{};
    // The chart is inserted at cell (0, 0), so its offsets are the whole distance from the sheet's
    // corner, rounded to full pixels.
    opt.x_offset = static_cast<int32_t>(std::lround(points_to_pixels(spec.left_pt)));
    opt.y_offset = static_cast<int32_t>(std::lround(points_to_pixels(spec.top_pt)));
    // The library sizes charts by scaling its default of 480 x 288 pixels, which is 360 x 216
    // points. A width of 720 points therefore gives a scale of 2.
    opt.x_scale = spec.width_pt / 360.0;
    opt.y_scale = spec.height_pt / 216.0;
    opt.object_position = LXW_OBJECT_MOVE_AND_SIZE;
    check(worksheet_insert_chart_opt(ws, 0, 0, chart, &opt), "chart");
}

/// Replaces the text runs of a title (<c:title> under parent) with the given runs.
void apply_title_runs(pugi::xml_node title, const std::string& text, const std::vector<FontRun>& runs) {
    // Without runs, or when the expected paragraph and run are not found, the title keeps the
    // single font the generator gave it.
    if (runs.empty() || !title) return;
    pugi::xml_node p = title.select_node(".//*[local-name()='p']").node();
    if (!p) return;
    pugi::xml_node first_r = child(p, "r");
    if (!first_r) return;
    // The first run's properties are copied into each new run, so size and other settings of the
    // title survive the split.
    pugi::xml_node rpr_template = child(first_r, "rPr");
    // Collected before anything is inserted, so that the list holds only the generator's runs and
    // the final loop removes just those.
    std::vector<pugi::xml_node> old = children(p, "r");
    std::size_t len = utf8_length(text);
    std::vector<FontRun> sorted = runs;
    std::sort(sorted.begin(), sorted.end(), [](const FontRun& a, const FontRun& b) { return a.start < b.start; });
    auto add_run = [&](const std::string& t, const FontRun* r) {
        // Inserting before the first old run each time keeps the new runs in text order. That run
        // must stay in place until all new ones are written.
        pugi::xml_node nr = p.insert_child_before("a:r", old.front());
        pugi::xml_node rpr = rpr_template ? nr.append_copy(rpr_template) : nr.append_child("a:rPr");
        if (r) {
            // The copied attribute is removed first, or there would be two of the same name. A
            // named style without "Bold" writes b="0", so that a bold title does not show through;
            // an empty style leaves the setting alone.
            if (r->font_style.find("Bold") != std::string::npos) rpr.remove_attribute("b"), rpr.append_attribute("b") = "1";
            else if (!r->font_style.empty()) rpr.remove_attribute("b"), rpr.append_attribute("b") = "0";
            if (r->font_style.find("Italic") != std::string::npos) rpr.remove_attribute("i"), rpr.append_attribute("i") = "1";
            if (!r->font_name.empty()) {
                for (const char* tag : {"a:latin", "a:cs", "a:sym"}) {
                    pugi::xml_node f = rpr.append_child(tag);
                    f.append_attribute("typeface") = r->font_name.c_str();
                }
            }
        }
        nr.append_child("a:t").text().set(t.c_str());
    };
    // Follows the same rules as write_rich: text between runs keeps the title's own look, and
    // overlaps or ranges past the end are refused.
    std::size_t pos = 0;
    for (const FontRun& r : sorted) {
        if (r.length == 0) continue;
        if (r.start < pos || r.start + r.length > len)
            fail(PackageError::invalid_argument, "overlapping or out-of-range font run in \"" + text + "\"");
        if (r.start > pos) add_run(utf8_slice(text, pos, r.start - pos), nullptr);
        add_run(utf8_slice(text, r.start, r.length), &r);
        pos = r.start + r.length;
    }
    if (pos < len) add_run(utf8_slice(text, pos, len - pos), nullptr);
    // Comes last because the old runs served as insertion point and as the source of the copied
    // properties.
    for (pugi::xml_node o : old) p.remove_child(o);
}

}  // namespace

// The returned map is keyed by part name and holds plain text, so nothing in it depends on the
// scratch files, which are gone when the function returns.
ScratchParts generate_sheet(const NewSheet& sheet) {
    PackageStatus name_ok = check_sheet_name(sheet.name);
    if (!name_ok.ok()) fail(name_ok.error, name_ok.detail);

    Scratch scratch;
    std::string tmpl = (std::filesystem::temp_directory_path() / "zeta-sheet-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the template must be a
    // writable string.
    if (!::mkdtemp(tmpl.data())) fail(PackageError::generator_failed, "cannot make a scratch directory");
    // Set only after the directory exists, so the destructor has nothing to remove if creating it
    // failed.
    scratch.dir = tmpl;
    const std::string file = scratch.dir + "/scratch.xlsx";

    {
        lxw_workbook_options options{};
        // Sends the library's own temporary files to the scratch directory, where they are removed
        // with it.
        options.tmpdir = scratch.dir.data();
        std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(file.c_str(), &options));
        if (!wb) fail(PackageError::generator_failed, "cannot start a scratch workbook");
        lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet.name.c_str());
        if (!ws) fail(PackageError::invalid_sheet_name, sheet.name);
        // Declared after the workbook and so destroyed before it, as its cached pointers require.
        Formats formats(wb.get());

        std::map<int, const ColumnSpec*> columns;
        for (const ColumnSpec& c : sheet.columns) {
            check_cell(1, c.column, "column");
            // The pointers refer to the caller's sheet, which outlives the map. If a column is
            // listed twice, the later entry is the one its cells inherit from.
            columns[c.column] = &c;
            double width = c.width.value_or(kDefaultColumnWidth);
            if (width < 0 || width > 255) fail(PackageError::invalid_argument, "column width " + std::to_string(width));
            check(worksheet_set_column(ws, static_cast<lxw_col_t>(c.column - 1), static_cast<lxw_col_t>(c.column - 1),
                                       width, formats.get(c.number_format, c.alignment)),
                  "column");
        }
        for (const CellSpec& c : sheet.cells) {
            check_cell(c.row, c.column, "cell");
            // A cell takes its column's format where it has none of its own, as the
            // hosts show a cell written into a formatted column.
            const ColumnSpec* col = columns.count(c.column) ? columns[c.column] : nullptr;
            // Number format and alignment are inherited separately: a centred cell in a column
            // formatted "0.00" becomes centred and keeps "0.00".
            std::string numfmt = !c.number_format.empty() ? c.number_format : (col ? col->number_format : std::string());
            auto align = c.alignment ? c.alignment : (col ? col->alignment : std::nullopt);
            lxw_format* f = formats.get(numfmt, align);
            auto r = static_cast<lxw_row_t>(c.row - 1);
            auto k = static_cast<lxw_col_t>(c.column - 1);
            if (std::holds_alternative<double>(c.value)) {
                double v = std::get<double>(c.value);
                // A worksheet number cell has no way to hold NaN or infinity.
                if (!std::isfinite(v)) fail(PackageError::invalid_argument, "a cell value that is not a finite number");
                check(worksheet_write_number(ws, r, k, v, f), "cell");
            } else if (std::holds_alternative<bool>(c.value)) {
                check(worksheet_write_boolean(ws, r, k, std::get<bool>(c.value) ? 1 : 0, f), "cell");
            } else if (std::holds_alternative<std::string>(c.value)) {
                const std::string& s = std::get<std::string>(c.value);
                // This is the spreadsheet limit for one cell, counted here in characters, not
                // bytes.
                if (utf8_length(s) > 32767) fail(PackageError::invalid_argument, "a cell text longer than 32767 characters");
                if (!c.runs.empty()) {
                    // The copy carries the inherited settings along, because write_rich builds a
                    // format from them when one run covers the whole text.
                    CellSpec effective = c;
                    effective.number_format = numfmt;
                    effective.alignment = align;
                    write_rich(ws, effective, formats, f);
                } else if (s.empty()) {
                    // A blank cell still shows the format; the library skips it when there is no
                    // format either.
                    check(worksheet_write_blank(ws, r, k, f), "cell");
                } else {
                    check(worksheet_write_string(ws, r, k, s.c_str(), f), "cell");
                }
            } else if (f) {
                // A cell without a value is written only for the sake of its format.
                check(worksheet_write_blank(ws, r, k, f), "cell");
            }
        }
        check_cell(sheet.selected_row, sheet.selected_column, "selected cell");
        worksheet_set_selection(ws, static_cast<lxw_row_t>(sheet.selected_row - 1),
                                static_cast<lxw_col_t>(sheet.selected_column - 1),
                                static_cast<lxw_row_t>(sheet.selected_row - 1),
                                static_cast<lxw_col_t>(sheet.selected_column - 1));
        // The order matters: the library numbers chart parts in the order the charts are made, and
        // the title step below finds them by that number.
        for (const ChartSpec& c : sheet.charts) add_chart(wb.get(), ws, sheet.name, c);
        // Closing frees the workbook even when it fails, so ownership is given up first; otherwise
        // the deleter would close it a second time. This close also writes the file that is read
        // next.
        lxw_workbook* raw = wb.release();
        check(workbook_close(raw), "scratch workbook");
    }

    ZipReader zip(read_whole_file(file), "scratch workbook");
    ScratchParts parts;
    for (const std::string& name : zip.names()) {
        // Each rfind from position 0 tests for a prefix, so relationship parts in folders below
        // these are taken too. Workbook-level parts, such as the content types list, are left
        // behind.
        if (name.rfind("xl/worksheets/", 0) == 0 || name.rfind("xl/drawings/", 0) == 0 ||
            name.rfind("xl/charts/", 0) == 0 || name == "xl/styles.xml" || name == "xl/sharedStrings.xml")
            parts[name] = zip.read(name);
    }

    // Title runs (a "Symbol" character in a title) go into the chart parts by hand:
    // the generator gives a title one font.
    for (std::size_t i = 0; i < sheet.charts.size(); ++i) {
        const ChartSpec& spec = sheet.charts[i];
        std::string name = "xl/charts/chart" + std::to_string(i + 1) + ".xml";
        auto it = parts.find(name);
        if (it == parts.end()) continue;
        // Charts without title runs skip the parse and keep the generator's text unchanged.
        if (spec.title_runs.empty() && spec.x_axis.title_runs.empty() && spec.y_axis.title_runs.empty()) continue;
        pugi::xml_document doc;
        parse_part(doc, it->second, name);
        pugi::xml_node plot = doc.select_node("//*[local-name()='plotArea']").node();
        // The parent test picks the one chart element directly under chartSpace, whose child is
        // the chart's own title; axis titles sit deeper, under the plot area.
        pugi::xml_node chart_node = doc.select_node("//*[local-name()='chart' and parent::*[local-name()='chartSpace']]").node();
        if (spec.has_title) apply_title_runs(child(chart_node, "title"), spec.title, spec.title_runs);
        std::vector<pugi::xml_node> axes = children(plot, "valAx");
        // A scatter chart has two value axes and no category axis; the generator writes the x axis
        // first, then the y axis.
        if (axes.size() >= 2) {
            if (spec.x_axis.has_title) apply_title_runs(child(axes[0], "title"), spec.x_axis.title, spec.x_axis.title_runs);
            if (spec.y_axis.has_title) apply_title_runs(child(axes[1], "title"), spec.y_axis.title, spec.y_axis.title_runs);
        }
        it->second = serialize(doc);
    }
    return parts;
}

}  // namespace zeta::office::package::detail
