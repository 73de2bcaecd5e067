#include "state_manager/legacy_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/ieee488/block.h"
#include "state_manager/interfaces.h"

namespace zeta::state {

using namespace automation;

namespace {

// The n-th line (from 1) of the header text, carriage returns dropped, runs of line
// feeds ending one line only. Empty when the header has fewer lines.
std::string header_line(std::span<const std::uint8_t> header, int wanted) {
    int line = 1;
    std::string text;
    bool after_lf = false;
    for (std::uint8_t c : header) {
        if (c == '\r') continue;
        if (c == '\n') {
            if (after_lf) continue;
            after_lf = true;
            if (line == wanted) return text;
            ++line;
            continue;
        }
        after_lf = false;
        if (line == wanted) text.push_back(static_cast<char>(c));
    }
    return line == wanted ? text : std::string();
}

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// Reads exactly size bytes at offset; false on an error or a short file.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<LegacyHeader> parse_legacy_header(std::span<const std::uint8_t> first_bytes,
                                                std::uint64_t file_size) noexcept {
    try {
        if (file_size < kLegacyHeaderSize || first_bytes.size() < kLegacyHeaderSize) return std::nullopt;
        const auto header = first_bytes.first(kLegacyHeaderSize);

        std::size_t hash = 0;
        while (hash < header.size() && header[hash] != '#') ++hash;
        if (hash == header.size()) return std::nullopt;
        // The strict block decoder reads the head; it is told the bytes of the whole
        // file from the "#" on only as a count, so a promise beyond the file's end is
        // caught before anything is read or allocated.
        // The strict block decoder reads the head from the header alone: it fails with
        // length_exceeds_data for any block longer than the rest of the header, and then
        // still says how long the head is and what length it announced. That length is
        // held against the bytes the whole file has after the head, so a promise beyond
        // the file's end is refused before anything is read or allocated.
        const ieee488::Block block = ieee488::decode_block(header.subspan(hash));
        if (!block.ok() && block.error != ieee488::BlockError::length_exceeds_data) return std::nullopt;
        if (block.indefinite || block.header_size < 3) return std::nullopt;
        const std::uint64_t head_size = block.header_size;
        const std::uint64_t length = block.announced;
        if (length > file_size - hash - head_size) return std::nullopt;

        LegacyHeader out;
        std::string line = header_line(header, 4);
        const std::size_t blank = line.find(' ');
        out.model = blank == std::string::npos ? line : line.substr(blank + 1);
        out.data_offset = hash + head_size;
        out.data_length = length;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<LegacyStateFile> parse_legacy_state_file(std::span<const std::uint8_t> file) {
    auto header = parse_legacy_header(file, file.size());
    if (!header) return std::nullopt;
    LegacyStateFile out;
    out.model = std::move(header->model);
    const auto data = file.subspan(static_cast<std::size_t>(header->data_offset),
                                   static_cast<std::size_t>(header->data_length));
    out.data.assign(data.begin(), data.end());
    return out;
}

std::optional<LegacyStateFile> read_legacy_state_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileCloser closer(fd);
    struct stat st {};
    // Only a regular file has a size that bounds what it holds (a pipe or a device
    // would promise without end).
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kLegacyHeaderSize) return std::nullopt;
    std::uint8_t first[kLegacyHeaderSize];
    if (!read_at(fd, 0, first, sizeof first)) return std::nullopt;
    auto header = parse_legacy_header(first, size);
    if (!header) return std::nullopt;
    LegacyStateFile out;
    out.model = std::move(header->model);
    out.data.resize(static_cast<std::size_t>(header->data_length));
    if (!read_at(fd, header->data_offset, out.data.data(), out.data.size())) return std::nullopt;
    return out;
}

HRESULT get_legacy_tessaro_file_info(const Bstr& fileName, const Bstr& returnObjectProgID,
                                     IDispatch** result) noexcept {
    if (!result) return E_POINTER;
    *result = nullptr;
    try {
        std::optional<LegacyStateFile> file = read_legacy_state_file(fileName.utf8());
        if (!file) return S_OK;
        HRESULT hr = S_OK;
        ComPtr<IDispatch> obj = create<IDispatch>(returnObjectProgID.utf8(), &hr);
        if (!obj) return hr;
        ComPtr<_ItemStateInfo> item = obj.try_query<_ItemStateInfo>();
        if (!item)
            return report_error(E_NOINTERFACE, _ItemStateInfo::iid, u"NvlInstrumentState",
                                u"The class " + returnObjectProgID.str() + u" makes no state items");
        if (hr = item->put_Model(Bstr::from_utf8(file->model)); failed(hr)) return hr;
        if (hr = item->put_Version(Bstr(u"*")); failed(hr)) return hr;
        const std::span<const std::uint8_t> bytes(file->data);
        if (hr = item->put_data(Variant::array(SafeArray::from<std::uint8_t>(VT_UI1, bytes))); failed(hr)) return hr;
        *result = obj.detach();
        return S_OK;
    } catch (...) {
        return hresult_from_current_exception(_ItemStateInfo::iid, u"NvlInstrumentState");
    }
}

}  // namespace zeta::state
