#include "platform/office/package/zip_io.h"

#include <zip.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace zeta::office::package::detail {

void fail(PackageError e, std::string detail) { throw Failure(e, std::move(detail)); }

namespace {
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

namespace {

std::string archive_error(zip* za) { return zip_error_strerror(zip_get_error(za)); }

bool starts_with(const std::vector<std::uint8_t>& b, std::initializer_list<std::uint8_t> sig) {
    if (b.size() < sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), b.begin());
}

}  // namespace

FileKind sniff_file_kind(const std::vector<std::uint8_t>& bytes) noexcept {
    if (starts_with(bytes, {'P', 'K', 3, 4}) || starts_with(bytes, {'P', 'K', 5, 6}))
        return FileKind::zip;
    if (starts_with(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) {
        // An encrypted office package is a compound file whose directory names the
        // stream "EncryptedPackage" (UTF-16LE).
        static const std::u16string_view kName = u"EncryptedPackage";
        std::vector<std::uint8_t> needle;
        for (char16_t c : kName) {
            needle.push_back(static_cast<std::uint8_t>(c & 0xFF));
            needle.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        if (std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end())
            return FileKind::encrypted_compound_file;
        return FileKind::compound_file;
    }
    return FileKind::other;
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) fail(PackageError::file_not_found, path);
        fail(PackageError::read_failed, path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) fail(PackageError::read_failed, path + ": not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(PackageError::read_failed, path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail(PackageError::read_failed, path + ": " + std::strerror(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

// ---- reader ----------------------------------------------------------------------

ZipReader::ZipReader(std::vector<std::uint8_t> bytes, const std::string& what) : bytes_(std::move(bytes)) {
    size_ = bytes_.size();
    open_bytes(what);
}

std::unique_ptr<ZipReader> ZipReader::open_file(const std::string& path) {
    std::unique_ptr<ZipReader> z(new ZipReader);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) fail(PackageError::file_not_found, path);
        fail(PackageError::read_failed, path + ": " + std::strerror(errno));
    }
    z->fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(PackageError::read_failed, path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail(PackageError::read_failed, path + ": not a regular file");
    z->size_ = static_cast<std::uint64_t>(st.st_size);
    z->mtime_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(z->size_, 8));
    if (!z->read_at(0, head.size(), head.data())) fail(PackageError::read_failed, path + ": " + std::strerror(errno));
    if (sniff_file_kind(head) == FileKind::zip) {
        z->read_raw_directory();
        if (!z->raw_.empty()) {
            for (std::size_t i = 0; i < z->raw_.size(); ++i)
                if (get16(&z->cd_[z->raw_[i].record] + 8) & 0x0001) fail(PackageError::encrypted, path + ": entry " + z->names_[i]);
            return z;
        }
    }
    // Anything else is read whole and judged in memory (libzip for zip64 archives).
    auto bytes = read_whole_file(path);
    ::close(z->fd_);
    z->fd_ = -1;
    z->bytes_ = std::move(bytes);
    z->size_ = z->bytes_.size();
    z->names_.clear();
    z->index_.clear();
    z->raw_.clear();
    z->cd_.clear();
    z->open_bytes(path);
    return z;
}

bool ZipReader::read_at(std::uint64_t offset, std::size_t size, std::uint8_t* out) const {
    if (offset > size_ || size > size_ - offset) return false;
    if (fd_ < 0) {
        std::memcpy(out, bytes_.data() + offset, size);
        return true;
    }
    while (size > 0) {
        ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void ZipReader::check_unchanged() const {
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size_ ||
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != mtime_ns_)
        fail(PackageError::read_failed, "the file was changed by another program since it was opened");
}

void ZipReader::open_bytes(const std::string& what) {
    FileKind kind = sniff_file_kind(bytes_);
    if (kind == FileKind::encrypted_compound_file) fail(PackageError::encrypted, what);
    if (kind == FileKind::compound_file) fail(PackageError::legacy_binary, what);
    if (kind != FileKind::zip) fail(PackageError::not_a_zip, what);

    // Our own reading of the central directory serves every archive without zip64
    // records; libzip reads the others (and says what is wrong with a damaged one).
    read_raw_directory();
    if (!raw_.empty()) {
        for (std::size_t i = 0; i < raw_.size(); ++i) {
            const std::uint8_t* r = &cd_[raw_[i].record];
            if (get16(r + 8) & 0x0001) fail(PackageError::encrypted, what + ": entry " + names_[i]);
        }
        return;
    }
    names_.clear();
    index_.clear();
    cd_.clear();
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
    if (!src) fail(PackageError::read_failed, what + ": " + zip_error_strerror(&err));
    za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za_) {
        int code = zip_error_code_zip(&err);
        std::string text = zip_error_strerror(&err);
        zip_source_free(src);
        zip_error_fini(&err);
        // The signature said zip, so a missing end of the central directory means the
        // file was cut short.
        if (code == ZIP_ER_NOZIP) fail(PackageError::truncated, what);
        if (code == ZIP_ER_MEMORY) fail(PackageError::read_failed, what + ": " + text);
        fail(PackageError::corrupt_zip, what + ": " + text);
    }
    zip_error_fini(&err);

    zip_int64_t n = zip_get_num_entries(za_, 0);
    names_.reserve(static_cast<std::size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            fail(PackageError::corrupt_zip, what + ": " + archive_error(za_));
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            fail(PackageError::encrypted, what + ": entry " + st.name);
        names_.emplace_back(st.name);
        index_.emplace(st.name, i);
    }
}

void ZipReader::close_in_background() noexcept {
    if (fd_ < 0) return;
    int fd = fd_;
    fd_ = -1;
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (...) {
        ::close(fd);
    }
}

ZipReader::~ZipReader() {
    if (za_) zip_discard(za_);
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::int64_t> ZipReader::index_of(const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::string ZipReader::read(const std::string& name, std::uint64_t limit) const {
    auto idx = index_of(name);
    if (!idx) fail(PackageError::missing_part, name);
    if (!za_) return read_raw(*idx, name, limit);
    zip_stat_t st;
    if (zip_stat_index(za_, static_cast<zip_uint64_t>(*idx), 0, &st) != 0)
        fail(PackageError::corrupt_zip, name + ": " + archive_error(za_));
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limit)
        fail(PackageError::part_too_large,
             name + " (" + std::to_string(st.size) + " bytes, at most " + std::to_string(limit) + ")");
    zip_file_t* f = zip_fopen_index(za_, static_cast<zip_uint64_t>(*idx), 0);
    if (!f) fail(PackageError::corrupt_zip, name + ": " + archive_error(za_));
    std::string out;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, limit)));
    std::size_t got = 0;
    // The directory's size may lie: read at most limit + 1 bytes whatever it says.
    for (;;) {
        if (got == out.size()) {
            if (out.size() > limit) break;
            out.resize(std::min<std::uint64_t>(limit + 1, out.size() * 2 + 4096));
        }
        zip_int64_t r = zip_fread(f, out.data() + got, out.size() - got);
        if (r < 0) {
            std::string text = zip_error_strerror(zip_file_get_error(f));
            zip_fclose(f);
            fail(PackageError::corrupt_zip, name + ": " + text);
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    zip_fclose(f);
    if (got > limit) fail(PackageError::part_too_large, name + " (more than " + std::to_string(limit) + " bytes)");
    out.resize(got);
    return out;
}

// ---- writer ----------------------------------------------------------------------

namespace {

void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

}  // namespace

void ZipReader::read_raw_directory() {
    // The end of central directory record: the last one, with no zip64 locator before it.
    const std::uint64_t n = size_;
    if (n < 22) return;
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(n, 22 + 65535 + 20));
    std::vector<std::uint8_t> tail(tail_size);
    if (!read_at(n - tail_size, tail_size, tail.data())) return;
    std::size_t eocd = std::string::npos;
    for (std::size_t i = tail_size - 22 + 1; i-- > 0;)
        if (get32(&tail[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) return;
    if (eocd >= 20 && get32(&tail[eocd - 20]) == 0x07064b50) return;  // zip64: leave it to libzip
    const std::uint8_t* e = &tail[eocd];
    const std::uint64_t eocd_offset = n - tail_size + eocd;
    std::size_t count = get16(e + 10), cd_size = get32(e + 12), cd_offset = get32(e + 16);
    if (count == 0 || cd_offset + static_cast<std::uint64_t>(cd_size) > eocd_offset) return;
    std::vector<std::uint8_t> cd(cd_size);
    if (!read_at(cd_offset, cd_size, cd.data())) return;
    std::vector<RawEntry> raw;
    std::vector<std::string> names;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > cd_size || get32(&cd[at]) != 0x02014b50) return;
        const std::uint8_t* r = &cd[at];
        std::size_t len = 46 + get16(r + 28) + get16(r + 30) + get16(r + 32);
        std::size_t local = get32(r + 42);
        if (get32(r + 20) == 0xFFFFFFFF || get32(r + 24) == 0xFFFFFFFF || local == 0xFFFFFFFF) return;
        if (at + len > cd_size || local + 30 > cd_offset) return;
        names.emplace_back(reinterpret_cast<const char*>(r + 46), get16(r + 28));
        raw.push_back({local, 0, at, len});
        at += len;
    }
    // An entry ends where the next one in the file begins (its data descriptor included).
    std::vector<std::size_t> order(raw.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return raw[a].begin < raw[b].begin; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        RawEntry& r = raw[order[k]];
        r.end = k + 1 < order.size() ? raw[order[k + 1]].begin : cd_offset;
        std::uint8_t lh[30];
        if (!read_at(r.begin, sizeof lh, lh) || get32(lh) != 0x04034b50) return;
        std::size_t data_end = r.begin + 30 + get16(lh + 26) + get16(lh + 28) + get32(&cd[r.record] + 20);
        if (r.end < data_end || r.end - data_end > 24) return;  // room for a data descriptor only
    }
    std::unordered_map<std::string, std::int64_t> index;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!index.emplace(names[i], static_cast<std::int64_t>(i)).second) return;  // a name twice: libzip decides
    raw_ = std::move(raw);
    names_ = std::move(names);
    index_ = std::move(index);
    cd_ = std::move(cd);
}

std::string ZipReader::read_raw(std::int64_t index, const std::string& name, std::uint64_t limit) const {
    const RawEntry& e = raw_.at(static_cast<std::size_t>(index));
    const std::uint8_t* r = &cd_[e.record];
    const std::uint16_t method = get16(r + 10);
    const std::uint32_t crc = get32(r + 16), packed = get32(r + 20), size = get32(r + 24);
    if (size > limit)
        fail(PackageError::part_too_large,
             name + " (" + std::to_string(size) + " bytes, at most " + std::to_string(limit) + ")");
    std::uint8_t lh[30];
    if (!read_at(e.begin, sizeof lh, lh)) fail(PackageError::read_failed, name + ": " + std::strerror(errno));
    std::size_t data = e.begin + 30 + get16(lh + 26) + get16(lh + 28);
    if (data + packed > e.end) fail(PackageError::corrupt_zip, name + ": data beyond the entry");
    // A deflate stream is never much larger than what it holds.
    if (packed > size + size / 100 + 1024) fail(PackageError::corrupt_zip, name + ": compressed size out of proportion");
    std::vector<std::uint8_t> from_file;
    const std::uint8_t* in = fd_ < 0 ? bytes_.data() + data : nullptr;
    if (!in) {
        from_file.resize(packed);
        if (!read_at(data, packed, from_file.data())) fail(PackageError::read_failed, name + ": " + std::strerror(errno));
        in = from_file.data();
    }
    std::string out;
    if (method == 0) {
        out.assign(reinterpret_cast<const char*>(in), packed);
    } else if (method == 8) {
        // Inflate at most limit + 1 bytes whatever the directory says.
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) fail(PackageError::read_failed, name + ": inflate");
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = packed;
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, limit)) + 1);
        std::size_t got = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            if (got == out.size()) {
                if (out.size() > limit) break;
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, out.size() * 2 + 4096)));
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data() + got);
            z.avail_out = static_cast<uInt>(out.size() - got);
            rc = inflate(&z, Z_NO_FLUSH);
            got = out.size() - z.avail_out;
        }
        inflateEnd(&z);
        if (got > limit) fail(PackageError::part_too_large, name + " (more than " + std::to_string(limit) + " bytes)");
        if (rc != Z_STREAM_END) fail(PackageError::corrupt_zip, name + ": damaged compressed data");
        out.resize(got);
    } else {
        fail(PackageError::corrupt_zip, name + ": compression method " + std::to_string(method) + " is not supported");
    }
    if (out.size() != size) fail(PackageError::corrupt_zip, name + ": size differs from the directory");
    if (static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))) != crc)
        fail(PackageError::corrupt_zip, name + ": CRC error");
    return out;
}

ZipWriter::ZipWriter() = default;
ZipWriter::~ZipWriter() = default;

void ZipWriter::copy_raw(const ZipReader& from, std::int64_t index, const std::string& name) {
    items_.push_back({&from, index, name, {}, {}, 0});
}

void ZipWriter::add(const std::string& name, std::string data) {
    if (data.size() > 0xFFFFFFF0u) fail(PackageError::write_failed, name + ": too large for a package");
    // Raw deflate of the new part.
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail(PackageError::write_failed, name + ": deflate");
    std::string packed(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    int rc = deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) fail(PackageError::write_failed, name + ": deflate");
    std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    items_.push_back({nullptr, 0, name, std::move(data), std::move(packed), crc});
}

std::vector<std::uint8_t> ZipWriter::finish() {
    std::vector<std::uint8_t> out;
    ByteSink sink;
    sink.write = [&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); };
    sink.copy = [&](int fd, std::uint64_t offset, std::uint64_t size) {
        std::size_t at = out.size();
        out.resize(at + size);
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, out.data() + at + got, size - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(PackageError::read_failed, std::string("reading the old file: ") + std::strerror(errno));
            got += static_cast<std::size_t>(n);
        }
    };
    sink.write_at = [&](std::uint64_t at, const std::uint8_t* d, std::size_t n) {
        std::memcpy(out.data() + at, d, n);
    };
    sink.restart = [&] { out.clear(); };
    finish_into(sink);
    return out;
}

bool ZipWriter::finish_into(const ByteSink& sink, const WrittenAhead* ahead) {
    bool raw = true, mixed = false;
    for (const Item& i : items_)
        if (i.from && !i.from->has_raw()) raw = false;
    for (const Item& i : items_)
        if (i.from && !raw && i.from->has_raw()) mixed = true;
    if (mixed) fail(PackageError::write_failed, "entries of archives read in two different ways");
    if (raw) {
        if (!finish_raw(sink, ahead)) return false;
    } else if (ahead && !ahead->indices.empty())
        fail(PackageError::write_failed, "entries written ahead of an archive read by libzip");
    else
        finish_with_libzip(sink);
    items_.clear();
    return true;
}

namespace {

/// Copies entries of one archive to a sink as they are, entries that lie one after the
/// other in their archive in one piece (copied inside the kernel when the archive is a
/// file), and makes their central directory records.
class RawCopier {
public:
    RawCopier(const ByteSink& sink, std::uint64_t& offset, std::string& directory)
        : sink_(sink), offset_(offset), directory_(directory) {}
    ~RawCopier() = default;
    void copy(const ZipReader& from, std::int64_t index) {
        const ZipReader::RawEntry& e = from.raw_entry(index);
        std::size_t size = e.end - e.begin;
        std::string record = from.raw_record(index);
        if (offset_ > 0xFFFFFFF0u) fail(PackageError::write_failed, "the package would exceed 4 GB");
        std::string patched;
        put32(patched, static_cast<std::uint32_t>(offset_));
        record.replace(42, 4, patched);
        directory_ += record;
        if (run_ == &from && run_begin_ + run_size_ == e.begin) {
            run_size_ += size;
        } else {
            flush();
            run_ = &from;
            run_begin_ = e.begin;
            run_size_ = size;
        }
        offset_ += size;
    }
    void flush() {
        if (run_ && run_size_) {
            if (run_->fd() >= 0)
                sink_.copy(run_->fd(), run_begin_, run_size_);
            else
                sink_.write(run_->data() + run_begin_, static_cast<std::size_t>(run_size_));
        }
        run_ = nullptr;
        run_size_ = 0;
    }

private:
    const ByteSink& sink_;
    std::uint64_t& offset_;
    std::string& directory_;
    const ZipReader* run_ = nullptr;
    std::uint64_t run_begin_ = 0, run_size_ = 0;
};

}  // namespace

void ZipWriter::write_ahead(const ZipReader& from, const std::vector<std::int64_t>& indices, const ByteSink& sink,
                            WrittenAhead& ahead, const std::string& first, std::uint64_t reserved) {
    if (!from.has_raw()) fail(PackageError::write_failed, "entries written ahead of an archive read by libzip");
    ahead.from = &from;
    ahead.indices = indices;
    ahead.directory.clear();
    ahead.first = first;
    ahead.reserved = first.empty() ? 0 : reserved;
    ahead.size = ahead.reserved;
    if (ahead.reserved) {
        std::vector<std::uint8_t> zeros(static_cast<std::size_t>(ahead.reserved), 0);
        sink.write(zeros.data(), zeros.size());
    }
    RawCopier copier(sink, ahead.size, ahead.directory);
    for (std::int64_t i : indices) copier.copy(from, i);
    copier.flush();
}

bool ZipWriter::finish_raw(const ByteSink& sink, const WrittenAhead* ahead) {
    // The entry for the room kept at the start fills it exactly, the rest of it in
    // an extra field of padding its readers skip.
    const Item* first = nullptr;
    std::uint64_t padding = 0;
    if (ahead && ahead->reserved) {
        for (const Item& item : items_)
            if (!item.from && item.name == ahead->first) first = &item;
        const std::uint64_t need = first ? 30 + first->name.size() + first->packed.size() : ahead->reserved + 1;
        padding = need <= ahead->reserved ? ahead->reserved - need : 0;
        if (need > ahead->reserved || (padding != 0 && padding < 4) || padding > 0xFFFF) return false;
    }
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    const std::uint32_t dos_time = static_cast<std::uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    const std::uint32_t dos_date =
        static_cast<std::uint32_t>(((std::max(tm.tm_year, 80) - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);

    std::uint64_t offset = ahead ? ahead->size : 0;
    std::string directory = ahead ? ahead->directory : std::string();
    std::size_t count = ahead ? ahead->indices.size() : 0;
    std::vector<bool> written_ahead;
    std::size_t ahead_left = 0;
    if (ahead)
        for (std::int64_t i : ahead->indices) {
            if (written_ahead.size() <= static_cast<std::size_t>(i)) written_ahead.resize(static_cast<std::size_t>(i) + 1);
            written_ahead[static_cast<std::size_t>(i)] = true;
            ++ahead_left;
        }
    auto local_header = [&](const Item& item, std::uint32_t extra) {
        std::string header;
        put32(header, 0x04034b50);
        put16(header, 20);
        put16(header, 0x0800);  // names in UTF-8
        put16(header, 8);
        put16(header, dos_time);
        put16(header, dos_date);
        put32(header, item.crc);
        put32(header, static_cast<std::uint32_t>(item.packed.size()));
        put32(header, static_cast<std::uint32_t>(item.data.size()));
        put16(header, static_cast<std::uint32_t>(item.name.size()));
        put16(header, extra);
        header += item.name;
        if (extra) {
            put16(header, 0xD935);  // padding
            put16(header, extra - 4);
            header.append(extra - 4, '\0');
        }
        return header;
    };
    auto central_record = [&](const Item& item, std::uint64_t at) {
        std::string record;
        put32(record, 0x02014b50);
        put16(record, 20);
        put16(record, 20);
        put16(record, 0x0800);
        put16(record, 8);
        put16(record, dos_time);
        put16(record, dos_date);
        put32(record, item.crc);
        put32(record, static_cast<std::uint32_t>(item.packed.size()));
        put32(record, static_cast<std::uint32_t>(item.data.size()));
        put16(record, static_cast<std::uint32_t>(item.name.size()));
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        put16(record, 0);
        put32(record, 0);
        put32(record, static_cast<std::uint32_t>(at));
        record += item.name;
        return record;
    };
    if (first) {
        std::string head = local_header(*first, static_cast<std::uint32_t>(padding)) + first->packed;
        sink.write_at(0, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        directory.insert(0, central_record(*first, 0));
        ++count;
    }
    auto write_new = [&](const Item& item) {
        ++count;
        if (item.data.size() > 0xFFFFFFF0u || offset > 0xFFFFFFF0u)
            fail(PackageError::write_failed, item.name + ": too large for a package");
        std::string header = local_header(item, 0);
        directory += central_record(item, offset);
        sink.write(reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
        sink.write(reinterpret_cast<const std::uint8_t*>(item.packed.data()), item.packed.size());
        offset += header.size() + item.packed.size();
    };
    // The copied entries first, then the new ones; a package's content types, where
    // nothing went ahead, before them all (readers that sniff a file's kind look there).
    const Item* lead = nullptr;
    if (!ahead || ahead->indices.empty())
        for (const Item& item : items_)
            if (!item.from && item.name == "[Content_Types].xml") lead = &item;
    if (lead) write_new(*lead);
    RawCopier copier(sink, offset, directory);
    for (const Item& item : items_) {
        if (!item.from) continue;
        if (ahead && item.from == ahead->from && static_cast<std::size_t>(item.index) < written_ahead.size() &&
            written_ahead[static_cast<std::size_t>(item.index)]) {
            written_ahead[static_cast<std::size_t>(item.index)] = false;
            --ahead_left;
            continue;
        }
        copier.copy(*item.from, item.index);
        ++count;
    }
    copier.flush();
    if (ahead_left != 0) fail(PackageError::write_failed, "an entry written ahead did not stay as it was");
    for (const Item& item : items_)
        if (!item.from && &item != first && &item != lead) write_new(item);
    if (count > 0xFFFF || offset > 0xFFFFFFF0u) fail(PackageError::write_failed, "too many or too large parts");
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(count));
    put16(end, static_cast<std::uint32_t>(count));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    put32(end, static_cast<std::uint32_t>(offset));
    put16(end, 0);
    directory += end;
    sink.write(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size());
    return true;
}

void ZipWriter::finish_with_libzip(const ByteSink& sink) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer) fail(PackageError::write_failed, std::string("zip buffer: ") + zip_error_strerror(&err));
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
    if (!za) {
        std::string text = zip_error_strerror(&err);
        zip_source_free(buffer);
        zip_error_fini(&err);
        fail(PackageError::write_failed, "zip archive: " + text);
    }
    zip_error_fini(&err);
    zip_source_keep(buffer);  // ours after zip_close, to read the bytes back
    struct Guard {
        zip_t* za;
        zip_source_t* buffer;
        ~Guard() {
            if (za) zip_discard(za);
            zip_source_free(buffer);
        }
    } guard{za, buffer};
    for (const Item& item : items_) {
        zip_source_t* s = item.from ? zip_source_zip(za, item.from->raw(), static_cast<zip_uint64_t>(item.index),
                                                     ZIP_FL_COMPRESSED, 0, -1)
                                    : zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        if (!s) fail(PackageError::write_failed, item.name + ": " + archive_error(za));
        zip_int64_t i = zip_file_add(za, item.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (i < 0) {
            zip_source_free(s);
            fail(PackageError::write_failed, item.name + ": " + archive_error(za));
        }
        if (!item.from) zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(za) != 0) fail(PackageError::write_failed, "zip archive: " + archive_error(za));
    guard.za = nullptr;
    if (zip_source_open(buffer) != 0) fail(PackageError::write_failed, "zip archive: cannot read the built archive");
    std::vector<std::uint8_t> chunk(1u << 20);
    for (;;) {
        zip_int64_t r = zip_source_read(buffer, chunk.data(), chunk.size());
        if (r < 0) {
            zip_source_close(buffer);
            fail(PackageError::write_failed, "zip archive: cannot read the built archive");
        }
        if (r == 0) break;
        sink.write(chunk.data(), static_cast<std::size_t>(r));
    }
    zip_source_close(buffer);
}

// ---- atomic save -----------------------------------------------------------------

namespace {

SaveFileOps g_ops;

bool real_write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string dir_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SaveFileOps set_save_file_ops_for_testing(SaveFileOps ops) {
    SaveFileOps old = std::move(g_ops);
    g_ops = std::move(ops);
    return old;
}

void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file_atomically(path, [&](const ByteSink& sink) { sink.write(bytes.data(), bytes.size()); });
}

void write_file_atomically(const std::string& given_path, const std::function<void(const ByteSink&)>& produce) {
    if (given_path.empty()) fail(PackageError::write_failed, "no file name");
    // A symbolic link stays a link: the file it names is the one replaced.
    std::string path = given_path;
    struct stat link {};
    if (::lstat(given_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(given_path.c_str(), nullptr);
        if (!real) fail(PackageError::write_failed, given_path + ": the link leads nowhere: " + std::strerror(errno));
        path = real;
        std::free(real);
    }
    const std::string dir = dir_of(path);
    std::string tmp = dir + "/." + base_of(path) + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) fail(PackageError::write_failed, path + ": cannot create a temporary file in " + dir + ": " + std::strerror(errno));

    auto give_up = [&](const std::string& step, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        fail(PackageError::write_failed, path + ": " + step + ": " + std::strerror(err));
    };

    // The new file gets the old one's permissions, or the usual ones under the umask.
    struct stat old {};
    mode_t mode;
    if (::stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) give_up("setting permissions", errno);

    bool wrote = true;
    int write_errno = 0;
    std::uint64_t at = 0;   // bytes written so far
    try {
        ByteSink sink;
        sink.write = [&](const std::uint8_t* data, std::size_t size) {
            if (!wrote) return;
            errno = 0;
            wrote = g_ops.write_all ? g_ops.write_all(fd, data, size) : real_write_all(fd, data, size);
            if (!wrote) write_errno = errno ? errno : EIO;
            at += size;
        };
        sink.copy = [&](int from, std::uint64_t offset, std::uint64_t size) {
            // Inside the kernel where it can; through a buffer where it cannot (another
            // file system) or where a test watches the writes.
            while (wrote && size > 0 && !g_ops.write_all) {
                loff_t in = static_cast<loff_t>(offset);
                ssize_t n = ::copy_file_range(from, &in, fd, nullptr, size, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // The disk starts on a long range now, while the rest is being made;
                // the flush before the rename waits for it.
                if (n >= (1 << 20)) ::sync_file_range(fd, static_cast<off_t>(at), n, SYNC_FILE_RANGE_WRITE);
                at += static_cast<std::uint64_t>(n);
                offset += static_cast<std::uint64_t>(n);
                size -= static_cast<std::uint64_t>(n);
            }
            std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
            while (wrote && size > 0) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
                ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    wrote = false;
                    write_errno = n < 0 ? errno : EIO;
                    return;
                }
                sink.write(buf.data(), static_cast<std::size_t>(n));
                offset += static_cast<std::uint64_t>(n);
                size -= static_cast<std::uint64_t>(n);
            }
        };
        sink.write_at = [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
            while (wrote && size > 0) {
                ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    wrote = false;
                    write_errno = n < 0 ? errno : EIO;
                    return;
                }
                data += n;
                offset += static_cast<std::uint64_t>(n);
                size -= static_cast<std::size_t>(n);
            }
        };
        sink.restart = [&] {
            if (!wrote) return;
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
                wrote = false;
                write_errno = errno ? errno : EIO;
            }
            at = 0;
        };
        produce(sink);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (!wrote) give_up("writing", write_errno);
    int rc = g_ops.fsync ? g_ops.fsync(fd) : ::fsync(fd);
    if (rc != 0) give_up("flushing to disk", errno ? errno : EIO);
    if (::close(fd) != 0) {
        fd = -1;
        give_up("closing", errno);
    }
    fd = -1;
    rc = g_ops.rename ? g_ops.rename(tmp.c_str(), path.c_str()) : ::rename(tmp.c_str(), path.c_str());
    if (rc != 0) give_up("replacing the old file", errno ? errno : EIO);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace zeta::office::package::detail
