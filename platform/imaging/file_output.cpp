/*
 * Replaces a file in one step: the bytes go to a hidden temporary file in the target's directory,
 * get their permissions, are flushed and are then renamed over the target. Any failure after the
 * temporary file exists removes it again.
 */
#include "platform/imaging/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/imaging/kit.h"

namespace zeta::imaging {

namespace {

// The process's umask, read without setting it (umask() would change it for every
// thread for a moment).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                // The value is octal text, so it is parsed in base 8: 0022 gives 022.
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;  // unreadable: the safe default below
            }
        }
    }
    return 022;
}

// write() may take only part of the data, so the loop goes on from the count done so far; a call
// interrupted by a signal is repeated.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int write_file_replacing(const std::string& filename, std::span<const std::uint8_t> bytes) noexcept {
    try {
        // An embedded zero byte would cut the name short in the C calls below.
        if (filename.empty() || filename.back() == '/' || filename.find('\0') != std::string::npos)
            return KIT_ERROR_INVALID_FILENAME;
        struct stat existing {};
        const bool exists = ::stat(filename.c_str(), &existing) == 0;
        if (exists && S_ISDIR(existing.st_mode)) return KIT_ERROR_INVALID_FILENAME;

        const std::size_t slash = filename.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : filename.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
        // For out/a.bmp the pattern is out/.a.bmp.XXXXXX. Sharing the directory keeps rename()
        // within one file system.
        std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
        // mkostemp() writes the chosen name into this buffer, so it must be writable and
        // zero-terminated.
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return KIT_ERROR_FILE_OPEN;
        temp.assign(name.data());

        // fchmod() ignores the umask, so it is applied by hand: 0666 with 022 gives 0644.
        const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~current_umask());
        bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fdatasync(fd) == 0;
        // close() stands first so that the descriptor is released even after an earlier failure.
        ok = (::close(fd) == 0) && ok;
        if (ok) ok = std::rename(temp.c_str(), filename.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            return KIT_ERROR_FILE_WRITE;
        }
        return KIT_SUCCESS;
    } catch (...) {
        return KIT_ERROR_NO_MEMORY;  // only the copies of the names can fail
    }
}

}  // namespace zeta::imaging
