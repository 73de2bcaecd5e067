// Replacing a user's file: a whole new file beside the old one renamed over it, so
// that a failure at any step (a short write, a full disk, a refused sync, close or
// rename) leaves the old file as it was and no temporary file behind; new files get
// the permissions the user's umask allows, replaced ones keep theirs, a symbolic
// link keeps pointing at the new content. Reading refuses a file past its bound
// before reading it. The private temporary directory is the user's alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/storage/user_file.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::storage {
namespace {

using namespace storage_test;

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    TempDir dir_;
};

TEST_F(ReplaceFileTest, NewFilesTakeTheUmaskReplacedFilesKeepTheirMode) {
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    for (const Case c : {Case{022, 0644}, Case{077, 0600}, Case{002, 0664}}) {
        UmaskScope scope(c.umask);
        const std::string path = dir_.file("new" + std::to_string(c.umask) + ".sta");
        ASSERT_TRUE(replace_file(path, pattern_bytes(10)).ok());
        EXPECT_EQ(mode_of(path), c.expected) << std::oct << c.umask;
    }
    UmaskScope scope(022);
    const std::string path = dir_.file("private.sta");
    write_bytes(path, {1});
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(replace_file(path, bytes({2, 3})).ok());
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{2, 3}));
}

TEST_F(ReplaceFileTest, ShorterContentLeavesNothingOfTheOld) {
    const std::string path = dir_.file("a.sta");
    write_bytes(path, pattern_bytes(10000));
    ASSERT_TRUE(replace_file(path, bytes({9, 9})).ok());
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"a.sta"}));
}

TEST_F(ReplaceFileTest, SymbolicLinkKeepsPointingAtTheFile) {
    const std::string target = dir_.file("target.sta");
    const std::string link = dir_.file("link.sta");
    write_bytes(target, {1});
    ASSERT_EQ(::symlink("target.sta", link.c_str()), 0);
    ASSERT_TRUE(replace_file(link, bytes({5, 6})).ok());
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{5, 6}));
}

TEST_F(ReplaceFileTest, MissingDirectoryIsNamed) {
    const std::string path = dir_.file("no/such/dir/a.sta");
    const StorageResult r = replace_file(path, bytes({1}));
    EXPECT_EQ(r.error, StorageError::not_found);
    EXPECT_NE(r.detail.find(path), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find("No such file or directory"), std::string::npos) << r.detail;
}

// Fails one step of the replacement with an errno; writes may also come up short.
class FailingFileSystem final : public FileSystem {
public:
    enum class Step { none, short_write, write, fsync, close, rename };
    FailingFileSystem(Step step, int err) : step_(step), err_(err) {}

    ssize_t write(int fd, const void* data, std::size_t size) const override {
        if (step_ == Step::short_write) {
            // Half of it lands, then the disk is full.
            if (!wrote_) {
                wrote_ = true;
                return FileSystem::write(fd, data, size / 2 ? size / 2 : 1);
            }
            errno = err_;
            return -1;
        }
        if (step_ == Step::write) return fail();
        return FileSystem::write(fd, data, size);
    }
    int fsync(int fd) const override { return step_ == Step::fsync ? fail() : FileSystem::fsync(fd); }
    int close(int fd) const override {
        if (step_ == Step::close) {
            FileSystem::close(fd);
            return fail();
        }
        return FileSystem::close(fd);
    }
    int rename(const char* from, const char* to) const override {
        return step_ == Step::rename ? fail() : FileSystem::rename(from, to);
    }

private:
    int fail() const {
        errno = err_;
        return -1;
    }
    Step step_;
    int err_;
    mutable bool wrote_ = false;
};

TEST_F(ReplaceFileTest, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
    using Step = FailingFileSystem::Step;
    struct Case {
        Step step;
        int err;
        const char* text;
        StorageError error;
    };
    const Case cases[] = {
        {Step::short_write, ENOSPC, "cannot write", StorageError::io_error},
        {Step::write, EIO, "cannot write", StorageError::io_error},
        {Step::fsync, EIO, "cannot write", StorageError::io_error},
        {Step::close, EDQUOT, "cannot write", StorageError::io_error},
        {Step::rename, EACCES, "cannot replace", StorageError::access_denied},
    };
    const auto old_content = pattern_bytes(3000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + std::string(" ") + std::strerror(c.err));
        const std::string path = dir_.file("user.sta");
        write_bytes(path, old_content);
        const FailingFileSystem fs(c.step, c.err);
        const StorageResult r = replace_file(path, pattern_bytes(8000, 8), {}, fs);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.detail, std::string(c.text) + " \"" + path + "\": " + std::strerror(c.err));
        EXPECT_EQ(read_bytes(path), old_content);
        EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"user.sta"}));
    }
}

// A file the user may not write (as the system would answer for a read-only file
// of an ordinary user) is left alone.
class ReadOnlyFileSystem final : public FileSystem {
public:
    int access(const char*, int) const override {
        errno = EACCES;
        return -1;
    }
};

TEST_F(ReplaceFileTest, ReadOnlyFileIsNotReplaced) {
    const std::string path = dir_.file("locked.sta");
    write_bytes(path, {1, 2, 3});
    const StorageResult r = replace_file(path, bytes({4}), {}, ReadOnlyFileSystem());
    EXPECT_EQ(r.error, StorageError::access_denied);
    EXPECT_EQ(r.detail, "cannot write \"" + path + "\": Permission denied");
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"locked.sta"}));
    // A new file is not asked about.
    EXPECT_TRUE(replace_file(dir_.file("new.sta"), bytes({4}), {}, ReadOnlyFileSystem()).ok());
}

// Counts reads, so that a refused file is shown not to have been read.
class CountingFileSystem final : public FileSystem {
public:
    ssize_t read(int fd, void* data, std::size_t size) const override {
        ++reads;
        return FileSystem::read(fd, data, size);
    }
    mutable int reads = 0;
};

TEST_F(ReplaceFileTest, ReadRefusesAFilePastItsBoundBeforeReading) {
    const std::string path = dir_.file("big.sta");
    write_bytes(path, pattern_bytes(1000));
    CountingFileSystem fs;
    std::vector<std::uint8_t> out;
    StorageResult r = read_file(path, 999, &out, fs);
    EXPECT_EQ(r.error, StorageError::too_large);
    EXPECT_EQ(fs.reads, 0);
    EXPECT_TRUE(out.empty());
    r = read_file(path, 1000, &out, fs);
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(out, pattern_bytes(1000));

    r = read_file(dir_.path(), 1 << 20, &out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.detail.find(dir_.path()), std::string::npos) << r.detail;
}

TEST(PrivateTempDirectory, IsTheUsersAloneAndTheSameEachTime) {
    std::string a, b;
    ASSERT_TRUE(private_temp_directory(&a).ok());
    ASSERT_TRUE(private_temp_directory(&b).ok());
    EXPECT_EQ(a, b);
    struct stat st {};
    ASSERT_EQ(::lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_TRUE(replace_file(a + "/k2600.wmf", bytes({1, 2})).ok());
}

}  // namespace
}  // namespace zeta::storage
