// Runs a fuzz body in an ordinary build: every file of a target's corpus in the tree
// (fuzz/<name>/corpus/), then a fixed number of mutations of them, so the tests go
// over what the fuzzers found without libFuzzer.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/common/fuzz_support.h"

namespace zeta::fuzz {

using Input = std::vector<std::uint8_t>;
using FuzzBody = std::function<std::string(std::span<const std::uint8_t>)>;

/// The files of a corpus directory, in name order (name, bytes).
inline std::vector<std::pair<std::string, Input>> corpus_files(const std::filesystem::path& dir) {
    std::vector<std::pair<std::string, Input>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back(entry.path().filename().string(),
                         Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// One mutation of the kinds libFuzzer starts with: a byte changed, inserted or
/// removed, a run repeated, a piece of another input spliced in, an edge value.
inline Input mutate(Input in, const std::vector<std::pair<std::string, Input>>& pool, SeedSequence& rng) {
    static constexpr std::uint8_t kEdges[] = {0x00, 0xFF, 0x7F, 0x80, '\n', ',', ':', '#', '"', ';', '0', '9'};
    switch (rng.below(7)) {
    case 0:
        if (!in.empty()) in[rng.below(in.size())] = static_cast<std::uint8_t>(rng.next());
        break;
    case 1:
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size() + 1)), kEdges[rng.below(std::size(kEdges))]);
        break;
    case 2:
        if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(rng.below(in.size())));
        break;
    case 3:
        if (!in.empty() && in.size() < 4096) {
            const std::size_t at = rng.below(in.size());
            const std::size_t n = std::min<std::size_t>(1 + rng.below(16), in.size() - at);
            Input run(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        }
        break;
    case 4:
        if (!pool.empty()) {
            const Input& other = pool[rng.below(pool.size())].second;
            if (!other.empty()) {
                const std::size_t from = rng.below(other.size());
                const std::size_t n = std::min<std::size_t>(1 + rng.below(32), other.size() - from);
                const std::size_t at = rng.below(in.size() + 1);
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                          other.begin() + static_cast<std::ptrdiff_t>(from + n));
            }
        }
        break;
    case 5:
        if (in.size() >= 4) {
            const std::size_t at = rng.below(in.size() - 3);
            const std::uint32_t v = rng.below(2) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng.below(70000));
            for (int k = 0; k < 4; ++k) in[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        break;
    default:
        if (!in.empty()) in.resize(rng.below(in.size()));
        break;
    }
    return in;
}

/// What the replay found: "" when the body held for every corpus file and mutation,
/// else the first input that broke it and why.
inline std::string replay_corpus(const std::filesystem::path& dir, const FuzzBody& body, int mutations,
                                 std::size_t* files = nullptr) {
    const auto pool = corpus_files(dir);
    if (files) *files = pool.size();
    for (const auto& [name, bytes] : pool)
        if (std::string broken = body(bytes); !broken.empty()) return name + ": " + broken;
    if (pool.empty()) return {};
    SeedSequence rng(0x5EED2026u + pool.size());
    for (int round = 0; round < mutations; ++round) {
        Input input = pool[rng.below(pool.size())].second;
        const int generations = 1 + static_cast<int>(rng.below(4));
        for (int g = 0; g < generations; ++g) input = mutate(std::move(input), pool, rng);
        if (std::string broken = body(input); !broken.empty()) {
            std::string shown;
            for (std::uint8_t b : input) {
                static constexpr char kHex[] = "0123456789abcdef";
                shown += kHex[b >> 4];
                shown += kHex[b & 15];
            }
            return "mutation " + std::to_string(round) + " (" + shown + "): " + broken;
        }
    }
    return {};
}

}  // namespace zeta::fuzz

namespace zeta::fuzz {

/// Says why the process ends when an exception leaves a thread (or another cause of
/// std::terminate), before the abort that libFuzzer reports as a deadly signal.
[[noreturn]] inline void report_terminate() {
    const char* what = "no exception";
    try {
        if (auto current = std::current_exception()) std::rethrow_exception(current);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an exception of another type";
    }
    std::fprintf(stderr, "ERROR: std::terminate: %s\n", what);
    std::abort();
}

}  // namespace zeta::fuzz

/// The libFuzzer entry point over a body that returns "" or what broke. The reasons
/// begin with "ERROR:" because a fork-mode run shows only such lines of a job's log.
#define ZETA_FUZZ_TARGET(body)                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
        static const bool reporting = (std::set_terminate(zeta::fuzz::report_terminate), true); \
        (void)reporting;                                                                \
        const std::string broken = body(std::span<const std::uint8_t>(data, size));      \
        if (!broken.empty()) {                                                          \
            std::fprintf(stderr, "ERROR: fuzz body: %s\n", broken.c_str());             \
            std::abort();                                                               \
        }                                                                               \
        return 0;                                                                       \
    }
