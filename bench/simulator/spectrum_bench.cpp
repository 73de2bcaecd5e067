// How long one sweep and one screen take: a sweep of 10 001 points should stay
// well under a millisecond so that fast sweep times are not limited by synthesis.
#include "simulator/screen_metafile.h"
#include "simulator/spectrum.h"

#include <benchmark/benchmark.h>

namespace {

using zeta::sim::SpectrumSynthesizer;
using zeta::sim::SweepSettings;

// Arguments: points, RBW / VBW ratio (1 draws log-detected noise per point, 100 the averaged form).
void BM_Sweep(benchmark::State& state) {
    SpectrumSynthesizer synth(1);
    SweepSettings s = SweepSettings::centered(125e6, 250e6);
    s.points = static_cast<std::size_t>(state.range(0));
    s.rbw_hz = 300e3;
    s.vbw_hz = s.rbw_hz / static_cast<double>(state.range(1));
    std::vector<float> out(s.points);
    for (auto _ : state) {
        synth.sweep_into(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sweep)->Args({401, 1})->Args({10001, 1})->Args({10001, 3})->Args({10001, 100})->Args({100001, 1});

void BM_ZeroSpanAm(benchmark::State& state) {
    SpectrumSynthesizer synth(1);
    synth.set_signals({{50e6, -20.0, zeta::sim::Modulation::am, 1e3, 0.5}});
    SweepSettings s = SweepSettings::centered(50e6, 0);
    s.points = 10001;
    std::vector<float> out(s.points);
    for (auto _ : state) {
        synth.sweep_into(s, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ZeroSpanAm);

void BM_ScreenMetafile(benchmark::State& state) {
    SpectrumSynthesizer synth(1);
    SweepSettings s = SweepSettings::centered(125e6, 250e6);
    s.points = static_cast<std::size_t>(state.range(0));
    zeta::sim::ScreenContents c;
    c.start_hz = s.start_hz;
    c.stop_hz = s.stop_hz;
    for (auto& t : c.traces) {
        t.values = synth.sweep(s);
        t.visible = true;
        t.mode = "WRIT";
    }
    for (auto _ : state) benchmark::DoNotOptimize(zeta::sim::render_screen_metafile(c));
}
BENCHMARK(BM_ScreenMetafile)->Arg(1001)->Arg(40001);

}  // namespace
