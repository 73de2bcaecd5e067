// A measurement sheet as the trace transfer writes it: x axis and three traces of
// 401 points, a rich-text header, fourteen annotations and the analyzer-style chart.
// Shared by the package tests and the graft benchmark.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/office/package/workbook_package.h"

namespace zeta::office::package::testing {

// Data go into columns A to D from row 2, annotations into column E and the chart beside them. The
// callers' expected cells, ranges and colours follow from this layout, so a change here has to be
// carried into them. With 401 points the last data row is 402.
inline NewSheet measurement_sheet(const std::string& name, int points = 401) {
    NewSheet s;
    s.name = name;
    // Widths by column; the blocks' cells carry their alignment and formats.
    for (int k = 0; k < 4; ++k) s.columns.push_back({1 + k, 2 * kDefaultColumnWidth, std::nullopt, ""});
    // The alignment belongs to the column, and the annotation cells below leave theirs unset: E2
    // still reads back as centred.
    s.columns.push_back({5, 3 * kDefaultColumnWidth, HorizontalAlignment::center, ""});
    s.cells.push_back({1, 1, std::string("Frequency (Hz)"), "", std::nullopt, {}});
    // The run counts from 0: ten characters, "Trace1 (dB", come before the "m", which alone is set
    // in Symbol.
    s.cells.push_back({1, 2, std::string("Trace1 (dBmV)"), "", std::nullopt, {{10, 1, "Symbol", "Regular"}}});
    s.cells.push_back({1, 3, std::string("Trace2 (dBmV)"), "", std::nullopt, {{10, 1, "Symbol", "Regular"}}});
    s.cells.push_back({1, 4, std::string("Trace3 (dBmV)"), "", std::nullopt, {{10, 1, "Symbol", "Regular"}}});
    const double start = 1e6, stop = 401e6;
    for (int i = 0; i < points; ++i) {
        // The last point takes the stop value itself, free of rounding, which a test compares
        // exactly. It also avoids dividing by zero when there is a single point. With 401 points
        // the step is 1e6, with 11 it is 40e6.
        double x = i == points - 1 ? stop : start + i * (stop - start) / (points - 1);
        s.cells.push_back({2 + i, 1, x, "0.00E+00", HorizontalAlignment::center, {}});
        for (int k = 0; k < 3; ++k)
            s.cells.push_back({2 + i, 2 + k, -60.0 - 10 * k + 5 * std::sin(i / 7.0 + k), "0.000E+00",
                               HorizontalAlignment::center, {}});
    }
    static const char* labels[14] = {"Attenuation (dB)", "Center Frequency (Hz)", "Date/Time", "Instrument Model",
                                     "Instrument Serial Number", "Reference Level (dBmV)", "Resolution BW (Hz)",
                                     "Scale Type", "Span Frequency (Hz)", "Start Frequency (Hz)",
                                     "Stop Frequency (Hz)", "Sweep Number Of Points", "Sweep Time (seconds)",
                                     "Video BW (Hz)"};
    for (int a = 0; a < 14; ++a) {
        // Each annotation takes three rows, a label, its value and a blank: a = 3 puts its label
        // in row 10 and "K2602B" in E11.
        CellSpec label{1 + 3 * a, 5, std::string(labels[a]), "", std::nullopt, {}};
        // Offset 19 is the "m" of "Reference Level (dBmV)", in cell E16.
        if (a == 5) label.runs.push_back({19, 1, "Symbol", "Regular"});
        s.cells.push_back(label);
        if (a == 2 || a == 3 || a == 4 || a == 7)
            s.cells.push_back({2 + 3 * a, 5, std::string(a == 3 ? "K2602B" : a == 7 ? "LOG" : "text"), "", std::nullopt, {}});
        else
            s.cells.push_back({2 + 3 * a, 5, 1000.0 * (a + 1), "0.00E+00", std::nullopt, {}});
    }
    ChartSpec c;
    c.name = "Chart 1";
    c.has_title = true;
    c.title = "Omni/Zeta Spectrum Analyzer (K2602B)";
    c.has_legend = false;
    c.x_axis.has_title = true;
    c.x_axis.title = "Frequency (Hz)";
    c.x_axis.major_gridlines = true;
    c.x_axis.major_gridline_format = {2, LineWeight::hairline, LineStyle::continuous, true};
    // The crossing point lies far left of the smallest x, 1e6, which holds the value axis at the
    // left edge. In the saved file it is found under the y axis, as the test reads it.
    c.x_axis.crosses = AxisCrossing::custom;
    c.x_axis.crosses_at = -1000000000;
    c.y_axis.has_title = true;
    c.y_axis.title = "dBmV";
    c.y_axis.title_runs.push_back({2, 1, "Symbol", "Bold"});
    c.y_axis.major_gridlines = true;
    c.y_axis.major_gridline_format = {2, LineWeight::hairline, LineStyle::continuous, true};
    // The traces swing by 5 around -60, -70 and -80, so -85 to -55 just encloses all three.
    c.y_axis.minimum = -85;
    c.y_axis.maximum = -55;
    c.y_axis.crosses = AxisCrossing::custom;
    c.y_axis.crosses_at = -85;
    // Palette indexes, not RGB: they read back as FFFF00, 00FFFF and FF00FF.
    const int colors[3] = {6, 28, 7};
    for (int k = 0; k < 3; ++k) {
        ChartSeries ser;
        ser.first_row = 2;
        // Row 1 holds the headers, so the points fill rows 2 to 1 + points.
        ser.last_row = 1 + points;
        ser.x_column = 1;
        ser.y_column = 2 + k;
        ser.line = {colors[k], LineWeight::thin, LineStyle::continuous, true};
        c.series.push_back(ser);
    }
    c.plot_area_border = {1, LineWeight::thin, LineStyle::continuous, true};
    c.plot_area_fill = {1, 1, true, true};
    c.left_pt = 200;
    c.top_pt = 0;
    s.charts.push_back(c);
    return s;
}

/// A small placeable WMF (a filled rectangle) of 640 x 480 pixels at 100 dpi.
inline std::vector<std::uint8_t> small_wmf() {
    std::vector<std::uint8_t> b;
    // Metafile numbers are little-endian, so the low byte goes first, and u32 likewise writes its
    // low word first.
    auto u16 = [&](int v) { b.push_back(static_cast<std::uint8_t>(v & 0xFF)); b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF)); };
    auto u32 = [&](std::uint32_t v) { u16(static_cast<int>(v & 0xFFFF)); u16(static_cast<int>(v >> 16)); };
    // Placeable header: key, handle, bounding box, units per inch, reserved, checksum.
    u32(0x9AC6CDD7u);
    u16(0);
    u16(0); u16(0); u16(640); u16(480);
    u16(100);
    u32(0);
    std::uint16_t sum = 0;
    // The checksum is the XOR of the ten 16-bit words before it, here 0x5415. It has to be taken
    // before anything else is appended.
    for (std::size_t i = 0; i < 20; i += 2) sum ^= static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8));
    u16(sum);
    // Records (sizes in words).
    std::vector<std::vector<int>> records = {
        {0x020B, 0, 0},          // SetWindowOrg
        {0x020C, 480, 640},      // SetWindowExt
        {0x02FC, 0, 0x00FF, 0x00C0, 0},  // CreateBrushIndirect: solid, colour 0x00C0FF00? (style, colorref lo, hi, hatch)
        {0x012D, 0},             // SelectObject 0
        {0x041B, 400, 560, 80, 80},  // Rectangle bottom, right, top, left
        {0x01F0, 0},             // DeleteObject 0
    };
    // The sizes in the standard header count from here and leave out the 22 bytes of the placeable
    // header.
    std::size_t header_at = b.size();
    u16(1); u16(9); u16(0x300);
    u32(0);  // size, patched below
    u16(1);  // objects
    u32(0);  // max record
    u16(0);
    std::uint32_t max_record = 3;
    for (const auto& r : records) {
        // The first entry of a record is its function number. Together with the two-word size it
        // makes the fixed three words, so Rectangle with four parameters is 3 + 4 = 7 words long.
        std::uint32_t words = 3 + static_cast<std::uint32_t>(r.size() - 1);
        max_record = std::max(max_record, words);
        u32(words);
        u16(r[0]);
        for (std::size_t i = 1; i < r.size(); ++i) u16(r[i]);
    }
    u32(3); u16(0);  // EOF
    std::uint32_t total_words = static_cast<std::uint32_t>((b.size() - header_at) / 2);
    auto patch32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Both fields are known only once the records are written: 44 words in total and 7 in the
    // largest record. They sit 6 and 12 bytes into the header.
    patch32(header_at + 6, total_words);
    patch32(header_at + 12, max_record);
    return b;
}

}  // namespace zeta::office::package::testing
