#include "platform/office/package/zip_io.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace zeta::office::package::detail {

void fail(PackageError e, std::string detail) { throw Failure(e, std::move(detail)); }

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
    FileKind kind = sniff_file_kind(bytes_);
    if (kind == FileKind::encrypted_compound_file) fail(PackageError::encrypted, what);
    if (kind == FileKind::compound_file) fail(PackageError::legacy_binary, what);
    if (kind != FileKind::zip) fail(PackageError::not_a_zip, what);

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &err);
    if (!src) fail(PackageError::read_failed, what + ": " + zip_error_strerror(&err));
    za_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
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

ZipReader::~ZipReader() {
    if (za_) zip_discard(za_);
}

std::optional<std::int64_t> ZipReader::index_of(const std::string& name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::string ZipReader::read(const std::string& name, std::uint64_t limit) const {
    auto idx = index_of(name);
    if (!idx) fail(PackageError::missing_part, name);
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

ZipWriter::ZipWriter() {
    zip_error_t err;
    zip_error_init(&err);
    buffer_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buffer_) fail(PackageError::write_failed, std::string("zip buffer: ") + zip_error_strerror(&err));
    za_ = zip_open_from_source(buffer_, ZIP_TRUNCATE, &err);
    if (!za_) {
        std::string text = zip_error_strerror(&err);
        zip_source_free(buffer_);
        buffer_ = nullptr;
        zip_error_fini(&err);
        fail(PackageError::write_failed, "zip archive: " + text);
    }
    zip_error_fini(&err);
    zip_source_keep(buffer_);  // ours after zip_close, to read the bytes back
}

ZipWriter::~ZipWriter() {
    if (za_) zip_discard(za_);
    if (buffer_) zip_source_free(buffer_);
}

void ZipWriter::copy_raw(const ZipReader& from, std::int64_t index, const std::string& name) {
    zip_source_t* s = zip_source_zip(za_, from.raw(), static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED, 0, -1);
    if (!s) fail(PackageError::write_failed, name + ": " + archive_error(za_));
    if (zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(s);
        fail(PackageError::write_failed, name + ": " + archive_error(za_));
    }
}

void ZipWriter::add(const std::string& name, std::string data) {
    held_.push_back(std::make_unique<std::string>(std::move(data)));
    const std::string& d = *held_.back();
    zip_source_t* s = zip_source_buffer(za_, d.data(), d.size(), 0);
    if (!s) fail(PackageError::write_failed, name + ": " + archive_error(za_));
    zip_int64_t i = zip_file_add(za_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
        zip_source_free(s);
        fail(PackageError::write_failed, name + ": " + archive_error(za_));
    }
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 6);
}

std::vector<std::uint8_t> ZipWriter::finish() {
    if (zip_close(za_) != 0) fail(PackageError::write_failed, "zip archive: " + archive_error(za_));
    za_ = nullptr;
    std::vector<std::uint8_t> out;
    zip_stat_t st;
    if (zip_source_stat(buffer_, &st) != 0 || zip_source_open(buffer_) != 0)
        fail(PackageError::write_failed, "zip archive: cannot read the built archive");
    out.resize(static_cast<std::size_t>(st.size));
    zip_int64_t r = zip_source_read(buffer_, out.data(), out.size());
    zip_source_close(buffer_);
    if (r < 0 || static_cast<std::size_t>(r) != out.size())
        fail(PackageError::write_failed, "zip archive: short read of the built archive");
    held_.clear();
    return out;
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
    if (path.empty()) fail(PackageError::write_failed, "no file name");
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

    bool wrote = g_ops.write_all ? g_ops.write_all(fd, bytes.data(), bytes.size())
                                 : real_write_all(fd, bytes.data(), bytes.size());
    if (!wrote) give_up("writing", errno ? errno : EIO);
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
