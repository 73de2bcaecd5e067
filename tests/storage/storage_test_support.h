// What the storage and host utility tests share: a private scratch directory, files
// in and out, and the independent compound-file writer and reader (Python: our own
// small CFB writer, olefile as reader) run as child processes.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef ZETA_STORAGE_TEST_DIR
#error "ZETA_STORAGE_TEST_DIR must name tests/storage"
#endif

namespace zeta::storage_test {

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

/// Standard output of a shell command; *status gets its exit status.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zeta-storage-test-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
    /// Names in the directory, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return v;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

/// Writes a compound file with our own independent writer: each (name, bytes) a
/// stream of the root storage, each of storages an empty storage beside them.
inline bool write_with_independent_writer(const TempDir& dir, const std::string& out,
                                          const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& streams,
                                          const std::vector<std::string>& storages = {}) {
    std::string command = "/usr/bin/python3 " + quoted(std::string(ZETA_STORAGE_TEST_DIR) + "/cfb_writer.py") + " " +
                          quoted(out);
    int i = 0;
    for (const auto& [name, bytes] : streams) {
        const std::string content = dir.file("stream" + std::to_string(i++) + ".bin");
        write_bytes(content, bytes);
        command += " " + quoted(name + "=" + content);
    }
    for (const auto& s : storages) command += " --storage " + quoted(s);
    int status = 0;
    run_command(command + " 2>&1", &status);
    return status == 0;
}

/// olefile's view of a compound file: "stream NAME SIZE" / "storage NAME" lines, and
/// with a stream name a line "data HEX" of its bytes.
inline std::string read_with_olefile(const std::string& file, const std::string& stream = "", int* status = nullptr) {
    std::string command = "/usr/bin/python3 " + quoted(std::string(ZETA_STORAGE_TEST_DIR) + "/olefile_read.py") + " " +
                          quoted(file);
    if (!stream.empty()) command += " " + quoted(stream);
    return run_command(command + " 2>&1", status);
}

}  // namespace zeta::storage_test
