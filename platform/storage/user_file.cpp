/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target, reads a
 * file up to a bound, and keeps one temporary directory for the process. In a replacement the
 * order carries the guarantee: mode, content, sync and close must all succeed before the rename,
 * and TempFile removes the temporary file on any return before that. Opening, writing and renaming
 * go through the FileSystem passed in, while stat, lstat, fstat and the directory sync call the
 * system directly. The temporary directory's path is shared state, guarded by a mutex.
 */
#include "platform/storage/user_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace zeta::storage {

namespace fs = std::filesystem;

int FileSystem::open(const char* path, int flags, mode_t mode) const { return ::open(path, flags, mode); }
ssize_t FileSystem::write(int fd, const void* data, std::size_t size) const { return ::write(fd, data, size); }
ssize_t FileSystem::read(int fd, void* data, std::size_t size) const { return ::read(fd, data, size); }
int FileSystem::fsync(int fd) const { return ::fsync(fd); }
int FileSystem::fchmod(int fd, mode_t mode) const { return ::fchmod(fd, mode); }
int FileSystem::close(int fd) const { return ::close(fd); }
int FileSystem::rename(const char* from, const char* to) const { return ::rename(from, to); }
int FileSystem::unlink(const char* path) const { return ::unlink(path); }
int FileSystem::access(const char* path, int mode) const { return ::access(path, mode); }

const FileSystem& posix_file_system() noexcept {
    static const FileSystem real;
    return real;
}

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Takes the errno value as an argument, so the caller captures it before cleanup such as a
// destructor's close or unlink can overwrite it.
StorageResult system_failure(const std::string& what, const std::string& path, int err) {
    return StorageResult::failure(storage_error_from_errno(err),
                                  what + " " + quoted(path) + ": " + std::strerror(err));
}

// The file a path names: a symbolic link is followed (to its final target, which
// need not exist yet), so that replacing the file keeps the link.
std::string resolve_target(const std::string& path) {
    std::string current = path;
    // The bound ends a cycle of links, which would otherwise loop forever; after 40 hops the path
    // reached so far is returned.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that cannot be examined is returned as it stands. This covers a new file and a
        // dangling link, whose missing target then gets created.
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) return current;
        // A relative link counts from the directory holding the link, not the working directory:
        // /home/u/a.sta pointing to data/b.sta gives /home/u/data/b.sta.
        current = target.is_absolute() ? target.string() : (fs::path(current).parent_path() / target).string();
    }
    return current;
}

std::string random_suffix() {
    // From the kernel's generator each time: no per-thread state in a module that is
    // loaded with dlopen, and nothing another user could predict from a seed.
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kChoices = sizeof(kChars) - 1;
    // With 62 characters this is 256 / 62 * 62 = 248. Bytes 248 to 255 are dropped, because taking
    // them modulo 62 would make the first eight characters likelier than the rest. Byte 70 is kept
    // and gives index 8, 'i'.
    constexpr unsigned kFair = 256 / kChoices * kChoices;  // bytes at or above this are drawn again
    std::string s;
    while (s.size() < 12) {
        unsigned char bytes[32];
        const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            // Without random bytes there is no fallback name; the exception leaves replace_file
            // before any temporary file has been created.
            throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < n && s.size() < 12; ++i)
            if (bytes[i] < kFair) s += kChars[bytes[i] % kChoices];
    }
    return s;
}

// Closes a descriptor and removes the temporary file unless released.
class TempFile {
public:
    TempFile(const FileSystem& fs, std::string path, int fd) : fs_(fs), path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        if (fd_ >= 0) fs_.close(fd_);
        if (!path_.empty()) fs_.unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    /// Closes the descriptor; false (errno set) when the close reports an error.
    bool close() {
        const int fd = fd_;
        // Cleared before the call, so the destructor does not close the same number again even
        // when this close fails; by then another thread may have been given it.
        fd_ = -1;
        return fs_.close(fd) == 0;
    }
    /// The file now belongs under its final name.
    void keep() { path_.clear(); }

private:
    const FileSystem& fs_;
    std::string path_;
    int fd_;
};

// A write may take fewer bytes than offered, so the loop goes on from where it stopped: if 6 of 10
// bytes are taken, the next call offers 4 from offset 6. Empty content succeeds without a write.
bool write_all(const FileSystem& fs, int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fs.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A zero result leaves errno unset, and repeating it could loop forever, so it is
            // turned into an I/O error the caller can report.
            errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sync_directory(const std::string& dir) {
    // Best effort: some file systems refuse to sync a directory.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

StorageResult replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                           const ReplaceOptions& options, const FileSystem& fs) {
    if (path.empty()) return StorageResult::failure(StorageError::not_found, "no file name given");
    const std::string target = resolve_target(path);
    const fs::path target_path(target);
    std::string dir = target_path.parent_path().string();
    // A bare name such as "s.sta" has no parent path, but the directory sync needs a name it can
    // open.
    if (dir.empty()) dir = ".";

    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (replacing && !S_ISREG(old.st_mode))
        return StorageResult::failure(StorageError::access_denied, quoted(path) + " is not a regular file");
    // Renaming would replace a file the user made read-only; writing it may not.
    if (replacing && fs.access(target.c_str(), W_OK) != 0)
        return system_failure("cannot write", path, errno);

    // A fresh name beside the target, created exclusively so that nothing planted
    // under a guessed name is ever written through.
    int fd = -1;
    std::string temp;
    // Only a name that is already taken leads to another try; any other error would recur and is
    // returned at once. The file goes in the target's own directory because rename cannot cross
    // file systems.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = (fs::path(dir) / ("." + target_path.filename().string() + "." + random_suffix() + ".tmp")).string();
        fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) return system_failure("cannot create a file beside", path, errno);
    }
    if (fd < 0) return system_failure("cannot create a file beside", path, EEXIST);
    TempFile file(fs, temp, fd);

    // The mode given to open is cut by the umask, so the old one is set explicitly: under umask
    // 077 the new file starts as 0600, and a replaced 0664 file gets 0664 back.
    if (replacing && fs.fchmod(file.fd(), old.st_mode & 07777) != 0) return system_failure("cannot write", path, errno);
    if (!write_all(fs, file.fd(), bytes)) return system_failure("cannot write", path, errno);
    // Must come before the rename; otherwise a power failure could leave the final name on a file
    // whose content never reached the disk.
    if (options.durable && fs.fsync(file.fd()) != 0) return system_failure("cannot write", path, errno);
    // Some file systems report a failed write only at close, so the result is checked while the
    // old file is still in place.
    if (!file.close()) return system_failure("cannot write", path, errno);
    if (fs.rename(file.path().c_str(), target.c_str()) != 0) return system_failure("cannot replace", path, errno);
    // From here the temporary name no longer exists, so the destructor must not try to unlink it.
    file.keep();
    // Makes the rename itself durable. The new content is already in place, so a failure here does
    // not change the result.
    if (options.durable) sync_directory(dir);
    return StorageResult::success();
}

StorageResult read_file(const std::string& path, std::size_t max_size, std::vector<std::uint8_t>* out,
                        const FileSystem& fs) {
    // Cleared first, so a failed read leaves the caller with an empty vector and not with earlier
    // content.
    out->clear();
    const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return system_failure("cannot open", path, errno);
    struct Closer {
        const FileSystem& fs;
        int fd;
        ~Closer() { fs.close(fd); }
    } closer{fs, fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) return system_failure("cannot read", path, errno);
    // The size reported for a pipe or device does not tell how much can be read, so the bound
    // below would mean nothing for them.
    if (!S_ISREG(st.st_mode))
        return StorageResult::failure(StorageError::access_denied, quoted(path) + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_size)
        return StorageResult::failure(StorageError::too_large, quoted(path) + " is too large (" +
                                                                   std::to_string(st.st_size) + " bytes, at most " +
                                                                   std::to_string(max_size) + " accepted)");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fs.read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure("cannot read", path, errno);
        }
        if (n == 0) break;  // the file shrank while being read
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    // A file that grew meanwhile is read up to the size it had.
    *out = std::move(bytes);
    return StorageResult::success();
}

namespace {

std::mutex g_temp_mutex;
std::string g_temp_dir;

void remove_temp_dir() {
    std::lock_guard lock(g_temp_mutex);
    std::error_code ec;
    if (!g_temp_dir.empty()) fs::remove_all(g_temp_dir, ec);
    g_temp_dir.clear();
}

}  // namespace

StorageResult private_temp_directory(std::string* path) {
    std::lock_guard lock(g_temp_mutex);
    if (g_temp_dir.empty()) {
        // An empty TMPDIR is treated like an unset one.
        const char* base = std::getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so the string must be writable and holds the
        // real path afterwards.
        std::string pattern = (fs::path(base && *base ? base : "/tmp") / "zeta-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return system_failure("cannot make a temporary directory in", pattern, errno);
        g_temp_dir = pattern;
        static const bool registered = std::atexit(remove_temp_dir) == 0;
        (void)registered;
    }
    *path = g_temp_dir;
    return StorageResult::success();
}

}  // namespace zeta::storage
