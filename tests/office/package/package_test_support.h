// Helpers of the package tests: scratch directories, the independent readers run as
// child processes, file bytes.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zeta::office::package::testing {

// The directory belongs to this object and goes with it, so hand it on by reference or pointer: a
// copy would remove the files when it is destroyed.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the six X's in place, so it needs a writable string, and the name it
        // leaves there is the path.
        std::string t = (std::filesystem::temp_directory_path() / "zeta-pkg-test-XXXXXX").string();
        path = ::mkdtemp(t.data()) ? t : std::string();
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Inside single quotes the shell leaves everything else alone, which lets whole Python scripts
// with newlines and double quotes pass. A single quote closes the string, is added escaped, and
// opens it again: it's becomes 'it'\''s'.
inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct RunResult {
    // Stays -1 when the command could not be started, and is -1 again when the shell was ended by
    // a signal.
    int status = -1;
    std::string output;
};

inline RunResult run(const std::string& command) {
    RunResult r;
    // Error output is merged into the result so that failures can be shown with it. Warnings land
    // there too, which is why several scripts whose output is compared exactly run with -W ignore.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Closed only after reading to the end, so the child is not cut off in the middle of its
    // output.
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

/// Runs the probe script (openpyxl, python-docx, zipfile) and parses its JSON answer.
inline nlohmann::json probe(const std::string& args) {
    RunResult r = run("/usr/bin/python3 " + quoted(ZETA_PACKAGE_PROBE) + " " + args);
    EXPECT_EQ(r.status, 0) << r.output;
    // Warnings may come before the answer, so only the last line is parsed. Starting at size - 2
    // steps over the final newline: in "warn\n{}\n" the search finds the newline at 4 and leaves
    // "{}".
    auto line = r.output.rfind('\n', r.output.size() - 2);
    std::string last = line == std::string::npos ? r.output : r.output.substr(line + 1);
    try {
        return nlohmann::json::parse(last);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "probe output is not JSON: " << r.output;
        // The failure is recorded but the test goes on, with a null JSON value.
        return {};
    }
}

// The assertion leaves only this function, so a caller carries on after a failed fixture and meets
// the absent file next.
inline void make_fixture(const std::string& args) {
    RunResult r = run("/usr/bin/python3 " + quoted(ZETA_PACKAGE_FIXTURES) + " " + args);
    ASSERT_EQ(r.status, 0) << r.output;
}

// A file that cannot be opened reads as empty.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Binary mode and the string's own length let NUL bytes and newlines through unchanged, so the
// bad-file tests can write archives with it.
inline void write_text(const std::string& path, const std::string& s) {
    std::ofstream out(path, std::ios::binary);
    out << s;
}

}  // namespace zeta::office::package::testing
