// The analyzer's screen as a vector Windows metafile: a placeable metafile (the
// 22-byte header with key 0x9AC6CDD7 and its checksum) holding a standard metafile
// of 16-bit records. It draws the background, the graticule as lines, the visible
// traces as polylines in their colours, a marker and the annotations as text, with
// its own pens, brushes and two fixed-pitch fonts (annotations, bold title), the
// way the instrument's :MMEM:STOR:SCR writes it.
//
// The picture is 6400 x 4800 logical units (6.4 x 4.8 inches, 1000 units per inch)
// in the anisotropic map mode with the origin at the top left. Traces of more than
// 2800 points are drawn as the smallest and largest value of each of 1400 columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeta::sim {

/// A colour as 0x00BBGGRR, the byte order a metafile stores.
using Colour = std::uint32_t;

constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Colour{r} | (Colour{g} << 8) | (Colour{b} << 16);
}

/// One trace on the screen.
struct ScreenTrace {
    std::vector<float> values;  ///< amplitudes in display units, one per sweep point
    bool visible = false;
    Colour colour = rgb(255, 255, 0);
    std::string mode;           ///< legend text after the trace number ("WRIT", "MAXH"); empty: no legend
};

/// Which pair of frequency annotations sits under the graticule.
enum class FrequencyAnnotation { center_span, start_stop };

/// A marker placed on a sweep point of a trace.
struct ScreenMarker {
    std::size_t trace = 0;  ///< 0 to 2
    std::size_t point = 0;  ///< index into that trace's values
};

/// Everything the screen shows. The instrument model fills it from its settings;
/// numbers are formatted here.
struct ScreenContents {
    std::string title;                  ///< title line at the top; empty: none
    double reference_level = 0.0;       ///< amplitude at the top graticule line
    std::string amplitude_unit = "dBm";
    bool log_scale = true;              ///< log: reference - divisions * scale at the bottom; linear: 0 at the bottom
    double scale_per_division = 10.0;   ///< dB per division on a log scale (a linear scale uses reference / divisions)
    double attenuation_db = 10.0;

    double start_hz = 0.0;
    double stop_hz = 3e9;               ///< equal to start_hz: zero span at that frequency, time across the screen
    FrequencyAnnotation frequency_annotation = FrequencyAnnotation::center_span;
    double rbw_hz = 1e6;
    double vbw_hz = 1e6;
    double sweep_time_s = 0.05;

    std::array<ScreenTrace, 3> traces{ScreenTrace{{}, false, rgb(255, 255, 0), {}},
                                      ScreenTrace{{}, false, rgb(0, 255, 255), {}},
                                      ScreenTrace{{}, false, rgb(255, 0, 255), {}}};
    std::optional<ScreenMarker> marker;  ///< drawn with a readout when it names a visible trace's point
    std::string status;                  ///< a short status text at the top right ("SGL", "MEAS UNCAL"); empty: none
};

/// Horizontal and vertical graticule divisions.
inline constexpr int screen_divisions_x = 10;
inline constexpr int screen_divisions_y = 8;

/// The screen as metafile bytes. Never fails: values outside the screen are
/// clipped to the graticule, non-finite values drawn at its bottom, texts outside
/// 7-bit ASCII drawn as '?', long texts shortened.
std::vector<std::uint8_t> render_screen_metafile(const ScreenContents& contents);

/// The annotation texts render_screen_metafile() draws, in drawing order (for
/// tests and for instruments that report them).
std::vector<std::string> screen_annotations(const ScreenContents& contents);

}  // namespace zeta::sim
