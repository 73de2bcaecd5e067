// Cost of adding one measurement sheet (3 x 401 numbers, 14 annotations, a chart) to a
// workbook that already has 499 such sheets, against adding it to a new workbook.
// Each step opens the workbook, adds the sheet and saves it (temporary file, flush,
// rename). Prints the median of each and their ratio.
//
//   office_graft_bench [DIRECTORY] [ROUNDS]     (default: the current directory, 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/office/package/workbook_package.h"
#include "platform/office/package/zip_io.h"
#include "tests/office/package/measurement_fixture.h"

using namespace zeta::office::package;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void die(const PackageStatus& st) {
    std::fprintf(stderr, "office_graft_bench: %s\n", st.message().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : ".";
    int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::string big = dir + "/graft_bench_499.xlsx", small = dir + "/graft_bench_new.xlsx";
    PackageStatus st;

    // The large workbook: Sheet1 and 498 measurement sheets, saved in a few batches.
    auto t0 = Clock::now();
    {
        auto wb = WorkbookPackage::create();
        if (!wb->save_as(big, st)) die(st);
        for (int i = 0; i < 498; ++i) {
            if (!wb->add_sheet(testing::measurement_sheet("Measurement " + std::to_string(i + 1)), st)) die(st);
            if (i % 100 == 99 || i == 497)
                if (!wb->save(st)) die(st);
        }
    }
    double setup = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("workbook of 499 sheets: %.1f MB, made in %.1f s\n",
                static_cast<double>(std::filesystem::file_size(big)) / 1e6, setup);

    std::vector<double> to_new, to_big, big_open;
    for (int r = 0; r < rounds; ++r) {
        auto a = Clock::now();
        {
            auto wb = WorkbookPackage::create();
            if (!wb->add_sheet(testing::measurement_sheet("Added"), st)) die(st);
            if (!wb->save_as(small, st)) die(st);
        }
        auto b = Clock::now();
        {
            auto wb = WorkbookPackage::open(big, st);
            if (!wb) die(st);
            big_open.push_back(std::chrono::duration<double, std::milli>(Clock::now() - b).count());
            if (!wb->add_sheet(testing::measurement_sheet("Added " + std::to_string(r)), st)) die(st);
            if (!wb->save(st)) die(st);
        }
        auto c = Clock::now();
        to_new.push_back(std::chrono::duration<double, std::milli>(b - a).count());
        to_big.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    // The floor no graft gets under: writing the large file's bytes once, flushed.
    std::vector<double> floor;
    {
        std::vector<std::uint8_t> bytes(std::filesystem::file_size(big), 0x5A);
        for (int r = 0; r < rounds; ++r) {
            auto a = Clock::now();
            zeta::office::package::detail::write_file_atomically(dir + "/graft_bench_floor.bin", bytes);
            floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        }
        std::filesystem::remove(dir + "/graft_bench_floor.bin");
    }
    double n = median(to_new), g = median(to_big);
    std::printf("add one measurement sheet to a new workbook:        %8.2f ms (median of %d)\n", n, rounds);
    std::printf("add one measurement sheet to a workbook of 499 sheets: %8.2f ms (median of %d)\n", g, rounds);
    std::printf("  of which opening it:                                 %8.2f ms\n", median(big_open));
    std::printf("  of which at least writing and flushing its %.1f MB: %8.2f ms\n",
                static_cast<double>(std::filesystem::file_size(big)) / 1e6, median(floor));
    std::printf("ratio: %.2f (at most 2 wanted)\n", g / n);
    std::filesystem::remove(big);
    std::filesystem::remove(small);
    return 0;
}
