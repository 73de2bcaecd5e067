// The older product's state files: the header rules (at least 100 bytes, the model on
// the fourth line, the block head within the header), the length bound against the
// file's size, and reading from disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "state_manager/legacy_state_file.h"

namespace zeta::state {
namespace {

// Builds state files in memory and on disk and compares what the parser and the reader return with
// the expected model and data. The table test hands byte vectors straight to the parser, so it
// needs no files. The disk tests share a fixture that gives each test its own scratch directory,
// and one of them counts open descriptors around a series of reads.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Fills with blanks up to `size` but never shortens: `std::max` keeps a longer text whole. Text
// appended after the call therefore starts exactly at offset `size` when `s` is shorter.
std::string padded(std::string s, std::size_t size = 100) {
    s.resize(std::max(size, s.size()), ' ');
    return s;
}

struct HeaderCase {
    const char* what;
    std::string file;
    bool is_state_file;
    std::string model;
    std::string data;
};

TEST(LegacyStateFile, HeaderRulesAndTheLengthBound) {
    // 21 bytes long, so a head placed right after it starts at offset 21.
    const std::string four = "a\nb\nc\nTessaro K2602B\n";
    // With padding to 97, "#15" fills offsets 97 to 99 and is accepted; with 98 its last digit
    // lands on offset 100 and the file is refused. In "#3500" the 3 counts the length digits and
    // 500 is the length. That head ends at offset 26, leaving 74 padding bytes in the first 100,
    // so 426 more make exactly 500.
    const HeaderCase cases[] = {
        {"plain", padded(four + "#15ABCDE"), true, "K2602B", "ABCDE"},
        {"99 bytes", padded(four + "#15ABCDE", 99), false, "", ""},
        {"no #", padded(four + "15ABCDE"), false, "", ""},
        {"# after byte 100", padded(four, 100) + "#15ABCDE", false, "", ""},
        {"head cut by byte 100", padded(four, 98) + "#15ABCDE", false, "", ""},
        {"head ends at byte 100", padded(four, 97) + "#15" + "ABCDE", true, "K2602B", "ABCDE"},
        {"carriage returns ignored", padded("a\r\nb\r\nc\r\nX K2601B\r\n#13xyz"), true, "K2601B", "xyz"},
        {"a run of line feeds ends one line", padded("a\n\n\nb\nc\n\nM K2611\n#12ok"), true, "K2611", "ok"},
        {"no blank: the whole line", padded("a\nb\nc\nK2602B\n#11Z"), true, "K2602B", "Z"},
        {"first blank only", padded("a\nb\nc\nModel  K 2602\n#11Z"), true, " K 2602", "Z"},
        {"fewer than four lines", padded("a\nb\n#11Z"), true, "", "Z"},
        {"L promises more than the file holds", padded(four + "#3500") + std::string(399, 'd'), false, "", ""},
        {"L exactly what the file holds", padded(four + "#3500", 100) + std::string(500 - (100 - 26), 'd'), true,
         "K2602B", ""},
        {"nine digits, huge L", padded(four + "#9999999999"), false, "", ""},
        {"indefinite #0", padded(four + "#0ABC"), false, "", ""},
        {"n not a digit", padded(four + "#x5ABCDE"), false, "", ""},
        {"length digit not a digit", padded(four + "#2a5ABCDE"), false, "", ""},
        {"zero length", padded(four + "#10"), true, "K2602B", ""},
        {"the first # counts", padded(four + "#11A#15BCDEF"), true, "K2602B", "A"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = bytes(c.file);
        auto parsed = parse_legacy_state_file(file);
        // Fatal, because the lines below dereference `parsed`; an expected refusal goes on to the
        // next case.
        ASSERT_EQ(parsed.has_value(), c.is_state_file);
        if (!parsed) continue;
        EXPECT_EQ(parsed->model, c.model);
        // This block mixes 74 blanks with 426 letters, so only its size is compared and the
        // table's `data` is not used.
        if (std::string_view(c.what) == "L exactly what the file holds") {
            EXPECT_EQ(parsed->data.size(), 500u);
        } else {
            EXPECT_EQ(std::string(parsed->data.begin(), parsed->data.end()), c.data);
        }
    }
}

class LegacyFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zeta-legacy-test-XXXXXX";
        // `mkdtemp` writes the final name into `tmpl`, which must therefore be a writable array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string put(const std::string& name, const std::string& content) {
        const std::string p = dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete on return and holds no descriptor.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The iterator's own descriptor is counted too, equally in each call, so only differences
    // between two counts mean anything.
    static int open_fds() {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            ++n;
        }
        return n;
    }
    std::string dir;
};

TEST_F(LegacyFileOnDisk, ReadsTheBlockAndClosesTheFileOnEveryPath) {
    std::string data(3000, '\0');
    // Since 7 is odd, the values run through all 256 bytes, including zero, line feed and '#'.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const std::string good = put("good.st1", "h\nh\nh\nTessaro K2602B\n#43000" + data);
    // One byte short of the 3000 that the head announces.
    const std::string promise = put("promise.st1", "h\nh\nh\nTessaro K2602B\n#43000" + data.substr(0, 2999));
    const std::string short99 = put("short.st1", std::string(99, '#'));
    const int before = open_fds();

    auto r = read_legacy_state_file(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->model, "K2602B");
    EXPECT_EQ(std::string(r->data.begin(), r->data.end()), data);
    EXPECT_FALSE(read_legacy_state_file(promise));
    EXPECT_FALSE(read_legacy_state_file(short99));
    EXPECT_FALSE(read_legacy_state_file(dir + "/absent.st1"));
    // Linux lets a directory be opened read-only, so a successful open alone does not make a state
    // file.
    EXPECT_FALSE(read_legacy_state_file(dir));  // a directory
    EXPECT_EQ(open_fds(), before);
}

TEST_F(LegacyFileOnDisk, APipeIsNoStateFileAndDoesNotHang) {
    const std::string fifo = dir + "/pipe.st1";
    // No process writes to this pipe, so a plain blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_legacy_state_file(fifo));
}

}  // namespace
}  // namespace zeta::state
