// Announcements of the simulated instruments this user's processes serve on the
// loopback interface, so that a finder lists them without a network search.
//
//   // zeta-sim, while it serves:
//   std::string why;
//   auto announced = zeta::sim::LocalAnnouncement::publish(
//       {{"TCPIP0::127.0.0.1,40123::inst0::INSTR", "K2602B"}}, &why);
//   ... serve; the file goes when `announced` is destroyed ...
//
//   // any program of the same user:
//   for (const auto& i : zeta::sim::read_local_instruments()) use(i.address, i.model);
//
// Each announcing process writes one file "<pid>.instruments" into the per-user
// directory $XDG_RUNTIME_DIR/zeta/instruments (when XDG_RUNTIME_DIR is an absolute
// path), else /tmp/zeta-<uid>/instruments; the directories are made with mode 0700,
// the file with mode 0600, written to a temporary name and renamed into place.
//
// The reader trusts nothing it did not check: a directory (or its parent "zeta"
// directory) that is not a real directory owned by this user, or that others may
// read or write, is refused as a whole; a file that is not a regular file owned by
// this user, of another mode than 0600, larger than kMaxAnnouncementBytes, not in
// the format, or of a process that no longer runs, is skipped. At most
// kMaxAnnouncementFiles files and kMaxAnnouncedInstruments entries are read.
//
// File format (UTF-8 text, one record a line, fields separated by one tab):
//   zeta-instruments 1
//   pid <pid>
//   instrument <address> <model>     (tab-separated; the model may be empty)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zeta::sim {

inline constexpr std::size_t kMaxAnnouncementBytes = 64 * 1024;
inline constexpr std::size_t kMaxAnnouncementFiles = 256;
inline constexpr std::size_t kMaxAnnouncedInstruments = 1024;

/// One announced instrument.
struct LocalInstrument {
    std::string address;  ///< a LAN address: "TCPIP0::127.0.0.1,40123::inst0::INSTR"
    std::string model;    ///< "K2602B"; "bus interface" for a gateway; may be empty
    int pid = 0;          ///< the announcing process (filled by the reader)
};

/// The directory announcements live in for this user (not created, not checked).
std::string local_instruments_directory();

/// One process's announcement file; removed when the object is destroyed.
class LocalAnnouncement {
public:
    /// Writes the file for this process into directory (the default one when
    /// empty), creating the directories 0700 where missing. Refuses (nullptr, *error
    /// set) a directory the reader would refuse, addresses or models with a tab, a
    /// line break or other control characters, and more entries or bytes than the
    /// reader reads.
    static std::unique_ptr<LocalAnnouncement> publish(const std::vector<LocalInstrument>& instruments,
                                                      std::string* error = nullptr,
                                                      const std::string& directory = {});
    ~LocalAnnouncement();
    LocalAnnouncement(const LocalAnnouncement&) = delete;
    LocalAnnouncement& operator=(const LocalAnnouncement&) = delete;

    const std::string& path() const noexcept { return path_; }
    /// Removes the file now (idempotent).
    void withdraw() noexcept;

private:
    explicit LocalAnnouncement(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

/// The instruments announced by running processes of this user, in the order of
/// the announcing processes' ids and then of each file. Nothing (and *error, when
/// given, saying why) when the directory is missing or refused; files skipped
/// leave no error. directory: the default one when empty.
std::vector<LocalInstrument> read_local_instruments(std::string* error = nullptr, const std::string& directory = {});

}  // namespace zeta::sim
