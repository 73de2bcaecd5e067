// The analyzer's mass memory: the internal drive "C:" and the RAM drive "R:",
// each a flat directory of files with a fixed capacity. Names are case-insensitive
// (kept in upper case). Internal to the simulator; failures raise ScpiError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zeta::sim::detail {

class MemoryDrives {
public:
    struct Path {
        char drive = 'C';
        std::string name;  ///< upper case, without the drive
        std::string text() const { return std::string(1, drive) + ":" + name; }
    };

    MemoryDrives();

    /// "C:NAME.EXT", "c:\name.ext" or a bare name on default_drive. A drive that
    /// does not exist raises -252 "Missing media", a bad name -257 "File name error".
    Path parse(std::string_view text, char default_drive) const;
    /// Only a drive: "C:", "r:", "C:\". Raises -252 for anything else.
    char parse_drive(std::string_view text) const;
    bool has_drive(char drive) const;

    /// The file's bytes, or null.
    const std::vector<std::uint8_t>* find(const Path& path) const;
    /// Creates or replaces a file; -254 "Media full" when it does not fit.
    void write(const Path& path, std::vector<std::uint8_t> bytes);
    /// -256 "File name not found" when missing.
    void remove(const Path& path);
    void copy(const Path& from, const Path& to);
    void clear(char drive);

    /// The catalog answer: used bytes, free bytes, then "NAME,TYPE,SIZE" per file.
    std::string catalog(char drive) const;

private:
    struct Drive {
        std::size_t capacity = 0;
        std::map<std::string, std::vector<std::uint8_t>> files;
        std::size_t used() const;
    };
    Drive& drive(char letter);
    const Drive& drive(char letter) const;

    Drive c_;
    Drive r_;
};

}  // namespace zeta::sim::detail
