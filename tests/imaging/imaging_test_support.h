// Shared pieces of the imaging tests: a real analyzer screen from the simulator, a
// private temporary directory, and the independent reader (PIL through Debian's
// Python, and `file`) that reports what a written picture holds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imaging/bitmap.h"
#include "simulator/screen_metafile.h"

namespace zeta::imaging::test {

/// A screen as the instrument draws it: two traces, a marker, a title and status.
inline std::vector<std::uint8_t> analyzer_screen() {
    sim::ScreenContents c;
    c.title = "ZETA SCREEN TEST";
    c.status = "SGL";
    c.reference_level = -10.0;
    c.start_hz = 1e9;
    c.stop_hz = 2e9;
    for (int t = 0; t < 2; ++t) {
        c.traces[static_cast<std::size_t>(t)].visible = true;
        c.traces[static_cast<std::size_t>(t)].mode = t == 0 ? "WRIT" : "MAXH";
        for (int i = 0; i < 601; ++i)
            c.traces[static_cast<std::size_t>(t)].values.push_back(
                static_cast<float>(-70.0 + 25.0 * std::sin(i / (25.0 + 10 * t)) + (i == 300 ? 40 : 0)));
    }
    c.marker = sim::ScreenMarker{0, 300};
    return sim::render_screen_metafile(c);
}

/// A directory made with mkdtemp, removed with its contents at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zeta-imaging-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/// Output of a command, with its exit status.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/// Writes the bitmap's pixels as raw RGB rows for the probe to compare against.
inline std::string write_reference(const TempDir& dir, const Bitmap& bitmap) {
    const std::string path = dir.file("reference.rgb");
    std::ofstream out(path, std::ios::binary);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            const std::uint32_t rgb = bitmap.rgb_at(x, y);
            const char px[3] = {static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8), static_cast<char>(rgb)};
            out.write(px, 3);
        }
    }
    return path;
}

/// What image_probe.py finds in a file, key by key; with a reference also the pixel
/// differences ("max_diff", "mean_diff").
inline std::map<std::string, std::string> probe(const std::string& file, const std::string& reference = {},
                                                int width = 0, int height = 0) {
    std::string command = "/usr/bin/python3 " + quoted(ZETA_IMAGE_PROBE) + " " + quoted(file);
    if (!reference.empty())
        command += " " + quoted(reference) + " " + std::to_string(width) + " " + std::to_string(height);
    std::map<std::string, std::string> out;
    std::istringstream lines(run_command(command + " 2>&1"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        else
            out["error"] += line + "\n";
    }
    return out;
}

/// `file`'s description of a file.
inline std::string file_type(const std::string& file) { return run_command("file -b " + quoted(file)); }

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace zeta::imaging::test
