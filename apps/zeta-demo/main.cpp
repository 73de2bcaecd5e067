// zeta-demo: drives the analyzer automation server (NvlZeta, created by its program
// identifier through the registry) against simulated analyzers: identifies each,
// reads its settings and one trace, and draws the trace in the terminal.
//
//   zeta-demo ADDRESS[=IO_PROGID]...
//   zeta-demo SIM::K2602B "GPIB0::18::INSTR=NvlIONI488.GPIB.1"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analyzer_server/interfaces.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "simulator/sim_io/sim_io.h"

using namespace zeta::automation;
using zeta::server::IUtilities;
using zeta::server::IZetaEZ;

namespace {

// Prefers the description in the pending error information over the generic text for hr. Call it
// right after the failing call, before another one can replace that information.
std::string last_error(HRESULT hr) {
    auto info = take_error_info();
    std::string text = info ? read_error_fields(info.get()).description.utf8() : std::string(hresult_message(hr));
    // Descriptions may span several lines; joining them keeps each failure on one line of output.
    for (auto& c : text)
        if (c == '\n') c = ' ';
    return fmt::format("{} ({})", text, hresult_hex(hr));
}

// Takes the getter as a member pointer so that one helper serves all the identity strings. A
// failed read shows as "?" and does not stop the report.
std::string text_of(IUtilities* u, HRESULT (IUtilities::*get)(Bstr*)) {
    Bstr b;
    return succeeded((u->*get)(&b)) ? b.utf8() : std::string("?");
}

double number_of(IZetaEZ* ez, HRESULT (IZetaEZ::*get)(double*)) {
    // Starting from NAN makes a getter that fails without writing visible: frequency() prints "?"
    // for it, and plot() is given 0 in place of such a reference level.
    double v = NAN;
    (ez->*get)(&v);
    return v;
}

// Picks the unit by magnitude, largest first: 20e6 gives "20.0000 MHz", 1500 gives "1.500 kHz" and
// 999 gives "999 Hz".
std::string frequency(double hz) {
    if (!std::isfinite(hz)) return "?";
    if (std::fabs(hz) >= 1e9) return fmt::format("{:.4f} GHz", hz / 1e9);
    if (std::fabs(hz) >= 1e6) return fmt::format("{:.4f} MHz", hz / 1e6);
    if (std::fabs(hz) >= 1e3) return fmt::format("{:.3f} kHz", hz / 1e3);
    return fmt::format("{:.0f} Hz", hz);
}

// A small picture of the trace: columns hold the highest point that falls in them.
void plot(const std::vector<float>& trace, double ref_level) {
    constexpr int kColumns = 72, kRows = 10;
    constexpr double kDbPerRow = 10.0;
    // The start value lies far below any level drawn, so a column that receives no point stays
    // blank. A 36-point trace, for instance, reaches only every second column.
    std::vector<float> column(kColumns, -1e30f);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        // Scales the index to 0..71: with 601 points the last index, 600, gives 43200 / 601 = 71.
        // An empty trace never enters the loop, so there is no division by zero.
        const auto c = static_cast<int>(i * kColumns / trace.size());
        column[c] = std::max(column[c], trace[i]);
    }
    for (int r = 0; r < kRows; ++r) {
        const double level = ref_level - r * kDbPerRow;
        std::string line = fmt::format("{:7.1f} |", level);
        // A cell is filled once its column reaches half a row below the label. With a reference
        // level of 0, the row labelled -30 fills from -35 up, and a point above the reference
        // fills the whole column.
        for (int c = 0; c < kColumns; ++c) line += column[c] >= level - kDbPerRow / 2 ? '#' : ' ';
        std::puts(line.c_str());
    }
    std::puts(("        +" + std::string(kColumns, '-')).c_str());
}

// Returns 0 on success and 1 on failure, which main() combines with OR. After a successful connect
// both exits call Close(), because the same object is connected to the next address.
int measure(IZetaEZ* ez, const std::string& address, const std::string& progid) {
    std::printf("\n== %s%s\n", address.c_str(), progid.empty() ? "" : (" through " + progid).c_str());
    HRESULT hr = ez->Connect(Bstr::from_utf8(address), Bstr::from_utf8(progid));
    if (failed(hr)) {
        std::printf("  connect failed: %s\n", last_error(hr).c_str());
        return 1;
    }
    // Look at the calibrator and its harmonics rather than the full span.
    ez->put_StartFrequency(20e6);
    ez->put_StopFrequency(220e6);
    ComPtr<IUtilities> u;
    ez->get_Utilities(u.put());
    std::printf("  instrument   %s %s, serial %s, firmware %s\n",
                text_of(u.get(), &IUtilities::get_InstrumentManufacturer).c_str(),
                text_of(u.get(), &IUtilities::get_InstrumentModel).c_str(),
                text_of(u.get(), &IUtilities::get_InstrumentSerialNumber).c_str(),
                text_of(u.get(), &IUtilities::get_InstrumentFirmwareVersion).c_str());
    // Read back instead of reusing the values just set, because the peak's frequency is worked out
    // from the limits the server reports.
    const double start = number_of(ez, &IZetaEZ::get_StartFrequency);
    const double stop = number_of(ez, &IZetaEZ::get_StopFrequency);
    const double ref = number_of(ez, &IZetaEZ::get_ReferenceLevel);
    std::printf("  sweep        %s to %s, RBW %s, reference level %.1f dBm\n", frequency(start).c_str(),
                frequency(stop).c_str(), frequency(number_of(ez, &IZetaEZ::get_ResolutionBandwidth)).c_str(), ref);

    Variant trace;
    hr = ez->GetTrace(1, VARIANT_TRUE, &trace);
    if (failed(hr) || !trace.as_array()) {
        // The error text is fetched before Close(), which could replace the pending error
        // information.
        std::printf("  trace failed: %s\n", last_error(hr).c_str());
        ez->Close();
        return 1;
    }
    auto values = trace.as_array()->data<float>();
    std::vector<float> points(values.begin(), values.end());
    const auto peak = std::max_element(points.begin(), points.end()) - points.begin();
    // N points span N - 1 intervals, so index 90 of 601 points between 20 and 220 MHz lies at 20 +
    // 200 * 90 / 600 = 50 MHz. A single point has no interval and is placed at the start.
    const double peak_hz = points.size() > 1 ? start + (stop - start) * peak / (points.size() - 1) : start;
    std::printf("  trace 1      %zu points, peak %.1f dBm at %s\n\n", points.size(), points[peak],
                frequency(peak_hz).c_str());
    plot(points, std::isfinite(ref) ? ref : 0.0);
    ez->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::puts(
            "usage: zeta-demo ADDRESS[=IO_PROGID]...\n"
            "Creates \"NvlZeta.ZetaEZ\" through the registry, connects it to each address, identifies the\n"
            "analyzer, reads its settings and trace 1, and draws the trace.\n"
            "example: zeta-demo SIM::K2602B \"GPIB0::18::INSTR=NvlIONI488.GPIB.1\"");
        return argc < 2 ? 2 : 0;
    }
    if (failed(zeta::sim::register_sim_io_classes())) {
        std::fprintf(stderr, "zeta-demo: could not register the simulated instruments\n");
        return 1;
    }
    HRESULT hr = S_OK;
    auto ez = create<IZetaEZ>("NvlZeta.ZetaEZ", &hr);
    if (!ez) {
        std::fprintf(stderr, "zeta-demo: cannot create NvlZeta.ZetaEZ: %s\n(register it with zeta-reg register NvlZeta.so)\n",
                     last_error(hr).c_str());
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const auto eq = arg.find('=');
        // Splits at the first '=', so a program identifier may itself contain one; without it the
        // whole argument is the address. The OR lets the remaining addresses run after a failure
        // and still makes the exit status 1.
        status |= measure(ez.get(), arg.substr(0, eq), eq == std::string::npos ? "" : arg.substr(eq + 1));
    }
    return status;
}
