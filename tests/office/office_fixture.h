// What the office host tests share: a private registry with the hosts' module and the
// test control module registered the way an installer registers them, and calls
// through IDispatch by name, as a script makes them.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/registry/registry.h"
#include "tests/support/child_process.h"

namespace zeta::office::testing {

using namespace automation;
namespace fs = std::filesystem;

/// A private temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zeta-office-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        if (getenv("ZETA_KEEP_TEST_FILES")) return;  // for looking at what a failing test wrote
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

/// Registers the hosts and the test control in a registry of the test's own, once
/// per process, before any test runs.
inline const TempDir& registry_dir() {
    static TempDir dir;
    return dir;
}

inline HRESULT register_module(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) return E_FAIL;
    auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(h, "DllRegisterServer"));
    const HRESULT hr = fn ? fn() : E_NOTIMPL;
    dlclose(h);
    return hr;
}

class OfficeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("ZETA_REGISTRY", (registry_dir().path() / "registry.db").c_str(), 1);
        ASSERT_EQ(register_module(ZETA_OFFICE_MODULE), S_OK);
        ASSERT_EQ(register_module(ZETA_TEST_CONTROL_MODULE), S_OK);
    }
};

inline const bool kEnvironmentAdded = (::testing::AddGlobalTestEnvironment(new OfficeEnvironment), true);

/// Forgets what the hosts keep between starts (their add-in lists), so that every
/// test starts from fresh hosts.
inline void clear_host_settings() {
    auto reg = registry::Registry::open_default();
    ASSERT_TRUE(reg);
    reg->delete_key(registry::Hive::CurrentUser, "Software\\ZetaOffice", true);
}

// ---- calls by name ----

/// The outcome of one call: its code, result and (on failure) the error's description.
struct Call {
    HRESULT hr = S_OK;
    Variant value;
    std::string description;
    bool ok() const { return succeeded(hr); }
};

inline Call invoke(IDispatch* obj, std::u16string_view name, std::uint16_t flags, std::vector<Variant> args) {
    Call c;
    if (!obj) {
        c.hr = E_POINTER;
        c.description = "null object";
        return c;
    }
    ExcepInfo ei;
    c.hr = dispatch_call(obj, name, flags, std::span<const Variant>(args), &c.value, &ei);
    if (failed(c.hr)) {
        c.description = ei.bstrDescription.utf8();
        if (c.description.empty()) c.description = read_error_fields(take_error_info().get()).description.utf8();
    }
    return c;
}

/// A property (with its index arguments) or a method's result; fails the test when the call fails.
inline Variant get(IDispatch* obj, std::u16string_view name, std::vector<Variant> args = {}) {
    Call c = invoke(obj, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, std::move(args));
    EXPECT_TRUE(c.ok()) << utf16_to_utf8(name) << ": " << hresult_hex(c.hr) << " " << c.description;
    return c.value;
}
inline void put(IDispatch* obj, std::u16string_view name, Variant value, std::vector<Variant> index = {}) {
    index.push_back(std::move(value));
    Call c = invoke(obj, name, DISPATCH_PROPERTYPUT, std::move(index));
    EXPECT_TRUE(c.ok()) << "put " << utf16_to_utf8(name) << ": " << hresult_hex(c.hr) << " " << c.description;
}
inline Variant call(IDispatch* obj, std::u16string_view name, std::vector<Variant> args = {}) {
    Call c = invoke(obj, name, DISPATCH_METHOD, std::move(args));
    EXPECT_TRUE(c.ok()) << utf16_to_utf8(name) << ": " << hresult_hex(c.hr) << " " << c.description;
    return c.value;
}
/// The object a property or method returns.
inline ComPtr<IDispatch> obj(IDispatch* o, std::u16string_view name, std::vector<Variant> args = {}) {
    Variant v = get(o, name, std::move(args));
    EXPECT_EQ(v.vt(), VT_DISPATCH) << utf16_to_utf8(name);
    return ComPtr<IDispatch>(v.vt() == VT_DISPATCH ? v.as_dispatch() : nullptr);
}

inline Variant text(std::u16string_view s) { return Variant(Bstr(s)); }
inline Variant number(double d) { return Variant(d); }
inline Variant integer(std::int32_t n) { return Variant::i4(n); }
inline Variant boolean(bool b) { return Variant(b); }

inline ComPtr<IDispatch> create_host(const char* progid) {
    HRESULT hr = S_OK;
    auto app = create<IDispatch>(progid, &hr);
    EXPECT_EQ(hr, S_OK) << progid;
    return app;
}

// ---- files and readers ----

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// A small PNG picture (w x h, red), built here: signature, IHDR, one stored zlib
/// block in IDAT, IEND.
inline std::vector<std::uint8_t> small_png(std::uint32_t w = 4, std::uint32_t h = 2) {
    auto crc32 = [](const std::uint8_t* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
        for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
    };
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        std::vector<std::uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        be32(out, crc32(body.data(), body.size()));
    };
    std::vector<std::uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk("IHDR", ihdr);
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {0xFF, 0x00, 0x00});
    }
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    std::vector<std::uint8_t> z = {0x78, 0x01, 0x01};
    const auto len = static_cast<std::uint16_t>(raw.size());
    z.insert(z.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                       static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>((~len) >> 8)});
    z.insert(z.end(), raw.begin(), raw.end());
    be32(z, (b << 16) | a);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}

/// Runs Debian's Python (which sees openpyxl and python-docx) on a script of this
/// directory with arguments; its standard output.
inline ::zeta::testing::Result run_python(const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ZETA_OFFICE_TEST_DIR) + "/" + script);
    return ::zeta::testing::run_program("/usr/bin/python3", std::move(args), ::zeta::testing::child_environment({}));
}

inline bool have_libreoffice() {
    for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice", "/usr/lib/libreoffice/program/soffice"}) {
        if (fs::exists(p)) return true;
    }
    return false;
}

/// Converts files with LibreOffice headless in one run (its own profile under
/// profile_dir) into out_dir; the converter's outputs.
inline ::zeta::testing::Result libreoffice_convert_all(const std::vector<std::string>& files, const std::string& to,
                                                    const fs::path& out_dir, const fs::path& profile_dir) {
    std::vector<std::string> args = {"-env:UserInstallation=file://" + (profile_dir / "lo-profile").string(),
                                     "--headless", "--norestore", "--convert-to", to, "--outdir", out_dir.string()};
    args.insert(args.end(), files.begin(), files.end());
    return ::zeta::testing::run_program("/usr/bin/soffice", std::move(args), ::zeta::testing::child_environment({}));
}

}  // namespace zeta::office::testing
