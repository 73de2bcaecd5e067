/*
 * Keeps files as byte vectors in two in-memory maps, one per drive, keyed by upper-case name. Text
 * from a caller first goes through parse, which checks it and yields a Path; find, write, remove
 * and copy then use that Path as it is, without checking the name again. Free space is not stored
 * but worked out from the file sizes whenever it is needed.
 */
#include "simulator/memory_drive.h"

#include "simulator/scpi_error.h"

namespace zeta::sim::detail {

namespace {

constexpr std::size_t kMaxNameLength = 64;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool name_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '.': case '_': case '-': case '$': case '~': case '!': case '#': case '%':
        case '&': case '@': case '^': case '(': case ')': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// Expects an upper-case name, since the comparisons are exact. Only the part after the last dot
// counts: "A.B.TRC" gives TRAC, and a name without a dot gives BIN.
std::string_view file_type(const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (ext == "STA") return "STAT";
    if (ext == "WMF") return "WMF";
    if (ext == "TRC") return "TRAC";
    return "BIN";
}

}  // namespace

MemoryDrives::MemoryDrives() {
    c_.capacity = std::size_t{4} << 20;
    r_.capacity = std::size_t{2} << 20;
}

std::size_t MemoryDrives::Drive::used() const {
    std::size_t n = 0;
    for (const auto& [name, bytes] : files) n += bytes.size();
    return n;
}

bool MemoryDrives::has_drive(char letter) const {
    letter = upper(letter);
    return letter == 'C' || letter == 'R';
}

// A letter other than R or r selects C: without an error, so unknown drives must be rejected
// beforehand, as parse_drive does.
MemoryDrives::Drive& MemoryDrives::drive(char letter) { return upper(letter) == 'R' ? r_ : c_; }
const MemoryDrives::Drive& MemoryDrives::drive(char letter) const { return upper(letter) == 'R' ? r_ : c_; }

char MemoryDrives::parse_drive(std::string_view text) const {
    if (text.size() < 2 || text[1] != ':' || !has_drive(text[0])) throw ScpiError{-252};
    if (text.size() > 3 || (text.size() == 3 && text[2] != '\\' && text[2] != '/')) throw ScpiError{-252};
    return upper(text[0]);
}

MemoryDrives::Path MemoryDrives::parse(std::string_view text, char default_drive) const {
    Path path;
    path.drive = upper(default_drive);
    if (text.size() >= 2 && text[1] == ':') {
        if (!has_drive(text[0])) throw ScpiError{-252};
        path.drive = upper(text[0]);
        text.remove_prefix(2);
    }
    // Just one leading separator is dropped; a further one fails name_char and raises -257, which
    // keeps the directory flat.
    if (!text.empty() && (text[0] == '\\' || text[0] == '/')) text.remove_prefix(1);
    if (text.empty() || text.size() > kMaxNameLength) throw ScpiError{-257};
    for (char c : text) {
        const char u = upper(c);
        if (!name_char(u)) throw ScpiError{-257};
        path.name += u;
    }
    return path;
}

// The pointer leads into the map itself, so it dangles once the file is removed or its drive
// cleared.
const std::vector<std::uint8_t>* MemoryDrives::find(const Path& path) const {
    const auto& files = drive(path.drive).files;
    const auto it = files.find(path.name);
    return it == files.end() ? nullptr : &it->second;
}

void MemoryDrives::write(const Path& path, std::vector<std::uint8_t> bytes) {
    Drive& d = drive(path.drive);
    std::size_t used = d.used();
    // A file being replaced gives its space back first: with 2000000 bytes used on R:, 1500000 of
    // them in the old file, up to 1597152 new bytes fit.
    if (const auto it = d.files.find(path.name); it != d.files.end()) used -= it->second.size();
    // Usage never exceeds capacity, so the subtraction cannot wrap. Throwing before the map is
    // touched leaves the old file intact.
    if (bytes.size() > d.capacity - used) throw ScpiError{-254};
    d.files[path.name] = std::move(bytes);
}

void MemoryDrives::remove(const Path& path) {
    if (drive(path.drive).files.erase(path.name) == 0) throw ScpiError{-256};
}

void MemoryDrives::copy(const Path& from, const Path& to) {
    const auto* bytes = find(from);
    if (!bytes) throw ScpiError{-256};
    // The bytes are copied into the by-value parameter before the map changes, so copying a file
    // onto itself works.
    write(to, *bytes);
}

void MemoryDrives::clear(char letter) { drive(letter).files.clear(); }

// One 100-byte file A.TRC on R: gives 100,2097052,"A.TRC,TRAC,100"; files follow in name order.
std::string MemoryDrives::catalog(char letter) const {
    const Drive& d = drive(letter);
    const std::size_t used = d.used();
    std::string out = std::to_string(used) + "," + std::to_string(d.capacity - used);
    for (const auto& [name, bytes] : d.files) {
        out += ",\"";
        out += name;
        out += ',';
        out += file_type(name);
        out += ',';
        out += std::to_string(bytes.size());
        out += '"';
    }
    return out;
}

}  // namespace zeta::sim::detail
