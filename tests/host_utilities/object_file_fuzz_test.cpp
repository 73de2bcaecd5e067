// The object-file fuzz body in the ordinary build: on its seeds, on the corpus kept
// in the tree (files of an independent writer: mini stream, whole sectors, bytes
// behind the count, a count past the stream, a lower-case stream name, a truncated
// file, directories that are no tree) and on twenty thousand mutations of them. Any crash, hang or broken
// invariant here is a reader fault.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/object_file/object_file_fuzz.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::fuzz::object_file {
namespace {

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all_inputs() {
    auto inputs = object_file_seeds();
    for (const auto& e : std::filesystem::directory_iterator(ZETA_OBJECT_FILE_CORPUS))
        inputs.emplace_back(e.path().filename().string(), storage_test::read_bytes(e.path().string()));
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

TEST(ObjectFileFuzzBody, HoldsOnTheSeedsAndTheCorpus) {
    const auto inputs = all_inputs();
    ASSERT_GE(inputs.size(), 10u);
    std::size_t readable = 0;
    for (const auto& [name, bytes] : inputs) {
        EXPECT_EQ(object_file_check(bytes), "") << name;
        if (hostutil::decode_object_file(bytes).ok()) ++readable;
    }
    // Most of them are good files, so the mutations start from files that read.
    EXPECT_GE(readable, 6u);
}

TEST(ObjectFileFuzzBody, TheCorpusReadsAsItShould) {
    struct Case {
        const char* name;
        bool ok;
        std::size_t payload;
    };
    for (const Case& c : {Case{"small.sta", true, 28}, Case{"tail.sta", true, 28}, Case{"large.sta", true, 4500},
                          Case{"lowercase.sta", true, 28}, Case{"count.sta", false, 0},
                          Case{"truncated.sta", false, 0}, Case{"root_with_sibling.sta", false, 0},
                          Case{"entry_reached_twice.sta", false, 0}}) {
        const auto d = hostutil::decode_object_file(
            storage_test::read_bytes(std::string(ZETA_OBJECT_FILE_CORPUS) + "/" + c.name), c.name);
        EXPECT_EQ(d.ok(), c.ok) << c.name << ": " << d.error;
        EXPECT_EQ(d.payload.size(), c.payload) << c.name;
    }
}

TEST(ObjectFileFuzzBody, HoldsOnMutations) {
    const auto inputs = all_inputs();
    SeedSequence rng(0x57A7E);
    for (int i = 0; i < 20000; ++i) {
        const auto input = mutate(inputs[rng.below(inputs.size())].second, rng);
        ASSERT_EQ(object_file_check(input), "") << "mutation " << i;
    }
}

}  // namespace
}  // namespace zeta::fuzz::object_file
