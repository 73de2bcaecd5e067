// Points ZETA_REGISTRY at a fresh database in a private temporary directory before any
// test runs, and removes the directory at exit, so that tests never read or write the
// registry of the user who runs them. A test that wants a registry of its own sets
// ZETA_REGISTRY itself.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

std::string g_dir;

void remove_dir() {
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

bool isolate_registry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zeta-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        // Better no registry at all than the user's.
        setenv("ZETA_REGISTRY", "/proc/zeta-no-registry/registry.db", 1);
        return false;
    }
    g_dir = pattern;
    setenv("ZETA_REGISTRY", (std::filesystem::path(g_dir) / "registry.db").c_str(), 1);
    std::atexit(remove_dir);
    return true;
}

[[maybe_unused]] const bool kIsolated = isolate_registry();

}  // namespace
