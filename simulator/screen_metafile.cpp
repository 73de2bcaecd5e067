/*
 * Draws the analyzer's screen as a Windows metafile in memory. The contents become placed texts
 * and, trace by trace, points in picture units; these are written as records, and the headers are
 * put in front once everything is drawn. Later records paint over earlier ones, so the background
 * comes first and the text last. The annotation list uses the same layout as the picture, so the
 * two agree. The file does not state object handles: the writer predicts the slot a player will
 * assign, so create, select and destroy must be called in the order in which they are to be
 * played.
 */
#include "simulator/screen_metafile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <span>

namespace zeta::sim {

namespace {

// ---- the picture's geometry (logical units, origin top left) --------------------

constexpr int picture_width = 6400;
// Coordinates are stored as signed 16-bit values, so the picture sizes must stay below 32768.
constexpr int picture_height = 4800;
constexpr int units_per_inch = 1000;

constexpr int grid_left = 500;
constexpr int grid_right = 6100;  // 10 divisions of 560
constexpr int grid_top = 720;
constexpr int grid_bottom = 4080;  // 8 divisions of 420

// Texts use a fixed-pitch font, as the instrument's display does, so that every
// character advances by a known width, and all are placed by their left edge
// computed from that width (right-aligned and centred ones too): some readers
// size the picture from text extents that ignore the alignment setting.
constexpr int font_height = 130;
constexpr int title_font_height = 160;
// Gives 78 units for normal text and 96 for the title. The font record and text_width must both
// use it, or aligned texts would drift from their computed edges.
constexpr int advance(int height) { return height * 6 / 10; }
constexpr int trace_pen_width = 10;

// A sweep with more points than this is drawn as the smallest and largest value
// of each of this many columns, which keeps the peaks and the file small.
constexpr std::size_t trace_columns = 1400;
// Points per META_POLYLINE record; longer traces continue in the next record.
constexpr std::size_t points_per_polyline = 4000;

constexpr std::size_t max_text_length = 120;

const Colour background_colour = rgb(0, 0, 0);
const Colour graticule_colour = rgb(90, 90, 90);
const Colour frame_colour = rgb(150, 150, 150);
const Colour text_colour = rgb(220, 220, 220);
const Colour title_colour = rgb(255, 255, 255);
const Colour marker_colour = rgb(255, 255, 255);

// ---- record and field values of the metafile format ----------------------------

enum RecordFunction : std::uint16_t {
    META_EOF = 0x0000,
    META_SETBKMODE = 0x0102,
    META_SETMAPMODE = 0x0103,
    META_SETTEXTALIGN = 0x012E,
    META_SELECTOBJECT = 0x012D,
    META_DELETEOBJECT = 0x01F0,
    META_SETBKCOLOR = 0x0201,
    META_SETTEXTCOLOR = 0x0209,
    META_SETWINDOWORG = 0x020B,
    META_SETWINDOWEXT = 0x020C,
    META_LINETO = 0x0213,
    META_MOVETO = 0x0214,
    META_CREATEPENINDIRECT = 0x02FA,
    META_CREATEFONTINDIRECT = 0x02FB,
    META_CREATEBRUSHINDIRECT = 0x02FC,
    META_POLYGON = 0x0324,
    META_POLYLINE = 0x0325,
    META_RECTANGLE = 0x041B,
    META_EXTTEXTOUT = 0x0A32,
};

// The Windows headers define these names as macros, so including them above this point would break
// the declarations.
constexpr std::uint16_t MM_ANISOTROPIC = 8;
constexpr std::uint16_t TRANSPARENT = 1;
constexpr std::uint16_t PS_SOLID = 0;
constexpr std::uint16_t PS_DOT = 2;
constexpr std::uint16_t PS_NULL = 5;
constexpr std::uint16_t BS_SOLID = 0;
constexpr std::uint16_t BS_NULL = 1;
constexpr std::uint16_t FW_NORMAL = 400;
constexpr std::uint16_t FW_BOLD = 700;

constexpr std::uint16_t TA_LEFT_TOP = 0;
constexpr std::uint8_t FIXED_PITCH_MODERN = 0x31;

// Used for placing only: layout_texts turns it into a left edge, and the metafile itself is told
// left and top for all texts.
enum class Align { left, right, center };

struct Point {
    int x;
    int y;
};

// Writes the records of a standard metafile, little-endian, and keeps its object
// table the way a player fills it: each new object takes the lowest free slot.
class MetafileWriter {
public:
    // Gathers the parameters of one record; add writes the size and function. The setters return
    // the record so that calls chain, and the order of calls is the order in the file.
    class Record {
    public:
        explicit Record(std::uint16_t function) : function_(function) {}
        Record& u16(std::uint16_t v) {
            bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
            return *this;
        }
        // Clamped, because a plain cast would wrap: 40000 is stored as 32767, not as -25536.
        Record& i16(int v) {
            return u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768, 32767))));
        }
        Record& u32(std::uint32_t v) {
            return u16(static_cast<std::uint16_t>(v & 0xFFFF)).u16(static_cast<std::uint16_t>(v >> 16));
        }
        // Must be used in pairs or be followed by text: add counts whole words, and an odd byte
        // would shift the records after it.
        Record& u8(std::uint8_t v) {
            bytes_.push_back(v);
            return *this;
        }
        /// Bytes padded with a zero to an even count, as 16-bit records need.
        Record& text(std::string_view s) {
            bytes_.insert(bytes_.end(), s.begin(), s.end());
            if (bytes_.size() % 2 != 0) bytes_.push_back(0);
            return *this;
        }

    private:
        friend class MetafileWriter;
        std::uint16_t function_;
        std::vector<std::uint8_t> bytes_;
    };

    void add(const Record& r) {
        // The fixed part takes three words, two for the size and one for the function, so a record
        // with one u16 is 4 words long.
        const std::size_t words = 3 + r.bytes_.size() / 2;
        max_record_words_ = std::max(max_record_words_, words);
        put32(body_, static_cast<std::uint32_t>(words));
        put16(body_, r.function_);
        body_.insert(body_.end(), r.bytes_.begin(), r.bytes_.end());
    }

    std::uint16_t create_pen(std::uint16_t style, int width, Colour colour) {
        Record r(META_CREATEPENINDIRECT);
        r.u16(style).i16(width).i16(0).u32(colour);
        return create(r);
    }
    std::uint16_t create_brush(std::uint16_t style, Colour colour) {
        Record r(META_CREATEBRUSHINDIRECT);
        r.u16(style).u32(colour).u16(0);
        return create(r);
    }
    std::uint16_t create_font(int height, std::uint16_t weight, std::string_view face) {
        Record r(META_CREATEFONTINDIRECT);
        // Setting the character width explicitly holds the font to the pitch that the layout
        // calculates with.
        r.i16(-height).i16(advance(height)).i16(0).i16(0).u16(weight);  // negative height: character height
        r.u8(0).u8(0).u8(0);                               // italic, underline, strike-out
        r.u8(0);                                           // ANSI character set
        r.u8(0).u8(0).u8(0);                               // default precision and quality
        r.u8(FIXED_PITCH_MODERN);
        // The face field holds 32 bytes with its closing zero, which leaves 31 for the name.
        std::string name(face.substr(0, 31));
        name.push_back('\0');
        r.text(name);
        return create(r);
    }
    void select(std::uint16_t handle) { add(Record(META_SELECTOBJECT).u16(handle)); }
    // Frees the slot for the next create. Where drawing goes on, a replacement has to be selected
    // first.
    void destroy(std::uint16_t handle) {
        add(Record(META_DELETEOBJECT).u16(handle));
        slots_[handle] = false;
    }

    /// The placeable header, the metafile header, the records and the end record.
    std::vector<std::uint8_t> finish(int width, int height, int inch) {
        // Appends the end record to body_, so a second call would add another one.
        add(Record(META_EOF));
        std::vector<std::uint8_t> out;
        out.reserve(22 + 18 + body_.size());
        put32(out, 0x9AC6CDD7u);
        put16(out, 0);  // handle, zero in a file
        put16(out, 0);  // bounding box left, top, right, bottom
        put16(out, 0);
        put16(out, static_cast<std::uint16_t>(width));
        put16(out, static_cast<std::uint16_t>(height));
        put16(out, static_cast<std::uint16_t>(inch));
        put32(out, 0);
        // XOR of the ten 16-bit words already in out, so the other header fields must be written
        // before this loop.
        std::uint16_t checksum = 0;
        for (std::size_t i = 0; i < 20; i += 2) {
            checksum ^= static_cast<std::uint16_t>(out[i] | (out[i + 1] << 8));
        }
        put16(out, checksum);

        // Counts the 18-byte header and the records, but not the 22-byte placeable header in
        // front.
        const std::size_t total_words = (18 + body_.size()) / 2;
        put16(out, 2);       // a disk metafile
        put16(out, 9);       // header size in words
        put16(out, 0x0300);  // version 3.0
        put32(out, static_cast<std::uint32_t>(total_words));
        // slots_ does not shrink, so its size is the largest number of objects alive at once,
        // which tells a player how big a table it needs.
        put16(out, static_cast<std::uint16_t>(slots_.size()));
        put32(out, static_cast<std::uint32_t>(max_record_words_));
        put16(out, 0);
        out.insert(out.end(), body_.begin(), body_.end());
        return out;
    }

private:
    static void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
        v.push_back(static_cast<std::uint8_t>(x & 0xFF));
        v.push_back(static_cast<std::uint8_t>(x >> 8));
    }
    static void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
        put16(v, static_cast<std::uint16_t>(x & 0xFFFF));
        put16(v, static_cast<std::uint16_t>(x >> 16));
    }

    // Returns the handle the player will assign. With slots 0 to 3 filled and 2 then destroyed,
    // the next object gets 2; the table grows only when no slot is free.
    std::uint16_t create(const Record& r) {
        add(r);
        auto free = std::find(slots_.begin(), slots_.end(), false);
        if (free == slots_.end()) free = slots_.insert(slots_.end(), false);
        *free = true;
        return static_cast<std::uint16_t>(free - slots_.begin());
    }

    std::vector<std::uint8_t> body_;
    std::size_t max_record_words_ = 3;
    // Indexed by handle; true while the object exists.
    std::vector<bool> slots_;
};

// ---- number and text formatting (locale-independent) -----------------------------

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return "---";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc{}) return "---";
    std::string s(buf, r.ptr);
    // Rounding can leave a sign on a zero: -0.004 with two decimals prints as -0.00 and loses its
    // minus here.
    if (s.find_first_not_of("-0.") == std::string::npos && s.front() == '-') s.erase(0, 1);  // no "-0.00"
    return s;
}

/// Fixed with trailing zeros of the fraction removed ("1.50" -> "1.5", "3.00" -> "3").
std::string trimmed(double v, int decimals) {
    std::string s = fixed(v, decimals);
    // Without a point there is no fraction to trim, and 100 would shrink to 1. This also lets ---
    // through.
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

struct Scaled {
    double value;
    const char* unit;
};

// The sign is ignored in choosing the unit, so -1500 Hz gives -1.5 kHz. NaN fails the comparisons
// and stays in Hz.
Scaled scale_frequency(double hz) {
    const double a = std::abs(hz);
    if (a >= 1e9) return {hz / 1e9, "GHz"};
    if (a >= 1e6) return {hz / 1e6, "MHz"};
    if (a >= 1e3) return {hz / 1e3, "kHz"};
    return {hz, "Hz"};
}

std::string frequency_text(double hz) {
    const Scaled s = scale_frequency(hz);
    return fixed(s.value, std::string_view(s.unit) == "Hz" ? 0 : 3) + " " + s.unit;
}

std::string bandwidth_text(double hz) {
    const Scaled s = scale_frequency(hz);
    return trimmed(s.value, 2) + " " + s.unit;
}

std::string time_text(double s) {
    const double a = std::abs(s);
    // Zero is taken here, as it would otherwise fall through to microseconds. 0.05 goes on to
    // become 50.00 ms.
    if (a >= 1.0 || a == 0.0) return fixed(s, 3) + " s";
    if (a >= 1e-3) return fixed(s * 1e3, 2) + " ms";
    return fixed(s * 1e6, 1) + " us";
}

/// Log amplitudes with two decimals ("-20.00 dBm"), linear ones with four significant digits ("0.2236 V").
std::string amplitude_text(double v, const std::string& unit, bool log_scale) {
    // Infinite and NaN values take this way in linear mode too, so that they show as ---.
    if (log_scale || !std::isfinite(v)) return fixed(v, 2) + " " + unit;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 4);
    return std::string(buf, r.ptr) + " " + unit;
}

/// 7-bit printable ASCII, others as '?', shortened: what the font's character set holds.
std::string printable(std::string_view s) {
    std::string out;
    // The limit is on characters put out, not on bytes read. One output byte per character is what
    // lets text_width work from the size: a micro sign is two UTF-8 bytes but takes one place.
    for (std::size_t i = 0; i < s.size() && out.size() < max_text_length; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // One '?' per UTF-8 sequence, not per byte.
            while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
            out.push_back('?');
        } else {
            out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
    }
    return out;
}

// ---- layout ----------------------------------------------------------------------

struct Text {
    int x;  ///< left edge
    int y;  ///< top
    Colour colour;
    bool title;
    std::string text;
};

int text_width(std::size_t length, bool title) {
    return static_cast<int>(length) * advance(title ? title_font_height : font_height);
}

bool zero_span(const ScreenContents& c) { return c.start_hz == c.stop_hz; }

// Null when there is no marker, when its trace or point is out of range, or when the trace is
// hidden. After a non-null result the callers use c.marker and its point without further checks.
// The pointer refers into c, which must stay alive.
const ScreenTrace* marked_trace(const ScreenContents& c) {
    if (!c.marker || c.marker->trace >= c.traces.size()) return nullptr;
    const ScreenTrace& t = c.traces[c.marker->trace];
    if (!t.visible || c.marker->point >= t.values.size()) return nullptr;
    return &t;
}

// In seconds at zero span, otherwise in hertz. Point 500 of 1001 is halfway, so a sweep from 1 to
// 2 GHz gives 1.5 GHz. A single value counts as the middle, which avoids a division by zero and
// matches where the diamond is drawn.
double marker_position(const ScreenContents& c, const ScreenTrace& t) {
    const std::size_t n = t.values.size();
    const double fraction = n > 1 ? static_cast<double>(c.marker->point) / static_cast<double>(n - 1) : 0.5;
    if (zero_span(c)) return fraction * c.sweep_time_s;
    return c.start_hz + fraction * (c.stop_hz - c.start_hz);
}

std::vector<Text> layout_texts(const ScreenContents& c) {
    std::vector<Text> texts;
    // The width is taken after printable has cleaned the text. Ten characters right-aligned at
    // 6100 start at 6100 - 780 = 5320. A text too wide for its place is held at the picture's left
    // edge.
    const auto put = [&](int x, int y, Align a, Colour col, const std::string& s, bool title = false) {
        if (s.empty()) return;
        std::string text = printable(s);
        const int width = text_width(text.size(), title);
        if (a == Align::right) x -= width;
        if (a == Align::center) x -= width / 2;
        texts.push_back({std::max(0, x), y, col, title, std::move(text)});
    };

    put(picture_width / 2, 90, Align::center, title_colour, c.title, true);

    put(grid_left, 320, Align::left, text_colour,
        "REF " + amplitude_text(c.reference_level, c.amplitude_unit, c.log_scale));
    put(grid_left + 1700, 320, Align::left, text_colour, "ATTEN " + trimmed(c.attenuation_db, 1) + " dB");
    if (c.log_scale) {
        put(grid_left, 500, Align::left, text_colour, "LOG " + trimmed(c.scale_per_division, 2) + " dB/");
    } else {
        put(grid_left, 500, Align::left, text_colour, "LIN");
    }
    if (const ScreenTrace* t = marked_trace(c)) {
        const double x = marker_position(c, *t);
        const std::string where = zero_span(c) ? time_text(x) : frequency_text(x);
        // The marker holds its trace as an index from 0; the text counts from 1, as the legend
        // does.
        put(grid_right, 320, Align::right, text_colour,
            "MKR" + std::to_string(c.marker->trace + 1) + " " + where + "  " +
                amplitude_text(t->values[c.marker->point], c.amplitude_unit, c.log_scale));
    }
    put(grid_right, 500, Align::right, text_colour, c.status);

    const int row1 = grid_bottom + 80;
    const int row2 = grid_bottom + 280;
    const int row3 = grid_bottom + 480;
    // Zero span takes this form whatever annotation was chosen, as start and stop would be the
    // same number.
    if (zero_span(c) || c.frequency_annotation == FrequencyAnnotation::center_span) {
        put(grid_left, row1, Align::left, text_colour, "CENTER " + frequency_text(0.5 * (c.start_hz + c.stop_hz)));
        put(grid_right, row1, Align::right, text_colour,
            "SPAN " + (zero_span(c) ? std::string("0 Hz") : frequency_text(c.stop_hz - c.start_hz)));
    } else {
        put(grid_left, row1, Align::left, text_colour, "START " + frequency_text(c.start_hz));
        put(grid_right, row1, Align::right, text_colour, "STOP " + frequency_text(c.stop_hz));
    }
    put(grid_left, row2, Align::left, text_colour, "RES BW " + bandwidth_text(c.rbw_hz));
    put((grid_left + grid_right) / 2, row2, Align::center, text_colour, "VBW " + bandwidth_text(c.vbw_hz));
    put(grid_right, row2, Align::right, text_colour, "SWP " + time_text(c.sweep_time_s));
    int legend_x = grid_left;
    for (std::size_t i = 0; i < c.traces.size(); ++i) {
        const ScreenTrace& t = c.traces[i];
        if (t.visible && !t.mode.empty()) {
            // Cleaned here already, because the final length moves legend_x; put leaves such text
            // unchanged. TRACE 1 WRITE has 13 characters, so with 3 blanks the next legend starts
            // 16 * 78 = 1248 units further on. Hidden traces leave no gap.
            const std::string legend = printable("TRACE " + std::to_string(i + 1) + " " + t.mode);
            put(legend_x, row3, Align::left, t.colour, legend);
            legend_x += text_width(legend.size() + 3, false);
        }
    }
    return texts;
}

// ---- trace geometry --------------------------------------------------------------

class AmplitudeAxis {
public:
    explicit AmplitudeAxis(const ScreenContents& c) {
        top_ = std::isfinite(c.reference_level) ? c.reference_level : 0.0;
        const double per_div = c.scale_per_division;
        range_ = c.log_scale ? per_div * screen_divisions_y : top_;  // linear: 0 at the bottom
        // Keeps range_ positive and finite for the division in y; a negative range would turn the
        // trace upside down.
        if (!std::isfinite(range_) || range_ <= 0.0) range_ = c.log_scale ? 10.0 * screen_divisions_y : 1.0;
    }
    int y(float value) const {
        // y grows downwards, so the reference level is at the top. With -20 dBm there and a range
        // of 80 dB, -60 dBm gives 0.5 and y = 720 + 1680 = 2400.
        const double fraction = (top_ - static_cast<double>(value)) / range_;
        if (!std::isfinite(fraction)) return grid_bottom;  // also non-finite values
        const double y = grid_top + std::clamp(fraction, 0.0, 1.0) * (grid_bottom - grid_top);
        return static_cast<int>(std::lround(y));
    }

private:
    double top_;
    double range_;
};

// The first index maps to 500 and the last to 6100; index 5 of 11 gives 3300. The early return
// avoids dividing by zero.
int column_x(std::size_t index, std::size_t count) {
    if (count <= 1) return grid_left;
    return grid_left + static_cast<int>(std::lround(static_cast<double>(grid_right - grid_left) *
                                                    static_cast<double>(index) / static_cast<double>(count - 1)));
}

std::vector<Point> trace_points(const ScreenTrace& t, const AmplitudeAxis& axis) {
    const std::size_t n = t.values.size();
    std::vector<Point> pts;
    if (n == 1) {
        // One point stands for the whole sweep: a line across the screen.
        const int y = axis.y(t.values[0]);
        return {{grid_left, y}, {(grid_left + grid_right) / 2, y}, {grid_right, y}};
    }
    // Up to 2800 values, two points per column would save nothing, so each value is drawn.
    if (n <= 2 * trace_columns) {
        pts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) pts.push_back({column_x(i, n), axis.y(t.values[i])});
    } else {
        // Smallest and largest value of each column, in the order they occur.
        pts.reserve(2 * trace_columns);
        std::size_t begin = 0;
        for (std::size_t col = 0; col < trace_columns; ++col) {
            // Computed from the product, so rounding does not build up and the last column ends
            // exactly at n. With 3000 values the first columns end at 2, 4, 6, 8, 10, 12 and 15.
            // As n is above 2800 here, each column holds at least two values and begin is a valid
            // index.
            const std::size_t end = (col + 1) * n / trace_columns;
            std::size_t lo = begin;
            std::size_t hi = begin;
            int lo_y = axis.y(t.values[begin]);
            int hi_y = lo_y;
            for (std::size_t i = begin + 1; i < end; ++i) {
                const int y = axis.y(t.values[i]);
                // A larger y is lower on the screen, so lo follows the smallest value.
                if (y > lo_y) {
                    lo = i;
                    lo_y = y;
                }
                if (y < hi_y) {
                    hi = i;
                    hi_y = y;
                }
            }
            // Keeps x from running backwards. A flat column gives the same point twice.
            if (lo < hi) {
                pts.push_back({column_x(lo, n), lo_y});
                pts.push_back({column_x(hi, n), hi_y});
            } else {
                pts.push_back({column_x(hi, n), hi_y});
                pts.push_back({column_x(lo, n), lo_y});
            }
            begin = end;
        }
    }
    if (pts.size() == 2) {
        // Some readers drop polylines of two points; a midpoint keeps the line.
        pts.insert(pts.begin() + 1, {(pts[0].x + pts[1].x) / 2, (pts[0].y + pts[1].y) / 2});
    }
    return pts;
}

// Points go as x, y. The count is clamped like any i16, so it would not match a span of more than
// 32767 points; the caller has to split those.
void polyline(MetafileWriter& w, std::span<const Point> pts, std::uint16_t function = META_POLYLINE) {
    MetafileWriter::Record r(function);
    r.i16(static_cast<int>(pts.size()));
    for (const Point& p : pts) r.i16(p.x).i16(p.y);
    w.add(r);
}

// Both records take y before x, unlike the points of a polyline.
void line(MetafileWriter& w, int x0, int y0, int x1, int y1) {
    w.add(MetafileWriter::Record(META_MOVETO).i16(y0).i16(x0));
    w.add(MetafileWriter::Record(META_LINETO).i16(y1).i16(x1));
}

}  // namespace

std::vector<std::string> screen_annotations(const ScreenContents& contents) {
    std::vector<std::string> out;
    for (Text& t : layout_texts(contents)) out.push_back(std::move(t.text));
    return out;
}

std::vector<std::uint8_t> render_screen_metafile(const ScreenContents& c) {
    MetafileWriter w;
    using Record = MetafileWriter::Record;

    w.add(Record(META_SETMAPMODE).u16(MM_ANISOTROPIC));
    w.add(Record(META_SETWINDOWORG).i16(0).i16(0));                            // y, x
    w.add(Record(META_SETWINDOWEXT).i16(picture_height).i16(picture_width));  // y, x
    // Keeps text cells and the gaps of dotted lines from being filled with the background colour.
    w.add(Record(META_SETBKMODE).u16(TRANSPARENT));
    w.add(Record(META_SETBKCOLOR).u32(background_colour));

    // Background: a filled rectangle without outline over the whole picture.
    const std::uint16_t no_pen = w.create_pen(PS_NULL, 0, 0);
    const std::uint16_t background = w.create_brush(BS_SOLID, background_colour);
    w.select(no_pen);
    w.select(background);
    w.add(Record(META_RECTANGLE).i16(picture_height).i16(picture_width).i16(0).i16(0));  // bottom, right, top, left

    // Graticule: dotted inner lines, a solid frame.
    const std::uint16_t grid_pen = w.create_pen(PS_DOT, 0, graticule_colour);
    w.select(grid_pen);
    for (int i = 1; i < screen_divisions_x; ++i) {
        const int x = grid_left + (grid_right - grid_left) * i / screen_divisions_x;
        line(w, x, grid_top, x, grid_bottom);
    }
    for (int i = 1; i < screen_divisions_y; ++i) {
        const int y = grid_top + (grid_bottom - grid_top) * i / screen_divisions_y;
        line(w, grid_left, y, grid_right, y);
    }
    const std::uint16_t frame_pen = w.create_pen(PS_SOLID, 12, frame_colour);
    w.select(frame_pen);
    // Waits until frame_pen is selected, then frees slot 2 for the next pen.
    w.destroy(grid_pen);
    line(w, grid_left, grid_top, grid_right, grid_top);
    line(w, grid_right, grid_top, grid_right, grid_bottom);
    line(w, grid_right, grid_bottom, grid_left, grid_bottom);
    line(w, grid_left, grid_bottom, grid_left, grid_top);

    // Traces, each with a pen of its colour; the previous pen goes once the next is in.
    const AmplitudeAxis axis(c);
    std::uint16_t current_pen = frame_pen;
    std::uint16_t current_brush = background;
    for (const ScreenTrace& t : c.traces) {
        if (!t.visible || t.values.empty()) continue;
        // The mask clears the top byte of the colour field. Trace pens alternate between slots 2
        // and 3, so the table does not grow with the number of traces.
        const std::uint16_t pen = w.create_pen(PS_SOLID, trace_pen_width, t.colour & 0xFFFFFF);
        w.select(pen);
        w.destroy(current_pen);
        current_pen = pen;
        const std::vector<Point> pts = trace_points(t, axis);
        // Stepping by one less than a full record makes a record start on the last point of the
        // one before, which leaves no gap. The condition keeps a single leftover point from
        // forming a record.
        for (std::size_t first = 0; first + 1 < pts.size(); first += points_per_polyline - 1) {
            const std::size_t count = std::min(points_per_polyline, pts.size() - first);
            polyline(w, std::span(pts).subspan(first, count));
        }
    }

    // Marker: a diamond on the marked point.
    if (const ScreenTrace* t = marked_trace(c)) {
        const std::size_t n = t->values.size();
        // A single value is drawn as a line across the screen and marked at its middle; column_x
        // would give the left edge.
        const int x = n == 1 ? (grid_left + grid_right) / 2 : column_x(c.marker->point, n);
        const int y = axis.y(t->values[c.marker->point]);
        const std::uint16_t pen = w.create_pen(PS_SOLID, 8, marker_colour);
        const std::uint16_t brush = w.create_brush(BS_NULL, 0);
        w.select(pen);
        w.select(brush);
        w.destroy(current_pen);
        w.destroy(current_brush);
        current_pen = pen;
        current_brush = brush;
        const Point diamond[] = {{x, y - 70}, {x + 50, y}, {x, y + 70}, {x - 50, y}};
        polyline(w, diamond, META_POLYGON);
    }

    // Annotations.
    const std::uint16_t font = w.create_font(font_height, FW_NORMAL, "Courier New");
    const std::uint16_t title_font = w.create_font(title_font_height, FW_BOLD, "Courier New");
    w.add(Record(META_SETTEXTALIGN).u16(TA_LEFT_TOP));
    // Matches no handle in use, so the first text selects its font.
    std::uint16_t selected_font = 0xFFFF;
    for (const Text& t : layout_texts(c)) {
        const std::uint16_t f = t.title ? title_font : font;
        if (f != selected_font) {
            w.select(f);
            selected_font = f;
        }
        w.add(Record(META_SETTEXTCOLOR).u32(t.colour & 0xFFFFFF));
        Record r(META_EXTTEXTOUT);
        // y comes before x, and the length excludes the padding byte that text may add.
        r.i16(t.y).i16(t.x).i16(static_cast<int>(t.text.size())).u16(0);  // no options, no clip rectangle
        r.text(t.text);  // no advances: readers lay out the whole string as one text
        w.add(r);
    }

    // Every object goes before the end, the selected ones included.
    w.destroy(font);
    w.destroy(title_font);
    // Whichever pen and brush were selected last: those of the marker if one was drawn, otherwise
    // the last trace or frame pen and the background brush.
    w.destroy(current_pen);
    w.destroy(current_brush);
    // Out of use since the graticule, but it has kept its slot.
    w.destroy(no_pen);
    return w.finish(picture_width, picture_height, units_per_inch);
}

}  // namespace zeta::sim
