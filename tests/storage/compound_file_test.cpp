// Compound files through libgsf: what we write olefile reads, what an independent
// writer wrote we read (mini stream and whole sectors, names in any case, a storage
// beside the streams), and every kind of bad file gets its own clear error: not a
// compound file, truncated anywhere, a missing stream, a stream or file past the
// caller's bound, a stream name a compound file cannot hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/storage/compound_file.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::storage {
namespace {

using namespace storage_test;

// Streams are built into compound files, in memory or in a scratch directory, and read back
// through read_root_stream or its file variant. Each result carries a StorageError and a detail
// text, and the tests check both, since callers tell failures apart by the first and show the
// second. To avoid trusting one implementation to check itself, files are also exchanged with
// separate Python programs. Damaged input is made from a good image by cutting it or by
// overwriting single directory fields.
TEST(StorageErrors, EveryValueHasANameAndAMessage) {
    // Only values listed in kAllStorageErrors are visited, so a new error value must be added
    // there to be covered.
    for (StorageError e : kAllStorageErrors) {
        EXPECT_NE(storage_error_name(e), "unknown") << static_cast<int>(e);
        EXPECT_NE(storage_error_message(e), "unknown storage error") << static_cast<int>(e);
    }
    EXPECT_EQ(storage_error_name(static_cast<StorageError>(999)), "unknown");
}

// Builds an image in memory for tests that need no file. It uses EXPECT because fatal assertions
// work only in functions returning void, so after a failure the caller still gets whatever bytes
// were produced.
std::vector<std::uint8_t> build(const std::vector<StreamEntry>& streams) {
    std::vector<std::uint8_t> bytes;
    const StorageResult r = build_compound_file(streams, &bytes);
    EXPECT_TRUE(r.ok()) << r.detail;
    return bytes;
}

class CompoundFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // directory path.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    TempDir dir_;
};

// Sizes on both sides of the mini stream cutoff (4096) and of a sector.
TEST_F(CompoundFileTest, OlefileReadsWhatWeWrite) {
    // At 4095 bytes the content still goes into the mini stream, at 4096 into sectors of its own.
    // 70000 bytes need 137 sectors of 512 bytes, more than the 128 entries that one sector of the
    // allocation table holds.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{4095}, std::size_t{4096},
                             std::size_t{70000}}) {
        SCOPED_TRACE(size);
        const auto content = pattern_bytes(size, 3);
        // Each round uses the same path, so writing must also replace an existing file.
        const std::string path = dir_.file("ours.cfb");
        const StreamEntry streams[] = {{"Object", content}, {"Second", {1, 2, 3}}};
        const StorageResult w = write_compound_file(path, streams);
        ASSERT_TRUE(w.ok()) << w.detail;
        int status = 0;
        const std::string seen = read_with_olefile(path, "Object", &status);
        ASSERT_EQ(status, 0) << seen;
        // The line feed in the searched text ends the number, so a size of 1 cannot match a line
        // that says 10.
        EXPECT_NE(seen.find("stream Object " + std::to_string(size) + "\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("stream Second 3\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("data " + hex(content) + "\n"), std::string::npos);

        const StreamData back = read_root_stream_from_file(path, "Object", 1 << 20);
        ASSERT_TRUE(back.status.ok()) << back.status.detail;
        EXPECT_EQ(back.bytes, content);
    }
}

TEST_F(CompoundFileTest, ReadsWhatAnIndependentWriterWrote) {
    // 100 bytes lie in the mini stream and 10000 in whole sectors, so both ways of storing a
    // stream are read from the foreign file.
    const auto small = pattern_bytes(100, 5);
    const auto large = pattern_bytes(10000, 6);
    const std::string path = dir_.file("theirs.cfb");
    ASSERT_TRUE(write_with_independent_writer(dir_, path, {{"Object", small}, {"Large", large}}, {"Sub"}));

    std::vector<std::string> names;
    const std::vector<std::uint8_t> file = read_bytes(path);
    ASSERT_TRUE(list_root(file, &names).ok());
    // Sorting makes the comparison independent of the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Large", "Object", "Sub"}));

    StreamData s = read_root_stream(file, "Object", 1 << 20);
    ASSERT_TRUE(s.status.ok()) << s.status.detail;
    EXPECT_EQ(s.bytes, small);
    // Names are found without regard to case, as structured storage finds them.
    s = read_root_stream(file, "LARGE", 1 << 20);
    ASSERT_TRUE(s.status.ok()) << s.status.detail;
    EXPECT_EQ(s.bytes, large);
    // A storage is not a stream.
    s = read_root_stream(file, "Sub", 1 << 20);
    EXPECT_EQ(s.status.error, StorageError::no_such_stream);
}

TEST_F(CompoundFileTest, MissingStreamIsNamed) {
    const auto file = build({{"Other", {1, 2, 3}}});
    // The content comes from memory; the last argument only supplies the name quoted in the
    // message.
    const StreamData s = read_root_stream(file, "Object", 1 << 20, "/x/state.sta");
    EXPECT_EQ(s.status.error, StorageError::no_such_stream);
    EXPECT_EQ(s.status.detail, "\"/x/state.sta\" holds no stream \"Object\"");
    EXPECT_TRUE(s.bytes.empty());
}

TEST_F(CompoundFileTest, NotACompoundFile) {
    // An empty input counts as not a compound file rather than as a truncated one. The 4096 zero
    // bytes are long enough for a header but lack the signature, and the last case starts like a
    // ZIP archive.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        std::vector<std::uint8_t>(4096, 0),
        {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& bytes : cases) {
        const StreamData s = read_root_stream(bytes, "Object", 1 << 20, "/x/a.sta");
        EXPECT_EQ(s.status.error, StorageError::not_compound_file) << s.status.detail;
        EXPECT_EQ(s.status.detail, "\"/x/a.sta\" is not a compound file");
    }
}

// Cut anywhere, from inside the signature to the last byte, a file never reads as
// good and never as something else than a bad compound file.
TEST_F(CompoundFileTest, TruncatedFilesAreRefused) {
    // The small stream sits in the mini stream and the large one in many sectors, so the cuts hit
    // different structures.
    for (std::size_t size : {std::size_t{100}, std::size_t{70000}}) {
        const auto whole = build({{"Object", pattern_bytes(size)}});
        // The signature is 8 bytes and the header 512, so these cuts fall inside the signature,
        // right after it, inside the header, at its end and one byte beyond. The last two drop a
        // whole sector and a single byte.
        for (std::size_t cut : {std::size_t{4}, std::size_t{8}, std::size_t{300}, std::size_t{512}, std::size_t{513},
                                std::size_t{1024}, whole.size() / 2, whole.size() - 512, whole.size() - 1}) {
            SCOPED_TRACE(testing::Message() << size << " cut at " << cut);
            const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const StreamData s = read_root_stream(part, "Object", 1 << 20, "/x/a.sta");
            ASSERT_FALSE(s.status.ok());
            // Which of the two errors is reported may depend on where the cut falls, so both are
            // accepted.
            EXPECT_TRUE(s.status.error == StorageError::truncated || s.status.error == StorageError::corrupt)
                << storage_error_name(s.status.error) << ": " << s.status.detail;
            // Finding the text at position 0 makes this a check of how the message begins.
            EXPECT_EQ(s.status.detail.rfind("\"/x/a.sta\" is a ", 0), 0u) << s.status.detail;
        }
    }
    // Inside the header it says so.
    const auto whole = build({{"Object", {1}}});
    const StreamData s = read_root_stream(std::span(whole).first(300), "Object", 1 << 20);
    EXPECT_EQ(s.status.error, StorageError::truncated);
    EXPECT_NE(s.status.detail.find("ends inside its header"), std::string::npos) << s.status.detail;
}

// Links that make the directory other than a tree (what libgsf would read while
// losing memory) mark the file as damaged.
TEST_F(CompoundFileTest, DirectoryThatIsNoTreeIsRefused) {
    const auto good = build({{"Object", {1, 2}}, {"Other", {3}}});
    // Header bytes 48 and 49 are the low half of the first directory sector's number. Sector n
    // starts at 512 + 512 * n, so sector 1 would be at offset 1024.
    const std::size_t dir = 512 + 512 * (good[48] | good[49] << 8);
    // Fields are little-endian: 500, or 0x1F4, is stored as F4 01 00 00.
    auto set32 = [](std::vector<std::uint8_t>& f, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Directory entries are 128 bytes long, with the left sibling at offset 68, the right sibling
    // at 72 and the child at 76. The root is entry 0, so this is the number of the entry at the
    // top of its tree.
    const std::uint32_t child = good[dir + 76] | good[dir + 77] << 8;
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        const char* text;
    };
    // The first case gives the root a right sibling, the second makes the top entry its own left
    // sibling, and the third points its right sibling at entry 500, far more than this small
    // directory holds.
    for (const Case& c : {Case{"root sibling", dir + 72, 1, "the root entry has siblings"},
                          Case{"loop", dir + 128 * child + 68, child, "is reached twice"},
                          Case{"outside", dir + 128 * child + 72, 500, "a directory link past the directory"}}) {
        // Each case patches a fresh copy, so only one link is wrong at a time.
        auto bad = good;
        set32(bad, c.at, c.value);
        const StreamData s = read_root_stream(bad, "Object", 1 << 20);
        EXPECT_EQ(s.status.error, StorageError::corrupt) << c.what << ": " << s.status.detail;
        EXPECT_NE(s.status.detail.find(c.text), std::string::npos) << s.status.detail;
    }
    auto not_root = good;
    // Offset 66 holds the entry's type; 1 marks an ordinary storage, while entry 0 must be the
    // root.
    not_root[dir + 66] = 1;
    EXPECT_NE(read_root_stream(not_root, "Object", 1 << 20).status.detail.find("is not the root"), std::string::npos);
}

TEST_F(CompoundFileTest, BoundsAreCheckedBeforeReading) {
    const auto file = build({{"Object", pattern_bytes(5000)}});
    // The bound is inclusive: a stream of 5000 bytes is refused at 4999 and accepted at 5000.
    StreamData s = read_root_stream(file, "Object", 4999, "/x/a.sta");
    EXPECT_EQ(s.status.error, StorageError::too_large);
    EXPECT_NE(s.status.detail.find("5000 bytes, at most 4999"), std::string::npos) << s.status.detail;
    s = read_root_stream(file, "Object", 5000);
    EXPECT_TRUE(s.status.ok());

    const std::string path = dir_.file("big.cfb");
    write_bytes(path, file);
    // The stream itself would fit this bound; it is the file as a whole that is one byte too long.
    s = read_root_stream_from_file(path, "Object", file.size() - 1);
    EXPECT_EQ(s.status.error, StorageError::too_large);
    EXPECT_NE(s.status.detail.find(path), std::string::npos);
}

TEST_F(CompoundFileTest, MissingFileIsNamed) {
    const std::string path = dir_.file("absent.sta");
    const StreamData s = read_root_stream_from_file(path, "Object", 1 << 20);
    EXPECT_EQ(s.status.error, StorageError::not_found);
    EXPECT_EQ(s.status.detail, "cannot open \"" + path + "\": No such file or directory");
}

TEST_F(CompoundFileTest, NamesACompoundFileCannotHoldAreRefused) {
    // The cases are an empty name, the four characters a compound file reserves, and a name of 34
    // characters.
    for (const char* name : {"", "a/b", "a\\b", "a:b", "!x", "0123456789012345678901234567890123"}) {
        const StreamEntry streams[] = {{name, {1}}};
        std::vector<std::uint8_t> out;
        EXPECT_EQ(build_compound_file(streams, &out).error, StorageError::bad_name) << name;
    }
    // The name field holds 32 UTF-16 units including the terminating zero, so 31 characters is the
    // longest name that fits.
    const StreamEntry longest[] = {{std::string(31, 'x'), {1}}};
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(build_compound_file(longest, &out).ok());
}

}  // namespace
}  // namespace zeta::storage
