// Zip archives of the package layer (internal): a reader that checks what it opens
// and bounds what it inflates, a writer that copies untouched entries still
// compressed, and the atomic file replacement every save goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/office/package/package_error.h"

struct zip;
struct zip_source;

namespace zeta::office::package::detail {

/// Thrown inside the layer, turned into a PackageStatus at its public boundary.
class Failure : public std::runtime_error {
public:
    Failure(PackageError e, std::string detail)
        : std::runtime_error(std::move(detail)), error(e) {}
    PackageError error;
};

[[noreturn]] void fail(PackageError e, std::string detail);

/// Largest XML part the layer inflates, and the largest picture it reads back.
inline constexpr std::uint64_t kMaxXmlPartBytes = 64ull << 20;

/// What the first bytes of a file say it is.
enum class FileKind { zip, compound_file, encrypted_compound_file, other };
FileKind sniff_file_kind(const std::vector<std::uint8_t>& bytes) noexcept;

/// Reads a whole file (file_not_found, read_failed).
std::vector<std::uint8_t> read_whole_file(const std::string& path);

class ZipReader {
public:
    /// Opens an archive held in memory: truncated, corrupt_zip, not_a_zip, encrypted.
    explicit ZipReader(std::vector<std::uint8_t> bytes, const std::string& what);
    /// Opens an archive file, reading only its directory and, later, the parts asked
    /// for (file_not_found, read_failed, and the above). The file stays open.
    static std::unique_ptr<ZipReader> open_file(const std::string& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    /// Entry names in archive order.
    const std::vector<std::string>& names() const noexcept { return names_; }
    bool has(const std::string& name) const { return index_.count(name) != 0; }
    std::optional<std::int64_t> index_of(const std::string& name) const;
    /// The inflated entry; missing_part, part_too_large beyond limit, corrupt_zip.
    std::string read(const std::string& name, std::uint64_t limit = kMaxXmlPartBytes) const;
    zip* raw() const noexcept { return za_; }
    /// Fails with read_failed when the opened file was changed in place since.
    void check_unchanged() const;

    /// Where an entry lies in the archive's bytes: its local header and data
    /// [begin, end), and its central directory record. Known for archives without
    /// zip64 records, whose directory we read ourselves as well.
    struct RawEntry {
        std::size_t begin = 0, end = 0;
        std::size_t record = 0, record_size = 0;
    };
    bool has_raw() const noexcept { return za_ == nullptr; }
    const RawEntry& raw_entry(std::int64_t index) const { return raw_.at(static_cast<std::size_t>(index)); }
    /// The archive in memory (nullptr for a file, see fd()).
    const std::uint8_t* data() const noexcept { return fd_ >= 0 ? nullptr : bytes_.data(); }
    int fd() const noexcept { return fd_; }
    /// Gives up the open file, closed on another thread: once a save has replaced it,
    /// closing it frees its blocks, which the saving thread need not wait for.
    void close_in_background() noexcept;
    /// An entry's central directory record.
    std::string raw_record(std::int64_t index) const {
        const RawEntry& e = raw_entry(index);
        return std::string(reinterpret_cast<const char*>(cd_.data() + e.record), e.record_size);
    }

private:
    ZipReader() = default;
    void open_bytes(const std::string& what);
    bool read_at(std::uint64_t offset, std::size_t size, std::uint8_t* out) const;
    void read_raw_directory();
    std::string read_raw(std::int64_t index, const std::string& name, std::uint64_t limit) const;
    std::vector<std::uint8_t> bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::int64_t mtime_ns_ = 0;
    std::vector<std::uint8_t> cd_;   // the central directory
    std::vector<RawEntry> raw_;
    zip* za_ = nullptr;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::int64_t> index_;
};

/// Where a built archive goes: bytes to write, or a range of an open file to copy.
struct ByteSink {
    std::function<void(const std::uint8_t*, std::size_t)> write;
    std::function<void(int fd, std::uint64_t offset, std::uint64_t size)> copy;
    /// Writes over bytes written before, at offset.
    std::function<void(std::uint64_t offset, const std::uint8_t*, std::size_t)> write_at;
    /// Drops everything written so far.
    std::function<void()> restart;
};

/// Entries already written at the start of a new archive, ahead of the rest (while the
/// new parts are still being made): where each went, and the bytes written.
struct WrittenAhead {
    const ZipReader* from = nullptr;
    std::vector<std::int64_t> indices;
    std::string directory;   // their central directory records, offsets set
    std::uint64_t size = 0;
    /// Room kept at the very start for the new entry of this name (the package's
    /// content types, which readers that sniff a file's kind expect first).
    std::string first;
    std::uint64_t reserved = 0;
};

/// Builds a new archive: entries copied from readers (their compressed bytes as they
/// are) and new entries (deflated), written out by finish_into. Copied entries go
/// first, in the order given, then the new ones, so the untouched bytes of an
/// archive go out in few long ranges.
class ZipWriter {
public:
    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    /// Copies entry index of from, its compressed data as it is.
    void copy_raw(const ZipReader& from, std::int64_t index, const std::string& name);
    /// Adds an entry, deflated now (the untouched bytes may be going out meanwhile).
    void add(const std::string& name, std::string data);
    /// Closes the archive and gives its bytes; the readers copied from must live until then.
    std::vector<std::uint8_t> finish();
    /// Closes the archive and hands its bytes to sink in pieces. With ahead, the
    /// archive's first bytes went to sink already: those entries must be among the
    /// copied ones (else write_failed), and are not written again. False (nothing
    /// more written) when the entry meant for the room kept at the start does not fit.
    bool finish_into(const ByteSink& sink, const WrittenAhead* ahead = nullptr);
    /// Writes entries of from (an archive read by us, see has_raw) to sink as they
    /// are, as the first entries of an archive finish_into completes later, after
    /// reserved bytes kept for the new entry named first.
    static void write_ahead(const ZipReader& from, const std::vector<std::int64_t>& indices, const ByteSink& sink,
                            WrittenAhead& ahead, const std::string& first = {}, std::uint64_t reserved = 0);

private:
    struct Item {
        const ZipReader* from = nullptr;
        std::int64_t index = 0;
        std::string name;
        std::string data;
        std::string packed;      // data deflated, as it goes into the archive
        std::uint32_t crc = 0;
    };
    void finish_with_libzip(const ByteSink& sink);
    bool finish_raw(const ByteSink& sink, const WrittenAhead* ahead);
    std::vector<Item> items_;
};

/// The file system calls a save makes, replaceable by tests to make a step fail.
struct SaveFileOps {
    std::function<bool(int fd, const std::uint8_t* data, std::size_t size)> write_all;
    std::function<int(int fd)> fsync;
    std::function<int(const char* from, const char* to)> rename;
};
/// Installs ops for the calls that follow (empty functions keep the real calls);
/// returns the previous set.
SaveFileOps set_save_file_ops_for_testing(SaveFileOps ops);

/// Writes bytes to a temporary file beside path, flushes it, renames it over path and
/// flushes the directory. On failure the temporary file is removed, path is left as it
/// was, and write_failed tells which step failed and why.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes);
/// The same with the bytes coming from produce, which hands them to its argument in
/// pieces (and may throw: the temporary file goes, the old file stays): bytes to
/// write, or a range of an open file to copy inside the kernel.

void write_file_atomically(const std::string& path, const std::function<void(const ByteSink&)>& produce);

}  // namespace zeta::office::package::detail
