/*
 * Decodes the bytes from render_screen_metafile with code that shares nothing with the renderer,
 * and checks the picture they would give. The bytes go through parse, which splits them into
 * records and checks the sizes, then through play, which runs the records against an object table
 * so that tests can compare colours, points and texts. A second group of tests gives such bytes to
 * wmf2svg and searches the SVG it writes, so a format error that parse and the renderer agree on
 * can still show up. bench_screen supplies the usual input, which several tests adjust.
 */
#include "simulator/screen_metafile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace zeta::sim {
namespace {

// ---- an independent reading of the bytes, record by record ----------------------

std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Words are stored low byte first, so D7 CD reads as 0xCDD7. An offset past the end makes at()
    // throw, which fails the test, where [] would read foreign memory.
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
std::int16_t i16(const std::vector<std::uint8_t>& b, std::size_t at) { return static_cast<std::int16_t>(u16(b, at)); }
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return u16(b, at) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// One record without its six-byte head of size and function. param counts in 16-bit words from the
// first parameter, so param(2) reads bytes 4 and 5.
struct Record {
    std::uint16_t function;
    std::vector<std::uint8_t> params;
    std::int16_t param(std::size_t word) const { return i16(params, 2 * word); }
};

// The defaults are what a test sees when parse gives up early: no records and checksum_ok false,
// so input that is too short cannot pass for a good file.
struct Metafile {
    std::uint32_t key = 0;
    std::int16_t bbox[4] = {};
    std::uint16_t inch = 0;
    bool checksum_ok = false;
    std::uint16_t type = 0, header_words = 0, version = 0, objects = 0;
    std::uint32_t size_words = 0, max_record = 0;
    std::vector<Record> records;
};

// Reads the placeable header, the metafile header and every record; fails the
// test on any size that does not add up.
Metafile parse(const std::vector<std::uint8_t>& b) {
    Metafile m;
    EXPECT_GE(b.size(), 22u + 18u + 6u);
    // EXPECT_GE notes the failure but runs on, so this return is what keeps the fixed offsets
    // below from throwing.
    if (b.size() < 46) return m;
    m.key = u32(b, 0);
    EXPECT_EQ(u16(b, 4), 0);
    for (int i = 0; i < 4; ++i) m.bbox[i] = i16(b, 6 + 2 * i);
    m.inch = u16(b, 14);
    EXPECT_EQ(u32(b, 16), 0u);
    std::uint16_t x = 0;
    // The checksum is the XOR of the ten words at bytes 0 to 18; the word at 20 holds the result
    // and so stays out of it.
    for (std::size_t i = 0; i < 20; i += 2) x ^= u16(b, i);
    m.checksum_ok = x == u16(b, 20);

    const std::size_t h = 22;
    m.type = u16(b, h);
    m.header_words = u16(b, h + 2);
    m.version = u16(b, h + 4);
    m.size_words = u32(b, h + 6);
    m.objects = u16(b, h + 10);
    m.max_record = u32(b, h + 12);
    EXPECT_EQ(u16(b, h + 16), 0);
    EXPECT_EQ((b.size() - h) % 2, 0u);
    EXPECT_EQ(m.size_words, (b.size() - h) / 2) << "header size in words matches the file";

    std::size_t at = h + 2 * std::size_t{m.header_words};
    std::uint32_t largest = 0;
    while (at < b.size()) {
        if (at + 6 > b.size()) {
            ADD_FAILURE() << "record header cut at " << at;
            break;
        }
        const std::uint32_t words = u32(b, at);
        // A size counts the whole record in words, its three-word head included. Smaller values
        // must stop the walk: 0 would leave the position where it is and loop forever, and 2 would
        // put the end of the parameters before their start.
        if (words < 3 || at + 2 * std::size_t{words} > b.size()) {
            ADD_FAILURE() << "record of " << words << " words at " << at << " runs past the file";
            break;
        }
        largest = std::max(largest, words);
        Record r{u16(b, at + 4), std::vector<std::uint8_t>(b.begin() + static_cast<long>(at) + 6,
                                                          b.begin() + static_cast<long>(at + 2 * std::size_t{words}))};
        at += 2 * std::size_t{words};
        const bool eof = r.function == 0;
        m.records.push_back(std::move(r));
        // Stopping at function 0 even when bytes remain leaves the position short of the end, and
        // the comparison after the loop then reports the surplus.
        if (eof) break;
    }
    EXPECT_EQ(at, b.size()) << "the records fill the file exactly";
    EXPECT_FALSE(m.records.empty());
    if (!m.records.empty()) {
        EXPECT_EQ(m.records.back().function, 0) << "ends with META_EOF";
    }
    EXPECT_EQ(m.max_record, largest);
    return m;
}

constexpr std::uint16_t META_SELECTOBJECT = 0x012D, META_DELETEOBJECT = 0x01F0, META_CREATEPENINDIRECT = 0x02FA,
                        META_CREATEFONTINDIRECT = 0x02FB, META_CREATEBRUSHINDIRECT = 0x02FC, META_POLYLINE = 0x0325,
                        META_POLYGON = 0x0324, META_LINETO = 0x0213, META_MOVETO = 0x0214, META_EXTTEXTOUT = 0x0A32,
                        META_TEXTOUT = 0x0521, META_SETMAPMODE = 0x0103, META_SETWINDOWEXT = 0x020C;

struct Polyline {
    Colour pen;
    std::vector<std::pair<int, int>> points;
};

// What a player sees: the object table filled the way players fill it (lowest
// free slot), the pen in use for each polyline, the texts, the lines.
struct Playback {
    std::vector<Polyline> polylines;
    std::vector<std::string> texts;
    // Move-to and line-to points share this list in record order. Code that takes it two by two
    // relies on a move being followed by exactly one line-to.
    std::vector<std::pair<int, int>> line_points;
    int polygons = 0;
    int fonts = 0;
    int brushes = 0;
};

// Runs the records in order against a table whose index is the object handle. Create records do
// not name a handle; it follows from the slot the object lands in, so a wrong order of creates and
// deletes shows up as a wrong colour or a missing object.
Playback play(const Metafile& m) {
    Playback p;
    struct Object {
        std::uint16_t kind;
        Colour colour;
    };
    std::vector<std::optional<Object>> table;
    std::size_t peak = 0;
    Colour pen = 0;
    bool pen_selected = false;
    for (const Record& r : m.records) {
        switch (r.function) {
        case META_CREATEPENINDIRECT:
        case META_CREATEBRUSHINDIRECT:
        case META_CREATEFONTINDIRECT: {
            Colour colour = 0;
            // A pen's parameters are a style word, a width of two words and then the colour, hence
            // byte 6. A brush has just its style word ahead of the colour, hence byte 2.
            if (r.function == META_CREATEPENINDIRECT) colour = u32(r.params, 6);
            if (r.function == META_CREATEBRUSHINDIRECT) colour = u32(r.params, 2);
            p.fonts += r.function == META_CREATEFONTINDIRECT;
            p.brushes += r.function == META_CREATEBRUSHINDIRECT;
            // With slots 0, 1 and 2 filled and 1 deleted, the next object becomes handle 1 and the
            // table stays at three.
            auto slot = std::find(table.begin(), table.end(), std::nullopt);
            if (slot == table.end()) slot = table.insert(table.end(), std::nullopt);
            *slot = Object{r.function, colour};
            // Lowest free slot first: the table grows only when every slot is in use.
            peak = std::max(peak, table.size());
            break;
        }
        case META_SELECTOBJECT: {
            const auto h = static_cast<std::size_t>(u16(r.params, 0));
            if (h >= table.size() || !table[h]) {
                ADD_FAILURE() << "selects object " << h << " that does not exist";
                break;
            }
            if (table[h]->kind == META_CREATEPENINDIRECT) {
                pen = table[h]->colour;
                pen_selected = true;
            }
            break;
        }
        case META_DELETEOBJECT: {
            const auto h = static_cast<std::size_t>(u16(r.params, 0));
            if (h >= table.size() || !table[h]) {
                ADD_FAILURE() << "deletes object " << h << " that does not exist";
                break;
            }
            table[h].reset();
            break;
        }
        case META_POLYLINE:
        case META_POLYGON: {
            // Without a selected pen the colour would still be the initial 0 and pass for a black
            // pen.
            EXPECT_TRUE(pen_selected);
            const auto n = static_cast<std::size_t>(r.param(0));
            EXPECT_EQ(r.params.size(), 2 + 4 * n);
            Polyline line{pen, {}};
            for (std::size_t i = 0; i < n; ++i) line.points.emplace_back(r.param(1 + 2 * i), r.param(2 + 2 * i));
            if (r.function == META_POLYLINE) {
                p.polylines.push_back(std::move(line));
            } else {
                ++p.polygons;
            }
            break;
        }
        case META_MOVETO:
        case META_LINETO:
            p.line_points.emplace_back(r.param(1), r.param(0));  // stored y, x
            break;
        case META_EXTTEXTOUT: {
            const auto length = static_cast<std::size_t>(r.param(2));
            const auto options = static_cast<std::uint16_t>(r.param(3));
            // y, x, length and options take eight bytes. Either option bit in 0x0006 puts a
            // rectangle of four words ahead of the text, which then starts at byte 16 and not at
            // 8.
            const std::size_t text_at = 8 + ((options & 0x0006) ? 8 : 0);
            // At least, not exactly: a text of odd length is padded to a whole word.
            EXPECT_GE(r.params.size(), text_at + length);
            p.texts.emplace_back(r.params.begin() + static_cast<long>(text_at),
                                 r.params.begin() + static_cast<long>(text_at + length));
            break;
        }
        case META_TEXTOUT:
            ADD_FAILURE() << "texts are written with META_EXTTEXTOUT";
            break;
        default:
            break;
        }
    }
    // Deleting empties a slot but does not shrink the table, so peak is also its final size. A
    // smaller count in the header would leave a player short of slots.
    EXPECT_EQ(m.objects, peak) << "the header's object count is the table size a player needs";
    for (std::size_t h = 0; h < table.size(); ++h) EXPECT_FALSE(table[h]) << "object " << h << " never deleted";
    return p;
}

// Three traces of one shape, 5 dB apart: trace 0 peaks at -20 on point 500 and falls to -80 at
// both ends. The 1000 steps from 45 to 55 MHz are 10 kHz each, so the marker on point 500 stands
// at 50 MHz. The annotation test relies on these numbers.
ScreenContents bench_screen() {
    ScreenContents c;
    c.title = "Bench check";
    c.reference_level = -10.0;
    c.scale_per_division = 10.0;
    c.start_hz = 45e6;
    c.stop_hz = 55e6;
    c.rbw_hz = 100e3;
    c.vbw_hz = 30e3;
    c.sweep_time_s = 0.02;
    for (std::size_t t = 0; t < 3; ++t) {
        std::vector<float> v(1001);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const double x = (static_cast<double>(i) - 500.0) / 20.0;
            v[i] = static_cast<float>(-20.0 - 5.0 * static_cast<double>(t) - 60.0 * (1.0 - std::exp(-x * x)));
        }
        c.traces[t].values = std::move(v);
        c.traces[t].visible = true;
    }
    c.traces[0].mode = "WRIT";
    c.traces[1].mode = "MAXH";
    c.traces[2].mode = "MINH";
    c.marker = ScreenMarker{0, 500};
    return c;
}

// ---- structure ---------------------------------------------------------------------

TEST(ScreenMetafile, HeadersAndRecordsAddUp) {
    const std::vector<std::uint8_t> bytes = render_screen_metafile(bench_screen());
    const Metafile m = parse(bytes);
    EXPECT_EQ(m.key, 0x9AC6CDD7u);
    EXPECT_TRUE(m.checksum_ok);
    EXPECT_EQ(m.bbox[0], 0);
    EXPECT_EQ(m.bbox[1], 0);
    EXPECT_EQ(m.bbox[2], 6400);
    EXPECT_EQ(m.bbox[3], 4800);
    EXPECT_EQ(m.inch, 1000);
    EXPECT_EQ(m.type, 2);
    EXPECT_EQ(m.header_words, 9);
    EXPECT_EQ(m.version, 0x0300);

    ASSERT_GE(m.records.size(), 3u);
    EXPECT_EQ(m.records[0].function, META_SETMAPMODE);
    EXPECT_EQ(m.records[0].param(0), 8) << "anisotropic";
    const auto ext = std::find_if(m.records.begin(), m.records.end(),
                                  [](const Record& r) { return r.function == META_SETWINDOWEXT; });
    ASSERT_NE(ext, m.records.end());
    EXPECT_EQ(ext->param(0), 4800);  // y
    EXPECT_EQ(ext->param(1), 6400);  // x

    const Playback p = play(m);
    EXPECT_EQ(p.fonts, 2);
    EXPECT_EQ(p.polygons, 1) << "the marker";
}

// Collects the positions of upright and level lines in sets, so a line drawn twice, such as a
// frame over the outer grid lines, counts once. Ten divisions need 11 upright lines and eight need
// 9 level ones.
TEST(ScreenMetafile, GraticuleHasTenByEightDivisions) {
    const Playback p = play(parse(render_screen_metafile(bench_screen())));
    std::set<int> xs;
    std::set<int> ys;
    for (std::size_t i = 0; i + 1 < p.line_points.size(); i += 2) {
        const auto [x0, y0] = p.line_points[i];
        const auto [x1, y1] = p.line_points[i + 1];
        if (x0 == x1) xs.insert(x0);
        if (y0 == y1) ys.insert(y0);
    }
    ASSERT_EQ(xs.size(), 11u);
    ASSERT_EQ(ys.size(), 9u);
    const auto even = [](const std::set<int>& s) {
        const std::vector<int> v(s.begin(), s.end());
        for (std::size_t i = 1; i < v.size(); ++i) {
            if (v[i] - v[i - 1] != v[1] - v[0]) return false;
        }
        return true;
    };
    EXPECT_TRUE(even(xs));
    EXPECT_TRUE(even(ys));
}

struct Frame {
    int left, top, right, bottom;
};

Frame frame_of(const Playback& p) {
    // Starting at the largest int and at 0 works as long as coordinates are not negative. With no
    // lines at all, left stays greater than right.
    Frame f{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0, 0};
    for (const auto& [x, y] : p.line_points) {
        f = {std::min(f.left, x), std::min(f.top, y), std::max(f.right, x), std::max(f.bottom, y)};
    }
    return f;
}

TEST(ScreenMetafile, TracesArePolylinesInTheirColoursOnTheAmplitudeScale) {
    ScreenContents c = bench_screen();
    // With the middle trace hidden, the second polyline must have the third trace's colour:
    // colours go with the trace and not with the order of drawing.
    c.traces[1].visible = false;
    const Playback p = play(parse(render_screen_metafile(c)));
    ASSERT_EQ(p.polylines.size(), 2u);
    EXPECT_EQ(p.polylines[0].pen, rgb(255, 255, 0));
    EXPECT_EQ(p.polylines[1].pen, rgb(255, 0, 255));
    EXPECT_EQ(p.polylines[0].points.size(), 1001u);

    // A flat trace sits on the graticule line of its level; beyond the screen it is clipped.
    const Frame f = frame_of(p);
    // -30 is 20 dB under the reference of -10, two divisions of 10 dB; -90 is eight divisions
    // down, the bottom line. The flat screens leave the scale at its default, which these rows
    // therefore pin to 10 dB per division.
    const int div_y = (f.bottom - f.top) / screen_divisions_y;
    // Finite values outside the screen go to the nearer edge, but values that are not finite go to
    // the bottom, +infinity included, although +50 goes to the top.
    const struct {
        float value;
        int y;
    } levels[] = {{-10.0f, f.top},
                  {-30.0f, f.top + 2 * div_y},
                  {-90.0f, f.bottom},
                  {+50.0f, f.top},
                  {-500.0f, f.bottom},
                  {std::numeric_limits<float>::quiet_NaN(), f.bottom},
                  {std::numeric_limits<float>::infinity(), f.bottom}};
    for (const auto& l : levels) {
        ScreenContents flat;
        flat.reference_level = -10.0;
        flat.traces[0] = {std::vector<float>(50, l.value), true, rgb(255, 255, 0), ""};
        const Playback q = play(parse(render_screen_metafile(flat)));
        ASSERT_EQ(q.polylines.size(), 1u);
        for (const auto& [x, y] : q.polylines[0].points) {
            ASSERT_EQ(y, l.y) << l.value;
            ASSERT_GE(x, f.left);
            ASSERT_LE(x, f.right);
        }
        EXPECT_EQ(q.polylines[0].points.front().first, f.left);
        EXPECT_EQ(q.polylines[0].points.back().first, f.right);
    }
}

TEST(ScreenMetafile, ShortAndLongTracesStayDrawable) {
    // Traces of one or two points are filled up to three, 2800 points pass unthinned, and 100001
    // must come down to between 1000 and 2800. The bounds apply to the polylines of a trace
    // together, so splitting it would be accepted.
    const struct {
        std::size_t points;
        std::size_t min_drawn, max_drawn;
    } cases[] = {{1, 3, 3}, {2, 3, 3}, {3, 3, 3}, {2800, 2800, 2800}, {100001, 1000, 2800}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.points);
        ScreenContents c;
        c.reference_level = 0.0;
        std::vector<float> v(k.points, -70.0f);
        v[k.points / 2] = -5.0f;  // one peak that must survive thinning
        c.traces[2] = {v, true, rgb(255, 0, 255), ""};
        const Playback p = play(parse(render_screen_metafile(c)));
        std::size_t drawn = 0;
        int highest = std::numeric_limits<int>::max();
        for (const Polyline& line : p.polylines) {
            EXPECT_GE(line.points.size(), 3u) << "no polyline of fewer than three points";
            drawn += line.points.size();
            for (const auto& pt : line.points) highest = std::min(highest, pt.second);
        }
        EXPECT_GE(drawn, k.min_drawn);
        EXPECT_LE(drawn, k.max_drawn);
        const Frame f = frame_of(p);
        // The peak at -5 is 5 dB under a reference of 0 on a screen of 80 dB, so it lies 5/80 of
        // the height below the top, rounded to a unit. Losing it in thinning would leave -70 as
        // the highest point.
        EXPECT_EQ(highest, f.top + static_cast<int>(std::lround(5.0 / 80.0 * (f.bottom - f.top))));
    }
}

TEST(ScreenMetafile, HiddenOrEmptyTracesDrawNothing) {
    ScreenContents c = bench_screen();
    // Two reasons to draw nothing are set up together: traces 0 and 2 have data but are hidden,
    // while trace 1 is visible but empty.
    for (auto& t : c.traces) t.visible = false;
    c.traces[1].visible = true;
    c.traces[1].values.clear();
    const Playback p = play(parse(render_screen_metafile(c)));
    EXPECT_TRUE(p.polylines.empty());
    EXPECT_EQ(p.polygons, 0) << "the marker sits on a hidden trace";
    for (const std::string& t : p.texts) EXPECT_EQ(t.find("MKR"), std::string::npos);
}

TEST(ScreenMetafile, UnusableSettingsStillGiveAWellFormedFile) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {nan, inf, -inf, 1e300, -1e300, 0.0, -0.0, 5e-324};
    for (const double v : values) {
        SCOPED_TRACE(v);
        ScreenContents c = bench_screen();
        c.reference_level = c.scale_per_division = c.attenuation_db = v;
        c.start_hz = c.stop_hz = c.rbw_hz = c.vbw_hz = c.sweep_time_s = v;
        // The sign picks the scale, so -inf, -1e300 and -0.0 run on the linear scale and the
        // positive values on the logarithmic one.
        c.log_scale = !std::signbit(v);
        c.traces[0].values.assign(5, static_cast<float>(v));
        c.marker = ScreenMarker{0, 4};
        const Playback p = play(parse(render_screen_metafile(c)));
        EXPECT_EQ(p.polylines.size(), 3u);
        const Frame f = frame_of(p);
        for (const Polyline& line : p.polylines) {
            for (const auto& [x, y] : line.points) {
                ASSERT_TRUE(x >= f.left && x <= f.right && y >= f.top && y <= f.bottom) << x << "," << y;
            }
        }
    }
    ScreenContents odd;
    odd.marker = ScreenMarker{7, 0};  // no such trace
    odd.traces[0] = {{1.0f}, true, rgb(1, 2, 3), ""};
    EXPECT_EQ(play(parse(render_screen_metafile(odd))).polygons, 0);
}

// ---- annotations -----------------------------------------------------------------

TEST(ScreenMetafile, AnnotationsTellTheSettings) {
    const auto has = [](const std::vector<std::string>& texts, const std::string& t) {
        return std::find(texts.begin(), texts.end(), t) != texts.end();
    };
    ScreenContents c = bench_screen();
    struct Case {
        const char* what;
        void (*change)(ScreenContents&);
        std::vector<std::string> expected;
    };
    // The first row changes nothing and follows from bench_screen: center (45 + 55) / 2 = 50 MHz,
    // span 55 - 45 = 10 MHz, sweep 0.02 s = 20.00 ms. The expected lists need not be complete;
    // further texts may be present.
    const Case cases[] = {
        {"center and span", [](ScreenContents&) {},
         {"Bench check", "REF -10.00 dBm", "ATTEN 10 dB", "LOG 10 dB/", "CENTER 50.000 MHz", "SPAN 10.000 MHz",
          "RES BW 100 kHz", "VBW 30 kHz", "SWP 20.00 ms", "MKR1 50.000 MHz  -20.00 dBm", "TRACE 1 WRIT",
          "TRACE 2 MAXH", "TRACE 3 MINH"}},
        {"start and stop",
         [](ScreenContents& s) {
             s.frequency_annotation = FrequencyAnnotation::start_stop;
             s.start_hz = 9e3;
             s.stop_hz = 3e9;
             s.rbw_hz = 3e6;
             s.vbw_hz = 1.5e3;
             s.sweep_time_s = 1.25;
             s.attenuation_db = 25;
         },
         {"START 9.000 kHz", "STOP 3.000 GHz", "RES BW 3 MHz", "VBW 1.5 kHz", "SWP 1.250 s", "ATTEN 25 dB"}},
        {"zero span",
         [](ScreenContents& s) {
             // With start equal to stop the horizontal axis is time, so the marker reads a time:
             // point 1000 is the last of 1001 and stands at the full 40 us, where the trace has
             // dropped to -80.
             s.start_hz = s.stop_hz = 50e6;
             s.sweep_time_s = 40e-6;
             s.marker = ScreenMarker{0, 1000};
         },
         {"CENTER 50.000 MHz", "SPAN 0 Hz", "SWP 40.0 us", "MKR1 40.0 us  -80.00 dBm"}},
        {"linear scale",
         [](ScreenContents& s) {
             s.log_scale = false;
             s.reference_level = 0.2236;
             s.amplitude_unit = "V";
             s.status = "SGL";
         },
         {"LIN", "REF 0.2236 V", "SGL"}},
        {"texts beyond the font",
         [](ScreenContents& s) {
             // The bytes C3 B6 C3 9F are two characters and become two question marks, one per
             // character and not per byte; the tab becomes a third. The literal is split before
             // the e because a hex escape would take that letter as another digit.
             s.title = "Gr\xC3\xB6\xC3\x9F" "e\tA";
             s.traces[0].mode = std::string(300, 'x');
         },
         {"Gr??e?A"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ScreenContents s = c;
        k.change(s);
        const std::vector<std::string> texts = screen_annotations(s);
        for (const std::string& e : k.expected) EXPECT_TRUE(has(texts, e)) << e;
        // The file holds exactly these texts.
        EXPECT_EQ(play(parse(render_screen_metafile(s))).texts, texts);
        for (const std::string& t : texts) EXPECT_LE(t.size(), 120u);
    }
}

// ---- read back by libwmf -----------------------------------------------------------

struct Converted {
    int status = -1;
    std::string errors;
    std::string svg;
};

std::string slurp(const std::filesystem::path& p) {
    // A file that does not exist gives an empty string, so a converter that wrote no SVG is
    // noticed later, when the svg tag is searched for.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs libwmf's wmf2svg over the bytes in a directory of this test's own.
Converted wmf2svg(const std::vector<std::uint8_t>& bytes) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process number and test name keep tests that run side by side in separate directories.
    // Repeated calls in one test share the path, which works because the directory is removed at
    // the end of a call.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zeta_wmf_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the stream, and so flushes the bytes, before the converter opens
        // the file.
        std::ofstream out(dir / "screen.wmf", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "wmf2svg -o '" + (dir / "screen.svg").string() + "' '" +
                                (dir / "screen.wmf").string() + "' 2>'" + (dir / "errors.txt").string() + "'";
    Converted c;
    const int rc = std::system(command.c_str());
    // system returns a wait status, not the exit code. A shell that cannot find the command exits
    // with 127, which expect_read_cleanly looks for.
    c.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    c.errors = slurp(dir / "errors.txt");
    c.svg = slurp(dir / "screen.svg");
    std::filesystem::remove_all(dir);
    return c;
}

std::string unescape(std::string s) {
    // The ampersand entity comes last: decoded first, its result could join the letters after it
    // into a new entity that a later round would decode again.
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, std::string_view(from).size(), to);
        }
    }
    return s;
}

struct SvgPicture {
    std::map<std::string, int> polylines_by_stroke;  ///< stroke colour name -> polylines
    std::vector<std::string> texts;
    int polylines(const std::string& stroke) const {
        const auto it = polylines_by_stroke.find(stroke);
        return it == polylines_by_stroke.end() ? 0 : it->second;
    }
};

// Plain searching rather than std::regex, whose matcher recurses per character
// and would overflow the stack on a long trace's points.
SvgPicture read_svg(const std::string& svg) {
    SvgPicture p;
    for (std::size_t at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1)) {
        const std::size_t end = svg.find('>', at);
        const std::size_t stroke = svg.find("stroke:", at);
        // The stroke must lie before this tag's closing bracket; otherwise the one found belongs
        // to a later element, and this polyline is not counted.
        if (end == std::string::npos || stroke == std::string::npos || stroke > end) continue;
        const std::size_t name = svg.find_first_not_of(' ', stroke + 7);
        const std::size_t name_end = svg.find_first_of(" ;\"", name);
        ++p.polylines_by_stroke[svg.substr(name, name_end - name)];
    }
    for (std::size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
        const std::size_t open_end = svg.find('>', at);
        const std::size_t close = svg.find("</text>", at);
        if (open_end == std::string::npos || close == std::string::npos || close < open_end) continue;
        p.texts.push_back(unescape(svg.substr(open_end + 1, close - open_end - 1)));
    }
    return p;
}

// The ASSERTs leave just this function, so a caller goes on and may add failures of its own.
// Missing tools are checked first, so that the report names the package to install and not merely
// a failed conversion.
void expect_read_cleanly(const Converted& c) {
    ASSERT_NE(c.status, 127) << "wmf2svg is missing (Debian package libwmf-bin)";
    ASSERT_EQ(c.errors.find("failed to load *any* font"), std::string::npos)
        << "libwmf finds no fonts (Debian package fonts-urw-base35)";
    EXPECT_EQ(c.status, 0) << c.errors;
    EXPECT_EQ(c.errors.find("ERROR"), std::string::npos) << c.errors;
    EXPECT_NE(c.svg.find("<svg"), std::string::npos);
}

TEST(ScreenMetafileLibwmf, ReadsTracesAndTexts) {
    const ScreenContents c = bench_screen();
    const Converted out = wmf2svg(render_screen_metafile(c));
    expect_read_cleanly(out);
    const SvgPicture svg = read_svg(out.svg);
    // libwmf names the colours it knows.
    EXPECT_EQ(svg.polylines("yellow"), 1);
    EXPECT_EQ(svg.polylines("aqua"), 1);
    EXPECT_EQ(svg.polylines("fuchsia"), 1);
    std::vector<std::string> texts = svg.texts;
    // For a text of nothing but blanks, find_last_not_of gives npos, and npos + 1 is 0, so the
    // whole text is erased.
    for (std::string& t : texts) t.erase(t.find_last_not_of(" \n\t") + 1);
    EXPECT_EQ(texts, screen_annotations(c));

    // libwmf sizes the drawing from the extents it finds, texts included: the
    // background must still fill the picture, or texts reach past its edge.
    const auto number_after = [&](const std::string& key, std::size_t from) {
        const std::size_t at = out.svg.find(key, from);
        return at == std::string::npos ? 0.0 : std::strtod(out.svg.c_str() + at + key.size(), nullptr);
    };
    const double picture_width = number_after("<svg width=\"", 0);
    const std::size_t rect = out.svg.find("<rect");
    ASSERT_NE(rect, std::string::npos);
    // Guards the comparison below: with both widths missing, 0 would lie near 0 and pass.
    EXPECT_GT(picture_width, 0.0);
    EXPECT_NEAR(number_after("width=\"", rect), picture_width, 0.01 * picture_width);
}

TEST(ScreenMetafileLibwmf, ReadsEveryShapeOfScreen) {
    const struct {
        const char* what;
        std::size_t points;
        bool zero_span;
        bool visible;
    } cases[] = {
        {"one point", 1, false, true},     {"two points", 2, false, true},
        {"long trace", 40001, false, true}, {"zero span", 601, true, true},
        {"no traces", 401, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScreenContents c;
        c.title = k.what;
        if (k.zero_span) c.start_hz = c.stop_hz = 50e6;
        for (std::size_t t = 0; t < 3; ++t) {
            std::vector<float> v(k.points);
            // A repeating pattern between -40 and -56 with a different step per trace: for trace
            // 0, point 6 gives 18 % 17 = 1 and so -41.
            for (std::size_t i = 0; i < v.size(); ++i) v[i] = -40.0f - static_cast<float>((i * (t + 3)) % 17);
            c.traces[t].values = v;
            // The middle trace stays hidden in all rows, so aqua must be absent even when the
            // other two colours appear.
            c.traces[t].visible = k.visible && t != 1;
        }
        const Converted out = wmf2svg(render_screen_metafile(c));
        expect_read_cleanly(out);
        const SvgPicture svg = read_svg(out.svg);
        EXPECT_EQ(svg.polylines("yellow"), k.visible ? 1 : 0);
        EXPECT_EQ(svg.polylines("aqua"), 0);
        EXPECT_EQ(svg.polylines("fuchsia"), k.visible ? 1 : 0);
        EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), k.what), svg.texts.end());
    }
}

}  // namespace
}  // namespace zeta::sim
