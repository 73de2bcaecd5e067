// How IIO Read of the NI-488 I/O object scales with the size of the answer: blocks of
// 1, 10 and 100 MB, read in pieces of the buffer size (1024, the default, and 10240,
// what callers set for long blocks). A read that grows its buffer by copying all
// earlier data per piece takes time quadratic in the size; this one is linear: ten
// times the bytes take about ten times as long, whatever the piece size. (A 1 MB
// block is faster per byte than the larger ones because the allocator hands the
// same memory back each round and it stays in cache; from 10 MB on every round gets
// fresh pages from the kernel, whose faults set the pace.)
//
// The object is made as in use: it binds the simulated NI-488.2 library by name and
// connects to GPIB0::18::INSTR. The binding hook then puts a synthetic talker in
// front of ibrd, so that the time measured is the object's and not the simulated
// instrument's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ni488_server/gpib_binding.h"
#include "ni488_server/ni488.h"
#include "platform/automation/variant.h"

namespace {

using namespace zeta;
using automation::ComPtr;

// The synthetic talker: hands out `remaining` bytes, END with the last one.
struct Talker {
    long remaining = 0;
    int* sta = nullptr;
    int* cnt = nullptr;
} g_talker;

int synthetic_ibrd(int, void* buffer, long count) {
    const long n = std::min(count, g_talker.remaining);
    std::memset(buffer, 'x', static_cast<std::size_t>(n));
    g_talker.remaining -= n;
    *g_talker.cnt = static_cast<int>(n);
    *g_talker.sta = 0x0100 | (g_talker.remaining == 0 ? ni488::kEnd : 0);
    return *g_talker.sta;
}

ComPtr<io::IIOGpib> connected_object() {
    static std::once_flag once;
    std::call_once(once, [] {
        setenv("ZETA_GPIB_LIBRARY", ZETA_SIM_GPIB_LIBRARY, 0);
        ni488::register_ni488_classes();
        ni488::set_binding_hook([](ni488::GpibEntryPoints& t) {
            g_talker.sta = t.user_ibsta;
            g_talker.cnt = t.user_ibcnt;
            t.ibrd = &synthetic_ibrd;
        });
    });
    ComPtr<io::IIOGpib> io;
    if (automation::failed(ni488::create_ni488(nullptr, io::IIOGpib::iid, io.put_void()))) return nullptr;
    if (automation::failed(io->Connect(automation::Variant(u"GPIB0::18::INSTR")))) return nullptr;
    return io;
}

// Arguments: megabytes, buffer size.
void BM_Read(benchmark::State& state) {
    ComPtr<io::IIOGpib> io = connected_object();
    if (!io) {
        state.SkipWithError("could not connect to the simulated library");
        return;
    }
    io->put_BufferSize(static_cast<std::int32_t>(state.range(1)));
    const long bytes = static_cast<long>(state.range(0)) << 20;
    for (auto _ : state) {
        g_talker.remaining = bytes;
        ComPtr<io::IResponse> response;
        if (automation::failed(io->Read(response.put()))) {
            state.SkipWithError("Read failed");
            break;
        }
        benchmark::DoNotOptimize(response.get());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(state.iterations() * bytes),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["pieces"] = static_cast<double>((bytes + state.range(1) - 2) / (state.range(1) - 1));
}
BENCHMARK(BM_Read)
    ->ArgsProduct({{1, 10, 100}, {1024, 10240}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
