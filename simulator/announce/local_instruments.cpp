// Announcement files of local simulated instruments: writing them atomically and
// reading them without trusting anything that another user could have placed.
#include "simulator/announce/local_instruments.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/veld_core/lan_address.h"

namespace zeta::sim {

namespace {

using veld::parse_lan_address;

// Publish writes this line and the parser compares it whole, so with a changed text a reader and a
// writer built from different sources skip each other's files.
constexpr std::string_view kMagic = "zeta-instruments 1";
constexpr std::string_view kSuffix = ".instruments";

std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }

/// The directory is refused unless it is a real directory of ours that only we may use.
bool check_private_directory(const std::string& path, std::string* error) {
    // lstat looks at the name itself, so a symbolic link fails the directory test below even when
    // it points at a directory that would pass.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (error) *error = errno_text(path, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = path + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (error) *error = path + " is not owned by this user; its announcements are not trusted";
        return false;
    }
    // Any group or other permission bit refuses the directory: 0755 & 077 leaves 055, while 0700
    // leaves 0.
    if ((st.st_mode & 077) != 0) {
        if (error) *error = path + " is open to other users; its announcements are not trusted";
        return false;
    }
    return true;
}

// Gives the path before the last slash, "/tmp/zeta-1000" for "/tmp/zeta-1000/instruments". A path
// with no slash, or with just the leading one, gives an empty string, on which lstat fails.
std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return {};
    return path.substr(0, slash);
}

bool is_default(const std::string& directory) { return directory.empty(); }

/// The directory to use and, for the default one, its parent "zeta" directory, both checked.
bool checked_directory(const std::string& given, std::string* path, std::string* error) {
    *path = is_default(given) ? local_instruments_directory() : given;
    // The parent is checked first, because whoever can write there could swap the directory below
    // it. For a directory the caller names, the parent is the caller's concern.
    if (is_default(given) && !check_private_directory(parent_of(*path), error)) return false;
    return check_private_directory(*path, error);
}

bool make_private_directory(const std::string& path, std::string* error) {
    // An existing name is accepted here whatever it is or whoever made it, so publish must run
    // checked_directory afterwards. mkdir makes one level, hence the separate call for the parent.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = errno_text("cannot create " + path, errno);
        return false;
    }
    return true;
}

// Tab and newline separate the fields and lines of the format, so a field holding either would
// shift what the parser reads. The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting
// as negative and being refused. An empty field passes.
bool clean_field(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Accepts a number followed by the suffix: "123.instruments" builds 1, 12, 123. The temporary
// ".123.tmp" does not match, so readers and the stale cleanup both pass over a file still being
// written.
std::optional<int> pid_of_name(std::string_view name) {
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
    const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
    // Nine digits reach at most 999999999, which fits an int. Refusing a leading zero leaves one
    // spelling for each process and also rules out 0, which kill would take as the caller's
    // process group.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    int pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Signal 0 delivers nothing; kill just reports whether the process exists and may be signalled.
bool process_runs(int pid) {
    if (pid == ::getpid()) return true;
    // EPERM: the number now belongs to another user's process, so ours is gone.
    return ::kill(pid, 0) == 0;
}

/// The text of one announcement file, or nothing when it is not one of ours or too large.
std::optional<std::string> read_file_bounded(int dir_fd, const char* name) {
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer; the regular
    // file test below then drops it. O_NOFOLLOW makes a symbolic link fail to open.
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    // The tests use the open descriptor, so they concern the very file that is read. The mode must
    // be exactly 0600, which is what publish sets with fchmod.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0600 &&
        static_cast<std::size_t>(st.st_size) <= kMaxAnnouncementBytes) {
        // The buffer has one byte more than the limit: a file that grew after fstat fills it, and
        // the size test after the loop then drops the file instead of passing on a truncated text.
        std::string text(kMaxAnnouncementBytes + 1, '\0');
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            if (have == text.size()) break;
        }
        if (have <= kMaxAnnouncementBytes) {
            text.resize(have);
            out = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

/// The entries of one file's text; nothing when it is not in the format or names another process.
std::optional<std::vector<LocalInstrument>> parse_announcement(std::string_view text, int pid) {
    std::vector<LocalInstrument> out;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;  // a file cut short
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++line_no;
        if (line_no == 1) {
            if (line != kMagic) return std::nullopt;
        } else if (line_no == 2) {
            // The number inside must equal the one in the file name, so a file copied or renamed
            // to another process's name is dropped.
            if (line != "pid\t" + std::to_string(pid)) return std::nullopt;
        } else {
            constexpr std::string_view kTag = "instrument\t";
            if (line.substr(0, kTag.size()) != kTag) return std::nullopt;
            const std::string_view rest = line.substr(kTag.size());
            const auto tab = rest.find('\t');
            if (tab == std::string_view::npos) return std::nullopt;
            LocalInstrument i;
            i.address = std::string(rest.substr(0, tab));
            i.model = std::string(rest.substr(tab + 1));
            i.pid = pid;
            if (!clean_field(i.address) || !clean_field(i.model) || i.model.find('\t') != std::string::npos ||
                !parse_lan_address(i.address))
                return std::nullopt;
            out.push_back(std::move(i));
        }
    }
    // Both header lines are required, so an empty file is refused. A file with just the headers is
    // valid and gives an empty list.
    if (line_no < 2) return std::nullopt;
    return out;
}

/// Removes the files of processes that ended without withdrawing (killed, crashed).
void remove_stale_files(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    // Names are collected first and unlinked after the loop, so the directory does not change
    // while readdir walks it.
    std::vector<std::string> stale;
    std::size_t seen = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (++seen > 4 * kMaxAnnouncementFiles) break;
        const std::optional<int> pid = pid_of_name(e->d_name);
        if (pid && !process_runs(*pid)) stale.emplace_back(e->d_name);
    }
    for (const std::string& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::closedir(dir);
}

}  // namespace

std::string local_instruments_directory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored. With "/run/user/1000/" the result is
    // "/run/user/1000/zeta/instruments"; without a usable value, user 1000 gets
    // "/tmp/zeta-1000/instruments".
    if (runtime && runtime[0] == '/') {
        std::string base(runtime);
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        return base + "/zeta/instruments";
    }
    return "/tmp/zeta-" + std::to_string(::geteuid()) + "/instruments";
}

// The whole text is built and checked before the disk is touched, so a bad entry leaves an earlier
// announcement as it was. The file lasts as long as the returned object, which the caller must
// therefore keep.
std::unique_ptr<LocalAnnouncement> LocalAnnouncement::publish(const std::vector<LocalInstrument>& instruments,
                                                              std::string* error, const std::string& directory) {
    if (instruments.size() > kMaxAnnouncedInstruments) {
        if (error) *error = "too many instruments to announce";
        return nullptr;
    }
    const int pid = ::getpid();
    std::string text(kMagic);
    text += "\npid\t" + std::to_string(pid) + "\n";
    for (const LocalInstrument& i : instruments) {
        if (!clean_field(i.address) || !clean_field(i.model) || !parse_lan_address(i.address)) {
            if (error) *error = "cannot announce '" + i.address + "': not a LAN address or not one line of text";
            return nullptr;
        }
        text += "instrument\t" + i.address + "\t" + i.model + "\n";
    }
    if (text.size() > kMaxAnnouncementBytes) {
        if (error) *error = "the announcement is larger than a reader accepts";
        return nullptr;
    }

    const std::string path = is_default(directory) ? local_instruments_directory() : directory;
    if (is_default(directory)) {
        const std::string parent = parent_of(path);
        if (!make_private_directory(parent, error)) return nullptr;
    }
    if (!make_private_directory(path, error)) return nullptr;
    std::string checked;
    if (!checked_directory(directory, &checked, error)) return nullptr;
    remove_stale_files(path);

    // The name depends on the process alone, so publishing again into the same directory replaces
    // the earlier file.
    const std::string final_path = path + "/" + std::to_string(pid) + std::string(kSuffix);
    // The temporary file sits in the same directory, so rename stays within one file system and
    // readers see the old file or the complete new one.
    const std::string temp_path = path + "/." + std::to_string(pid) + ".tmp";
    ::unlink(temp_path.c_str());  // a leftover of an earlier process with this number
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = errno_text("cannot create " + temp_path, errno);
        return nullptr;
    }
    bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask made of it
    std::size_t done = 0;
    while (ok && done < text.size()) {
        // write may take just part of the text, so the loop goes on from the count already
        // written.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // Saved before close, which may change errno.
    const int write_errno = errno;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        if (error) *error = errno_text("cannot write " + final_path, ok ? errno : write_errno);
        ::unlink(temp_path.c_str());
        return nullptr;
    }
    return std::unique_ptr<LocalAnnouncement>(new LocalAnnouncement(final_path));
}

LocalAnnouncement::~LocalAnnouncement() { withdraw(); }

void LocalAnnouncement::withdraw() noexcept {
    if (path_.empty()) return;
    ::unlink(path_.c_str());
    // With the path cleared, a second call or the destructor after an explicit withdraw does
    // nothing.
    path_.clear();
}

// A failure gives an empty or partial list and, if error is given, its text. A file that fails its
// checks is skipped without a message.
std::vector<LocalInstrument> read_local_instruments(std::string* error, const std::string& directory) {
    std::vector<LocalInstrument> out;
    try {
        std::string path;
        if (!checked_directory(directory, &path, error)) return out;
        const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) {
            if (error) *error = errno_text(path, errno);
            return out;
        }
        // On success the stream owns the descriptor and closedir closes it; on failure it still
        // has to be closed here.
        DIR* dir = ::fdopendir(dir_fd);
        if (!dir) {
            if (error) *error = errno_text(path, errno);
            ::close(dir_fd);
            return out;
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> holder(dir, ::closedir);
        std::vector<std::pair<int, std::string>> files;
        std::size_t seen = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (++seen > 4 * kMaxAnnouncementFiles) break;  // a directory stuffed with other names
            const std::optional<int> pid = pid_of_name(e->d_name);
            if (!pid) continue;
            files.emplace_back(*pid, e->d_name);
            if (files.size() == kMaxAnnouncementFiles) break;
        }
        // readdir has no fixed order. Sorting on the number first puts process 9 before 10, which
        // sorting by name would reverse.
        std::sort(files.begin(), files.end());
        for (const auto& [pid, name] : files) {
            // Publish cleans up stale files but reading does not, so files of ended processes can
            // still be here.
            if (!process_runs(pid)) continue;
            const std::optional<std::string> text = read_file_bounded(::dirfd(dir), name.c_str());
            if (!text) continue;
            std::optional<std::vector<LocalInstrument>> entries = parse_announcement(*text, pid);
            if (!entries) continue;
            for (LocalInstrument& i : *entries) {
                if (out.size() == kMaxAnnouncedInstruments) break;
                out.push_back(std::move(i));
            }
        }
    } catch (...) {
        if (error) *error = "the announcements could not be read";
    }
    return out;
}

}  // namespace zeta::sim
