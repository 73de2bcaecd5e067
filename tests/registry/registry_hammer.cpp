// Helper process of the registry tests: opens the database named on the command
// line at an agreed moment and writes, reads and deletes keys that a second copy of
// this program works on at the same time. Exits 0 when every call behaved, else 1
// with the failing call on stderr.
//
//   registry_hammer <database> <process 0|1> <iterations> <start, ms since the epoch>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry/registry.h"

using zeta::registry::Error;
using zeta::registry::Hive;
using zeta::registry::Registry;

namespace {

int failures = 0;

bool expect(Error got, std::initializer_list<Error> allowed, const std::string& what, const Registry* reg) {
    if (std::find(allowed.begin(), allowed.end(), got) != allowed.end()) return true;
    fmt::print(stderr, "{}: {} ({})\n", what, zeta::registry::error_name(got), reg ? reg->last_error() : "");
    ++failures;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fmt::print(stderr, "usage: registry_hammer <database> <process 0|1> <iterations> <start ms>\n");
        return 2;
    }
    const std::string db = argv[1];
    const int me = std::atoi(argv[2]);
    const int iterations = std::atoi(argv[3]);
    const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(argv[4])));
    std::this_thread::sleep_until(start);

    // Both processes open a database that does not exist yet at the same moment.
    Error e = Error::Ok;
    std::string detail;
    auto reg = Registry::open(db, &e, &detail);
    if (!reg) {
        fmt::print(stderr, "open: {} ({})\n", zeta::registry::error_name(e), detail);
        return 1;
    }
    // The two processes spell the shared keys in different letter case.
    const std::string race = me == 0 ? "Race" : "RACE";
    const std::string k = me == 0 ? "K" : "k";
    const Hive cu = Hive::CurrentUser;

    for (int i = 0; i < iterations && failures == 0; ++i) {
        const std::string key = fmt::format("{}\\{}{}", race, k, i % 50);
        expect(reg->create_key(cu, key + "\\Deep\\Er"), {Error::Ok}, "create " + key, reg.get());
        expect(reg->set_dword(cu, key, fmt::format("P{}", me), static_cast<std::uint32_t>(i)), {Error::Ok},
               "set P in " + key, reg.get());
        expect(reg->set_string(cu, "Shared", "Last", fmt::format("{}:{}", me, i)), {Error::Ok}, "set Shared",
               reg.get());
        expect(reg->set_dword(cu, fmt::format("Own{}", me), fmt::format("V{}", i), static_cast<std::uint32_t>(i)),
               {Error::Ok}, "set Own", reg.get());

        // Churn: one process deletes a subtree while the other writes into it.
        if (i % 7 == me) {
            expect(reg->delete_key(cu, "Churn"), {Error::Ok, Error::NotFound}, "delete Churn", reg.get());
        } else {
            expect(reg->set_string(cu, "Churn\\A\\B", "", "x"), {Error::Ok}, "set Churn", reg.get());
            expect(reg->delete_key(cu, "Churn\\A", false), {Error::Ok, Error::NotFound, Error::HasSubkeys},
                   "delete Churn\\A", reg.get());
        }

        std::string last;
        if (expect(reg->get_string(cu, "Shared", "Last", &last), {Error::Ok}, "get Shared", reg.get()) &&
            (last.size() < 3 || (last[0] != '0' && last[0] != '1') || last[1] != ':')) {
            fmt::print(stderr, "Shared\\Last holds \"{}\"\n", last);
            ++failures;
        }
        std::vector<std::string> subkeys;
        if (expect(reg->enum_subkeys(cu, race, &subkeys), {Error::Ok}, "enum Race", reg.get()) &&
            subkeys.size() > 50) {
            fmt::print(stderr, "Race has {} subkeys\n", subkeys.size());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
