// How long a screen capture takes and how much of it is not the instrument transfer.
//
//   InstrumentTransfer     the commands and the data query of a capture, nothing else
//   KitWork/<format>       loading the stored screen, reworking its display area and
//                          saving it (no instrument)
//   SaveScreenImage/<format>, GetScreenImage
//                          the members, against the simulated analyzer in-process
//
// After the runs, one line per member: the share of its time spent outside the
// instrument transfer, 1 - InstrumentTransfer / member. Over a real bus the transfer
// grows with the bus speed and the share falls; in-process it is the upper bound.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "analyzer_server/zeta_core.h"
#include "platform/automation/error_info.h"
#include "platform/imaging/kit.h"
#include "platform/io_library/io_manager.h"
#include "simulator/models.h"
#include "simulator/sim_io/sim_io.h"

namespace {

using zeta::automation::Bstr;
using zeta::automation::ComPtr;
using zeta::automation::failed;
using zeta::automation::HRESULT;
using zeta::automation::Variant;
using zeta::server::CZetaCore;

// Set once in main before a benchmark runs; the pictures and the registry file live below it.
std::filesystem::path g_dir;

// One simulated analyzer and one connected core for the whole run.
struct Bench {
    // Declared before core, so that destruction in reverse order releases the core while the
    // instrument it is connected to still exists.
    std::unique_ptr<zeta::sim::ScopedSimInstrument> instrument;
    ComPtr<CZetaCore> core;
    // Stays false on each early return of the constructor. The benchmarks test it before they
    // touch core or instrument.
    bool ok = false;

    Bench() {
        // Both sets of classes are registered before the connection is made.
        if (failed(zeta::io::register_io_library_classes()) || failed(zeta::sim::register_sim_io_classes())) return;
        instrument =
            std::make_unique<zeta::sim::ScopedSimInstrument>("imaging_bench", zeta::sim::config_for_model("K2602B"));
        HRESULT hr = 0;
        ComPtr<zeta::io::IIO> io = zeta::sim::connect_sim_io(instrument->address(), &hr);
        if (!io) return;
        core = zeta::automation::make_object<CZetaCore>();
        ok = !failed(core->put_IO(static_cast<zeta::io::IIO*>(io.get())));
    }
};

// Built on the first call and not at program start, so that main can set ZETA_REGISTRY before the
// core is made.
Bench& bench() {
    static Bench b;
    return b;
}

// Fetches the description of the pending error, so call it right after the member that failed.
std::string error_text() {
    return zeta::automation::read_error_fields(zeta::automation::take_error_info().get()).description.utf8();
}

// The baseline of the shares: print_shares looks this benchmark up by name and divides its time by
// each member's time.
void InstrumentTransfer(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("no simulated analyzer");
    for (auto _ : state) {
        CZetaCore& core = *b.core;
        core.BeginLongTransfer(CZetaCore::kLongTransferExtra);
        Variant catalog, data;
        // The catalog query and the conditional delete belong to the measured transfer. The delete
        // is sent only when the listing names the file, which a previous iteration may have left.
        core.QueryForVariantResult(u":MMEM:CAT? \"R:\"", &catalog);
        if (catalog.as_bstr().view().find(u"TESSR.WMF") != std::u16string_view::npos)
            core.SendWithNoArg(u":MMEM:DEL \"R:TESSR.WMF\"");
        core.SendWithNoArg(u":MMEM:STOR:SCR \"R:TESSR.WMF\"");
        if (failed(core.QueryForVariantResult(u":MMEM:DATA? \"R:TESSR.WMF\"", u"I1", &data)))
            return state.SkipWithError(error_text().c_str());
        core.EndLongTransfer();
        // Keeps the compiler from treating the received data as unused.
        benchmark::DoNotOptimize(data);
    }
}

// The keys serve three purposes: file extension, last part of the benchmark's name and lookup key
// in KitWork. An entry added here is registered by main for both KitWork and SaveScreenImage.
const std::map<std::string, zeta::imaging::FileFormat> kFormats = {
    {"bmp", zeta::imaging::FileFormat::bmp}, {"gif", zeta::imaging::FileFormat::gif},
    {"tif", zeta::imaging::FileFormat::tif}, {"jpg", zeta::imaging::FileFormat::jpeg},
    {"wmf", zeta::imaging::FileFormat::wmf}, {"emf", zeta::imaging::FileFormat::emf},
};

void KitWork(benchmark::State& state, const std::string& ext) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("no simulated analyzer");
    // The screen is stored and its bytes are fetched once, before the loop, so that no instrument
    // time enters the measurement.
    b.core->SendWithNoArg(u":MMEM:STOR:SCR \"R:TESSR.WMF\"");
    const auto bytes = b.instrument->instrument()->file("R:TESSR.WMF");
    if (!bytes) return state.SkipWithError("no screen file");
    const zeta::imaging::FileFormat format = kFormats.at(ext);
    // JPEG has no palette, so it is saved with 24 bits per pixel; the other formats use 8.
    const int bits = format == zeta::imaging::FileFormat::jpeg ? 24 : 8;
    const std::string file = (g_dir / ("kit." + ext)).string();
    for (auto _ : state) {
        // Declared inside the loop, so each iteration starts with empty bitmaps, and allocating
        // and freeing them is part of the time.
        zeta::imaging::Bitmap screen, area;
        // The kit's calls return 1 on success. Each later step runs only while rc is 1, so the
        // first failure's code survives for the message below.
        int rc = zeta::imaging::load_from_memory(bytes->data(), &screen, 0, zeta::imaging::ColorOrder::native,
                                                 bytes->size());
        // The area is copied out and then combined back at the same coordinates, which costs the
        // work of both steps without moving the picture's content.
        if (rc == 1) rc = zeta::imaging::copy_rect(&area, &screen, 5, 26, 511, 426);
        if (rc == 1)
            rc = zeta::imaging::combine_bitmap(&screen, 5, 26, 511, 426, &area, 0, 0, zeta::imaging::CombineMode::copy);
        if (rc == 1) rc = zeta::imaging::save_bitmap(file, &screen, format, bits, 30);
        if (rc != 1) return state.SkipWithError(std::string(zeta::imaging::kit_error_text(rc).value_or("?")).c_str());
    }
}

// The format is taken from the file name's suffix, so ext alone selects it. Every iteration writes
// to the same path.
void SaveScreenImage(benchmark::State& state, const std::string& ext) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("no simulated analyzer");
    const Bstr file = Bstr::from_utf8((g_dir / ("member." + ext)).string());
    for (auto _ : state) {
        if (failed(b.core->SaveScreenImage(file, zeta::server::Nvl_ImageFormat_UseSuffix)))
            return state.SkipWithError(error_text().c_str());
    }
}

void GetScreenImage(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("no simulated analyzer");
    for (auto _ : state) {
        // A fresh pointer per iteration, so the picture's release is timed along with its
        // creation.
        ComPtr<zeta::automation::IDispatch> picture;
        if (failed(b.core->GetScreenImage(zeta::server::Nvl_ImageFormat_WMF, picture.put())))
            return state.SkipWithError(error_text().c_str());
    }
}

// Keeps each run's time per iteration for the shares printed at the end.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    // Sees the results on their way to the console. Failed runs are left out, and the test for
    // iterations guards the division. The accumulated time is in seconds over all iterations: 2 s
    // in 100 iterations is stored as 0.02. A later run of the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                seconds_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
    void print_shares() const {
        const auto transfer = seconds_.find("InstrumentTransfer");
        // Without the baseline, for instance when a filter on the command line excluded it, no
        // share can be computed.
        if (transfer == seconds_.end()) return;
        std::printf("\nShare of a capture spent outside the instrument transfer (%.3f ms):\n", transfer->second * 1e3);
        int printed = 0;
        for (const auto& [name, s] : seconds_) {
            // rfind from position 0 tests for a prefix, so only the two members pass; KitWork and
            // the baseline itself are skipped.
            if (name.rfind("SaveScreenImage", 0) != 0 && name.rfind("GetScreenImage", 0) != 0) continue;
            // With a transfer of 2 ms and a member of 8 ms the share is 100 * (1 - 2 / 8) = 75 %.
            std::printf("  %-24s %8.3f ms  %5.1f %%\n", name.c_str(), s * 1e3, 100.0 * (1.0 - transfer->second / s));
            ++printed;
        }
        if (!printed) std::printf("  none: no member run succeeded\n");
    }

private:
    // Ordered by name, which also fixes the order of the printed lines.
    std::map<std::string, double> seconds_;
};

}  // namespace

// The order matters: directory and registry variable first, then registration and runs, then the
// shares, and the cleanup last.
int main(int argc, char** argv) {
    // A registry of our own and a private directory for the pictures.
    std::string pattern = (std::filesystem::temp_directory_path() / "zeta-imaging-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (!mkdtemp(pattern.data())) return 1;
    g_dir = pattern;
    setenv("ZETA_REGISTRY", (g_dir / "registry.db").c_str(), 1);

    benchmark::RegisterBenchmark("InstrumentTransfer", InstrumentTransfer)->Unit(benchmark::kMillisecond);
    for (const auto& [ext, format] : kFormats) {
        benchmark::RegisterBenchmark(("KitWork/" + ext).c_str(), KitWork, ext)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("SaveScreenImage/" + ext).c_str(), SaveScreenImage, ext)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("GetScreenImage", GetScreenImage)->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the runs, since the reporter collects its times during them.
    reporter.print_shares();
    benchmark::Shutdown();
    // The static Bench would otherwise live until after main returns. Core and instrument are
    // released here, in that order, before their directory is deleted.
    bench().core.reset();
    bench().instrument.reset();
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a failed cleanup
    // does not change the exit status.
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
