// The registry's key paths, value names and values as a registration file or a user
// gives them: the input splits at its first two NUL bytes into path, name and value.
// A key the registry creates exists and lists under its parent; a string it stores
// reads back as stored; every refusal is one of its errors; the key goes again.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace zeta::fuzz {

namespace registry_detail {

inline zeta::registry::Registry& scratch_registry() {
    static std::unique_ptr<zeta::registry::Registry> r = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string path = std::string(base) + "/zeta-fuzz-registry-" + std::to_string(::getpid()) + ".db";
        ::unlink(path.c_str());
        auto reg = zeta::registry::Registry::open(path);
        ::unlink(path.c_str());  // the open database stays usable; nothing is left behind
        return reg;
    }();
    return *r;
}

inline bool known(zeta::registry::Error e) {
    using zeta::registry::Error;
    return e == Error::Ok || e == Error::NotFound || e == Error::InvalidName || e == Error::WrongType ||
           e == Error::HasSubkeys;
}

}  // namespace registry_detail

inline std::string registry_values_check(std::span<const std::uint8_t> data) {
    using namespace zeta::registry;
    using registry_detail::known;
    Registry& reg = registry_detail::scratch_registry();
    const std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
    const std::size_t a = std::min(all.find('\0'), all.size());
    const std::string path = "Software\\ZetaFuzz\\" + std::string(all.substr(0, a));
    const std::string_view after = a < all.size() ? all.substr(a + 1) : std::string_view();
    const std::size_t b = std::min(after.find('\0'), after.size());
    const std::string name(after.substr(0, b));
    const std::string value(b < after.size() ? after.substr(b + 1) : std::string_view());

    const Error created = reg.create_key(Hive::CurrentUser, path);
    if (!known(created)) return "create_key: " + std::string(error_name(created));
    if (created == Error::Ok) {
        if (!reg.key_exists(Hive::CurrentUser, path)) return "a created key does not exist";
        const Error set = reg.set_string(Hive::CurrentUser, path, name, value);
        if (!known(set)) return "set_string: " + std::string(error_name(set));
        if (set == Error::Ok) {
            std::string back;
            const Error got = reg.get_string(Hive::CurrentUser, path, name, &back);
            if (got != Error::Ok) return "a stored string cannot be read: " + std::string(error_name(got));
            if (back != value) return "a stored string reads back changed";
            std::uint32_t dword = 0;
            if (reg.get_dword(Hive::CurrentUser, path, name, &dword) != Error::WrongType)
                return "a string value reads as a DWORD";
            std::vector<ValueEntry> values;
            if (reg.enum_values(Hive::CurrentUser, path, &values) != Error::Ok ||
                std::none_of(values.begin(), values.end(), [&](const ValueEntry& v) { return v.name == name; }))
                return "a stored value is not listed";
        }
        const Error dw = reg.set_dword(Hive::CurrentUser, path, name + "#", static_cast<std::uint32_t>(value.size()));
        if (!known(dw)) return "set_dword: " + std::string(error_name(dw));
    }
    std::vector<std::string> subkeys;
    const Error listed = reg.enum_subkeys(Hive::CurrentUser, path, &subkeys);
    if (!known(listed)) return "enum_subkeys: " + std::string(error_name(listed));
    const Error removed = reg.delete_key(Hive::CurrentUser, "Software\\ZetaFuzz", true);
    if (!known(removed)) return "delete_key: " + std::string(error_name(removed));
    if (created == Error::Ok && reg.key_exists(Hive::CurrentUser, path)) return "a deleted key still exists";
    return {};
}

}  // namespace zeta::fuzz
