/*
 * Checks the registry store from outside, through its public calls on real SQLite files kept in
 * temporary directories. One fixture hands a test an already open database. The other hands over
 * just an empty directory, so that the test can prepare a damaged, foreign or absent file before
 * opening it. Where the API cannot show a fact, such as leftover rows or the journal mode, the
 * tests query the same file with plain SQL. Concurrency is covered in steps: a second connection,
 * a held write lock, eight threads, and finally two helper processes whose combined result is
 * compared with values worked out from the iteration count.
 */
#include "platform/registry/registry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <random>
#include <thread>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// helper processes inherit this environment.
extern char** environ;

namespace zeta::registry {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr Hive CU = Hive::CurrentUser;

// Reads in binary, so the result can be compared byte for byte. A file that cannot be opened gives
// an empty string, which callers have to rule out themselves.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The length comes from the view and not from a terminator, so NUL bytes
// in noise or database images are written too.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Runs SQL on a database file directly, for checks the registry API cannot make.
std::vector<std::string> sql_rows(const fs::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    // SQLITE_OPEN_CREATE matters for the file tests, which use this helper to build databases that
    // do not exist yet.
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The lambda captures nothing because SQLite takes a plain function pointer; the result vector
    // travels through the void pointer instead. Returning 0 tells SQLite to go on with the next
    // row.
    sqlite3_exec(
        db, sql,
        [](void* out, int n, char** values, char**) {
            std::string row;
            // Joins the columns of a row with "|" and spells SQL NULL as text: a row holding 1 and
            // NULL becomes "1|NULL". A null pointer must not reach the std::string constructor.
            for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::string>*>(out)->push_back(row);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
}

// Gives each test its own directory and an open connection, so tests cannot see each other's keys.
// Tests may close and replace reg_, but db_path_ stays valid until TearDown.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // picked.
        char tmpl[] = "/tmp/zeta-registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        db_path_ = dir_ / "registry.db";
        // Starts as a failure, so the later comparison with Ok proves that a successful open
        // writes the code.
        Error e = Error::StoreFailed;
        std::string detail;
        reg_ = Registry::open(db_path_, &e, &detail);
        ASSERT_TRUE(reg_) << detail;
        ASSERT_EQ(e, Error::Ok);
    }
    void TearDown() override {
        // The connection is closed before its files are removed beneath it.
        reg_.reset();
        fs::remove_all(dir_);
    }

    // Lists subkeys under HKCU in the order the store returns them. A failed call is recorded as a
    // test failure and yields an empty list, so an expected empty list cannot hide an error.
    std::vector<std::string> subkeys(std::string_view path) {
        std::vector<std::string> out;
        EXPECT_EQ(reg_->enum_subkeys(CU, path, &out), Error::Ok) << reg_->last_error();
        return out;
    }

    fs::path dir_;
    fs::path db_path_;
    std::unique_ptr<Registry> reg_;
};

// Walks the enumerators by number, which relies on them running from 0 without gaps and on
// StoreFailed being the last. A value added after StoreFailed is not covered until the bound
// moves.
TEST(RegistryErrors, EveryValueHasANameAndAMessage) {
    std::set<std::string_view> messages, names;
    for (int i = 0; i <= static_cast<int>(Error::StoreFailed); ++i) {
        const auto e = static_cast<Error>(i);
        EXPECT_FALSE(error_message(e).empty()) << i;
        // 99 lies outside the enumeration and fetches the fallback message. An enumerator without
        // a message of its own would return the same text and fail here.
        EXPECT_NE(error_message(e), error_message(static_cast<Error>(99))) << i;
        EXPECT_NE(error_name(e), "Unknown") << i;
        messages.insert(error_message(e));
        names.insert(error_name(e));
    }
    // Sets drop duplicates, so matching sizes mean that no two errors share a message or, below, a
    // name.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(Error::StoreFailed) + 1);
    EXPECT_EQ(names.size(), messages.size());
}

TEST(RegistryHives, NamesParseInEitherFormAndAnyCase) {
    const struct {
        std::string_view text;
        std::optional<Hive> hive;
    } cases[] = {
        {"HKEY_CLASSES_ROOT", Hive::ClassesRoot}, {"hkcr", Hive::ClassesRoot},
        {"HKEY_LOCAL_MACHINE", Hive::LocalMachine}, {"HKLM", Hive::LocalMachine},
        {"hkey_current_user", Hive::CurrentUser}, {"HKCU", Hive::CurrentUser},
        {"", std::nullopt}, {"HKEY_USERS", std::nullopt}, {"HKCU\\Software", std::nullopt},
    };
    // Only a bare hive name parses: a hive followed by a subkey is refused, not cut at the
    // backslash.
    for (const auto& c : cases) EXPECT_EQ(parse_hive(c.text), c.hive) << c.text;
    for (Hive h : {Hive::ClassesRoot, Hive::LocalMachine, Hive::CurrentUser}) EXPECT_EQ(parse_hive(hive_name(h)), h);
}

// Covers how paths are matched: missing parents are created on the way, lookups ignore case, and
// the spelling used first is the one that enumeration returns.
TEST_F(RegistryTest, CreateMakesParentsAndNamesIgnoreCase) {
    ASSERT_EQ(reg_->create_key(CU, "Software\\Zeta\\Settings"), Error::Ok);
    EXPECT_TRUE(reg_->key_exists(CU, "Software"));
    EXPECT_TRUE(reg_->key_exists(CU, "SOFTWARE\\zeta\\settings"));
    EXPECT_TRUE(reg_->key_exists(CU, "\\Software\\Zeta\\"));  // one leading and trailing backslash tolerated
    EXPECT_TRUE(reg_->key_exists(CU, ""));                    // the hive itself
    EXPECT_FALSE(reg_->key_exists(CU, "Software\\Zeta\\Other"));
    // The hives are separate trees, so a key made under one does not appear under another.
    EXPECT_FALSE(reg_->key_exists(Hive::LocalMachine, "Software"));

    // Creating again under another spelling keeps the first one and adds no key.
    ASSERT_EQ(reg_->create_key(CU, "SOFTWARE\\ZETA\\Settings\\Ärger"), Error::Ok);
    ASSERT_EQ(reg_->create_key(CU, "software\\zeta\\settings\\äRGER"), Error::Ok);
    EXPECT_THAT(subkeys(""), ElementsAre("Software"));
    EXPECT_THAT(subkeys("software\\zeta\\SETTINGS"), ElementsAre("Ärger"));

    // Latin-1 letters fold; other letters and the multiplication sign do not.
    ASSERT_EQ(reg_->create_key(CU, "Fold\\\xC3\x97"), Error::Ok);     // U+00D7
    // Latin-1 capitals and small letters lie 0x20 apart, and so do U+00D7 and U+00F7. A fold that
    // just added 0x20 across the range would merge these two signs into one key.
    ASSERT_EQ(reg_->create_key(CU, "Fold\\\xC3\xB7"), Error::Ok);     // U+00F7, not its lower case
    ASSERT_EQ(reg_->create_key(CU, "Fold\\\xCE\x94"), Error::Ok);     // Greek capital delta
    ASSERT_EQ(reg_->create_key(CU, "Fold\\\xCE\xB4"), Error::Ok);     // small delta: another name
    ASSERT_EQ(reg_->create_key(CU, "Fold\\\xC3\x9E" "x"), Error::Ok);  // U+00DE
    EXPECT_TRUE(reg_->key_exists(CU, "Fold\\\xC3\xBE" "X"));           // U+00FE
    // Five keys were created: two signs, two deltas and the U+00DE name. The lookup with U+00FE
    // found the last of them and added nothing.
    EXPECT_EQ(subkeys("Fold").size(), 5u);
}

TEST_F(RegistryTest, SubkeysAndValuesEnumerateInCaseInsensitiveOrder) {
    // Created out of order, so the sorted list below cannot simply be the order of insertion.
    for (const char* name : {"delta", "Bravo", "charlie", "Alpha", "echo"})
        ASSERT_EQ(reg_->create_key(CU, fmt::format("Order\\{}", name)), Error::Ok);
    EXPECT_THAT(subkeys("Order"), ElementsAre("Alpha", "Bravo", "charlie", "delta", "echo"));
    EXPECT_THAT(subkeys("Order\\Alpha"), ElementsAre());

    // Written in the reverse of the expected order; the value with the empty name has to come
    // first.
    ASSERT_EQ(reg_->set_dword(CU, "Order", "b", 2), Error::Ok);
    ASSERT_EQ(reg_->set_string(CU, "Order", "A", "one"), Error::Ok);
    ASSERT_EQ(reg_->set_string(CU, "Order", "", "default"), Error::Ok);
    std::vector<ValueEntry> values;
    ASSERT_EQ(reg_->enum_values(CU, "order", &values), Error::Ok);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "");
    EXPECT_EQ(values[0].value, Value(std::string("default")));
    EXPECT_EQ(values[1].name, "A");
    EXPECT_EQ(values[1].value, Value(std::string("one")));
    EXPECT_EQ(values[2].name, "b");
    EXPECT_EQ(values[2].value, Value(std::uint32_t{2}));

    // The output pointer may be null, and a missing key is still reported.
    EXPECT_EQ(reg_->enum_subkeys(CU, "Missing", nullptr), Error::NotFound);
    EXPECT_EQ(reg_->enum_values(CU, "Missing", &values), Error::NotFound);
    EXPECT_EQ(values.size(), 3u);  // untouched on failure
}

// Follows values through writing, reading, overwriting and deleting. Reads must match the stored
// type exactly, while an overwrite may change it.
TEST_F(RegistryTest, ValuesKeepTypeDataAndFirstSpelling) {
    // The explicit length keeps what follows the NUL: 5 bytes up to the accented letter, 1 for the
    // NUL, 5 for "tail " and 4 for the last character make 15.
    const std::string text("caf\xC3\xA9\0tail \xF0\x9F\x93\x88", 15);  // embedded NUL and astral character
    ASSERT_EQ(reg_->set_string(CU, "Values", "Text", text), Error::Ok);  // creates the key
    // The largest and smallest DWORD. The large one would come back changed if it were squeezed
    // through a signed 32-bit integer.
    ASSERT_EQ(reg_->set_dword(CU, "Values", "Max", 0xFFFFFFFFu), Error::Ok);
    ASSERT_EQ(reg_->set_dword(CU, "Values", "Zero", 0), Error::Ok);
    ASSERT_EQ(reg_->set_string(CU, "Values", "", ""), Error::Ok);

    std::string s;
    std::uint32_t d = 7;
    EXPECT_EQ(reg_->get_string(CU, "VALUES", "text", &s), Error::Ok);
    EXPECT_EQ(s, text);
    EXPECT_EQ(reg_->get_dword(CU, "Values", "MAX", &d), Error::Ok);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    EXPECT_EQ(reg_->get_dword(CU, "Values", "zero", &d), Error::Ok);
    EXPECT_EQ(d, 0u);
    // Set to something else first, so the empty string read next must have come from the call.
    s = "x";
    EXPECT_EQ(reg_->get_string(CU, "Values", "", &s), Error::Ok);
    EXPECT_EQ(s, "");

    // Wrong type and missing: the out value stays as it was.
    d = 7;
    s = "keep";
    EXPECT_EQ(reg_->get_dword(CU, "Values", "Text", &d), Error::WrongType);
    EXPECT_EQ(reg_->get_string(CU, "Values", "Max", &s), Error::WrongType);
    EXPECT_EQ(reg_->get_string(CU, "Values", "Absent", &s), Error::NotFound);
    // The message names the part that was missing: here the value, and two lines further down the
    // key.
    EXPECT_THAT(reg_->last_error(), HasSubstr("Absent"));
    EXPECT_EQ(reg_->get_string(CU, "NoSuchKey", "Text", &s), Error::NotFound);
    EXPECT_THAT(reg_->last_error(), HasSubstr("NoSuchKey"));
    EXPECT_EQ(d, 7u);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(reg_->get_string(CU, "Values", "Text", nullptr), Error::Ok);  // existence check

    // Overwriting under another spelling replaces data and type, keeps the name.
    ASSERT_EQ(reg_->set_dword(CU, "Values", "TEXT", 5), Error::Ok);
    std::vector<ValueEntry> values;
    ASSERT_EQ(reg_->enum_values(CU, "Values", &values), Error::Ok);
    ASSERT_EQ(values.size(), 4u);
    // In sorted order the four values are the unnamed one, Max, Text and Zero, which puts Text at
    // index 2. The overwrite as TEXT changed its data but neither its name nor the number of
    // values.
    EXPECT_EQ(values[2].name, "Text");
    EXPECT_EQ(values[2].value, Value(std::uint32_t{5}));

    EXPECT_EQ(reg_->delete_value(CU, "Values", "text"), Error::Ok);
    EXPECT_EQ(reg_->delete_value(CU, "Values", "Text"), Error::NotFound);
    EXPECT_EQ(reg_->delete_value(CU, "Nowhere", "Text"), Error::NotFound);
    EXPECT_EQ(reg_->get_value(CU, "Values", "Text", nullptr), Error::NotFound);

    // Values on a hive itself.
    ASSERT_EQ(reg_->set_dword(Hive::LocalMachine, "", "Top", 1), Error::Ok);
    // A lone backslash addresses the hive itself, just as an empty path does.
    EXPECT_EQ(reg_->get_dword(Hive::LocalMachine, "\\", "top", &d), Error::Ok);
    EXPECT_EQ(reg_->get_dword(CU, "", "Top", &d), Error::NotFound);
}

TEST_F(RegistryTest, DeleteRemovesSubtreeOrRefusesWithSubkeys) {
    ASSERT_EQ(reg_->set_string(CU, "Tree\\A\\B\\C", "v", "deep"), Error::Ok);
    ASSERT_EQ(reg_->set_string(CU, "Tree\\A", "v", "mid"), Error::Ok);
    // AB begins with the same characters as A, so a delete that matched on a bare text prefix
    // would take it along. Its value is also the single row that the count below expects to
    // survive.
    ASSERT_EQ(reg_->set_string(CU, "Tree\\AB", "v", "sibling"), Error::Ok);

    // Passing false forbids recursion. The refusal must leave the subtree whole, which the next
    // line checks at its deepest key.
    EXPECT_EQ(reg_->delete_key(CU, "Tree\\A", false), Error::HasSubkeys);
    EXPECT_TRUE(reg_->key_exists(CU, "Tree\\A\\B\\C"));
    EXPECT_EQ(reg_->delete_key(CU, "Tree\\A\\B\\C", false), Error::Ok);  // a leaf goes without recursion
    EXPECT_FALSE(reg_->key_exists(CU, "Tree\\A\\B\\C"));

    ASSERT_EQ(reg_->set_string(CU, "Tree\\A\\B\\C", "v", "again"), Error::Ok);
    // Without the third argument the delete is recursive, and the path is matched regardless of
    // case.
    EXPECT_EQ(reg_->delete_key(CU, "TREE\\a"), Error::Ok);
    EXPECT_FALSE(reg_->key_exists(CU, "Tree\\A"));
    EXPECT_THAT(subkeys("Tree"), ElementsAre("AB"));
    EXPECT_EQ(reg_->get_string(CU, "Tree\\AB", "v", nullptr), Error::Ok);

    // Nothing of the old subtree comes back with a new key of the same name.
    ASSERT_EQ(reg_->create_key(CU, "Tree\\A"), Error::Ok);
    EXPECT_THAT(subkeys("Tree\\A"), ElementsAre());
    std::vector<ValueEntry> values;
    ASSERT_EQ(reg_->enum_values(CU, "Tree\\A", &values), Error::Ok);
    EXPECT_TRUE(values.empty());
    // The rows went too, not only the links to them.
    EXPECT_THAT(sql_rows(db_path_, "SELECT count(*) FROM key_values"), ElementsAre("1"));

    EXPECT_EQ(reg_->delete_key(CU, "Tree\\Missing"), Error::NotFound);
    // A hive cannot be deleted. Both spellings of its path are rejected as names and not reported
    // as missing.
    EXPECT_EQ(reg_->delete_key(CU, ""), Error::InvalidName);
    EXPECT_EQ(reg_->delete_key(CU, "\\"), Error::InvalidName);
    EXPECT_TRUE(reg_->key_exists(CU, "Tree\\AB"));
}

TEST_F(RegistryTest, BadNamesAreRefusedAndNothingIsWritten) {
    // The length is given because a plain literal would end at the NUL and leave just "a".
    const std::string nul("a\0b", 3);
    // Shows that length is counted in UTF-16 units. 128 characters of two units each make 256, one
    // above the limit of 255, although there are only 128 code points.
    const std::string astral128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i) s += "\xF0\x9F\x93\x88";  // 256 UTF-16 units
        return s;
    }();
    // One "d" plus 512 further levels gives a path 513 deep, one more than allowed.
    const std::string deep = [] {
        std::string s = "d";
        for (int i = 1; i < 513; ++i) s += "\\d";
        return s;
    }();
    // Three groups of bad input: empty components from doubled backslashes, names over a length or
    // depth limit or with a NUL, and bytes that are not valid UTF-8 (a cut-off sequence, an
    // overlong form, an encoded surrogate and a byte that UTF-8 never uses).
    const std::string bad_paths[] = {
        "a\\\\b", "\\\\a", "a\\\\", "\\\\\\", std::string(256, 'k'), "ok\\" + nul, "\xC3", "\xC0\xAF", "\xED\xA0\x80",
        "\xFF", astral128, deep,
    };
    // Reads, writes and deletes must all refuse the same paths, and key_exists, which has no error
    // code, must answer false.
    for (const auto& path : bad_paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(reg_->create_key(CU, path), Error::InvalidName);
        EXPECT_FALSE(reg_->last_error().empty());
        EXPECT_EQ(reg_->set_string(CU, path, "v", "x"), Error::InvalidName);
        EXPECT_EQ(reg_->get_value(CU, path, "v", nullptr), Error::InvalidName);
        EXPECT_EQ(reg_->delete_key(CU, path), Error::InvalidName);
        EXPECT_EQ(reg_->enum_subkeys(CU, path, nullptr), Error::InvalidName);
        EXPECT_FALSE(reg_->key_exists(CU, path));
    }
    for (const auto& name : {std::string(256, 'v'), nul, std::string("\xC3")}) {
        EXPECT_EQ(reg_->set_dword(CU, "Names", name, 1), Error::InvalidName);
        EXPECT_EQ(reg_->delete_value(CU, "Names", name), Error::InvalidName);
    }
    // A hive number outside the enumeration is refused the same way as a bad name.
    EXPECT_EQ(reg_->create_key(static_cast<Hive>(9), "x"), Error::InvalidName);
    // The path is checked as a whole before writing starts. Otherwise the bad path beginning with
    // "ok" would have left that parent behind, and the refused value names would have left the key
    // Names.
    EXPECT_THAT(subkeys(""), ElementsAre());

    // The limits themselves are fine: 255 characters whatever their UTF-8 length, 512 levels.
    std::string e_acute255;
    // 255 characters of two bytes each are 510 bytes, so a limit counted in bytes would wrongly
    // refuse this name.
    for (int i = 0; i < 255; ++i) e_acute255 += "\xC3\xA9";
    EXPECT_EQ(reg_->create_key(CU, std::string(255, 'k')), Error::Ok);
    EXPECT_EQ(reg_->create_key(CU, e_acute255), Error::Ok);
    EXPECT_EQ(reg_->set_dword(CU, "Names", std::string(255, 'v'), 1), Error::Ok);
    // Dropping the first "d" and its backslash leaves exactly 512 levels.
    EXPECT_EQ(reg_->create_key(CU, deep.substr(2)), Error::Ok);
    EXPECT_EQ(reg_->create_key(CU, "with space\\a/b\\\xE2\x82\xAC"), Error::Ok);
}

// Checks visibility in both directions between two open connections, then that data outlives both
// of them.
TEST_F(RegistryTest, ChangesAreSeenByOtherConnectionsAndAfterReopening) {
    auto other = Registry::open(db_path_);
    ASSERT_TRUE(other);
    ASSERT_EQ(reg_->set_string(Hive::ClassesRoot, "CLSID\\{X}\\InprocServer32", "", "/lib/x.so"), Error::Ok);
    std::string s;
    EXPECT_EQ(other->get_string(Hive::ClassesRoot, "clsid\\{x}\\inprocserver32", "", &s), Error::Ok);
    EXPECT_EQ(s, "/lib/x.so");
    ASSERT_EQ(other->delete_key(Hive::ClassesRoot, "CLSID"), Error::Ok);
    EXPECT_FALSE(reg_->key_exists(Hive::ClassesRoot, "CLSID"));

    ASSERT_EQ(reg_->set_dword(CU, "Persist", "n", 42), Error::Ok);
    // Both connections are closed before reopening, so the value read afterwards has to come from
    // the file.
    reg_.reset();
    other.reset();
    reg_ = Registry::open(db_path_);
    ASSERT_TRUE(reg_);
    std::uint32_t d = 0;
    EXPECT_EQ(reg_->get_dword(CU, "persist", "N", &d), Error::Ok);
    EXPECT_EQ(d, 42u);
    // WAL mode is stored in the database file, so this separate connection sees it too. The
    // user_version checked next is the format number, which a later test raises to provoke a
    // refusal.
    EXPECT_THAT(sql_rows(db_path_, "PRAGMA journal_mode"), ElementsAre("wal"));
    EXPECT_THAT(sql_rows(db_path_, "PRAGMA user_version"), ElementsAre("1"));
}

TEST_F(RegistryTest, CallWaitsForAnotherWriterInsteadOfFailing) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. It must succeed
    // before the registry call starts, or there would be nothing to wait for.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Holds the lock for 300 ms and then lets go. The set_dword below can return Ok only if it
    // waits that long, and the handle is closed only after the thread has been joined.
    std::thread release([db] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(reg_->set_dword(CU, "Waited", "v", 1), Error::Ok) << reg_->last_error();
    release.join();
    sqlite3_close(db);
    EXPECT_EQ(reg_->get_dword(CU, "Waited", "v", nullptr), Error::Ok);
}

TEST_F(RegistryTest, ThreadsShareOneObjectAndOwnObjects) {
    constexpr int kThreads = 8, kRounds = 60;
    std::vector<std::thread> threads;
    // One counter per thread, so the threads never write to the same element and need no lock. The
    // values are read only after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads share the fixture's object, half have their own connection.
            std::unique_ptr<Registry> own = t % 2 ? Registry::open(db_path_) : nullptr;
            Registry* r = own ? own.get() : reg_.get();
            if (!r) {
                ++failures[t];
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                // i % 10 cycles through K0 to K9, so the threads keep creating the same ten keys.
                // An enumeration in between may find fewer but not more than ten; "last" is a
                // value and does not count as a subkey.
                if (r->create_key(CU, fmt::format("Shared\\K{}\\Sub", i % 10)) != Error::Ok) ++failures[t];
                if (r->set_dword(CU, fmt::format("T{}", t), fmt::format("v{}", i), i) != Error::Ok) ++failures[t];
                if (r->set_dword(CU, "Shared", "last", i) != Error::Ok) ++failures[t];
                std::vector<std::string> names;
                if (r->enum_subkeys(CU, "Shared", &names) != Error::Ok || names.size() > 10) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(subkeys("Shared").size(), 10u);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<ValueEntry> values;
        // Key T<t> is written by one thread alone, with names v0 to v59, so a count below 60 would
        // mean a lost write.
        ASSERT_EQ(reg_->enum_values(CU, fmt::format("T{}", t), &values), Error::Ok);
        EXPECT_EQ(values.size(), static_cast<std::size_t>(kRounds));
    }
}

// Counts the keys reachable from the hives through the API.
std::size_t count_tree(Registry& reg, Hive hive, const std::string& path) {
    std::vector<std::string> names;
    if (reg.enum_subkeys(hive, path, &names) != Error::Ok) return 0;
    // Starts at 1 for the key itself, hives included: a hive holding just Tree\A counts as 3 and
    // an empty hive as 1.
    std::size_t n = 1;
    // At the hive level the name stands alone, because joining it to an empty path would produce a
    // leading backslash.
    for (const auto& name : names) n += count_tree(reg, hive, path.empty() ? name : path + "\\" + name);
    return n;
}

// Starts two copies of the helper on one new database, waits for both, and then compares what is
// left with what their loops must have written last. The expected numbers depend on the key and
// value names the helper uses, so both programs have to change together.
TEST_F(RegistryTest, TwoProcessesHammeringTheSameKeysLeaveAConsistentDatabase) {
    const fs::path fresh = dir_ / "sub" / "shared.db";  // neither directory nor file exist yet
    constexpr int kIterations = 200;
    // The moment lies 400 ms ahead so that both helpers are running and asleep by then. They wake
    // together and compete to create the directory and the database.
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + std::chrono::milliseconds(400)).time_since_epoch())
                           .count();
    std::vector<pid_t> pids;
    for (int p = 0; p < 2; ++p) {
        std::vector<std::string> args = {ZETA_REGISTRY_HAMMER, fresh.string(), std::to_string(p),
                                         std::to_string(kIterations), std::to_string(start)};
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which therefore has to stay alive and
        // unchanged until posix_spawn returns. The argument list must end in a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, ZETA_REGISTRY_HAMMER, nullptr, nullptr, argv.data(), environ), 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The exit code means something only after a normal exit, so a helper killed by a signal
        // fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    }

    auto reg = Registry::open(fresh);
    ASSERT_TRUE(reg);
    // Each process's own values are all there.
    for (int p = 0; p < 2; ++p) {
        std::vector<ValueEntry> values;
        ASSERT_EQ(reg->enum_values(CU, fmt::format("Own{}", p), &values), Error::Ok);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kIterations));
        for (int i = 0; i < kIterations; ++i) {
            std::uint32_t d = 0;
            // The helper wrote these names with a capital V; reading them with a small one checks
            // case folding across processes.
            ASSERT_EQ(reg->get_dword(CU, fmt::format("Own{}", p), fmt::format("v{}", i), &d), Error::Ok);
            EXPECT_EQ(d, static_cast<std::uint32_t>(i));
        }
    }
    // The keys both created under different spellings exist once each.
    std::vector<std::string> race;
    ASSERT_EQ(reg->enum_subkeys(CU, "race", &race), Error::Ok);
    // The helpers use i % 50 for the key number, so 200 rounds touch each of the 50 keys four
    // times. Had Race and RACE or K and k been kept apart, the counts would differ.
    ASSERT_EQ(race.size(), 50u);
    for (int j = 0; j < 50; ++j) {
        const std::string key = fmt::format("Race\\K{}", j);
        std::vector<std::string> deep;
        ASSERT_EQ(reg->enum_subkeys(CU, key, &deep), Error::Ok);
        EXPECT_EQ(deep.size(), 1u);
        EXPECT_TRUE(reg->key_exists(CU, key + "\\Deep\\Er"));
        // The last round that wrote key j is the largest i below 200 with i % 50 == j, which is
        // 150 + j: for K7 that is 157. The formula needs kIterations to be a multiple of 50.
        const std::uint32_t last = static_cast<std::uint32_t>(kIterations - 50 + j);
        for (const char* name : {"P0", "P1"}) {
            std::uint32_t d = 0;
            ASSERT_EQ(reg->get_dword(CU, key, name, &d), Error::Ok);
            EXPECT_EQ(d, last) << key << " " << name;
        }
    }
    std::string last;
    ASSERT_EQ(reg->get_string(CU, "Shared", "Last", &last), Error::Ok);
    // Both helpers write this value in each round, and either may finish last. The final text is
    // therefore "0:199" or "1:199".
    EXPECT_THAT(last, ::testing::AnyOf(fmt::format("0:{}", kIterations - 1), fmt::format("1:{}", kIterations - 1)));

    // No row is orphaned by the concurrent deletes, and the file is sound.
    std::size_t reachable = 0;
    // Walking down from the hives finds only linked keys. A row whose parent was deleted would
    // still be counted in the keys table, so the two totals would differ.
    for (Hive h : {Hive::ClassesRoot, Hive::LocalMachine, Hive::CurrentUser}) reachable += count_tree(*reg, h, "");
    EXPECT_THAT(sql_rows(fresh, "SELECT count(*) FROM keys"), ElementsAre(std::to_string(reachable)));
    EXPECT_THAT(sql_rows(fresh, "PRAGMA integrity_check"), ElementsAre("ok"));
    EXPECT_THAT(sql_rows(fresh, "PRAGMA foreign_key_check"), ElementsAre());
}

// ---- Files and paths -------------------------------------------------------

class RegistryFiles : public ::testing::Test {
protected:
    // Opens no database, since these tests decide for themselves what lies at the path beforehand.
    void SetUp() override {
        char tmpl[] = "/tmp/zeta-registry-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(RegistryFiles, UnusableFilesFailWithStoreFailedAndStayUntouched) {
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(17);
    std::string noise(8192, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());

    // Each case pairs a way to make a file with words that the error detail must contain. The
    // third starts with the 16-byte SQLite signature, its closing NUL included, so a look at the
    // signature alone would accept it. The last one sets user_version 7, above the 1 that a new
    // database carries.
    const struct {
        const char* name;
        // std::function is used because some of the makers capture the noise buffer and others
        // capture nothing.
        std::function<void(const fs::path&)> make;
        const char* says;
    } cases[] = {
        {"text", [](const fs::path& p) { write_file(p, "this is not a database\n"); }, "damaged"},
        {"noise", [&](const fs::path& p) { write_file(p, noise); }, "damaged"},
        {"header then noise",
         [&](const fs::path& p) { write_file(p, std::string("SQLite format 3\0", 16) + noise); }, "damaged"},
        {"another program's database",
         [](const fs::path& p) { sql_rows(p, "CREATE TABLE t (x); INSERT INTO t VALUES (1);"); },
         "another program"},
        {"a newer format",
         [](const fs::path& p) { sql_rows(p, "PRAGMA application_id = 1515341127; PRAGMA user_version = 7;"); },
         "newer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir_ / fmt::format("{}.db", c.name);
        c.make(p);
        // Taken before the open, so the comparison at the end shows that a refused file was not
        // altered, converted or initialised.
        const std::string before = read_file(p);
        ASSERT_FALSE(before.empty());
        Error e = Error::Ok;
        std::string detail;
        EXPECT_EQ(Registry::open(p, &e, &detail), nullptr);
        EXPECT_EQ(e, Error::StoreFailed);
        EXPECT_THAT(detail, HasSubstr(p.string()));
        EXPECT_THAT(detail, HasSubstr(c.says));
        EXPECT_EQ(read_file(p), before);
    }
}

TEST_F(RegistryFiles, DamagedPagesFailCallsWithoutCrashing) {
    const fs::path p = dir_ / "damaged.db";
    {
        // The inner scope closes the connection before the file is read. SQLite then moves the
        // write-ahead log into the main file, so the bytes read below contain the keys.
        auto reg = Registry::open(p);
        ASSERT_TRUE(reg);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(reg->set_string(CU, fmt::format("K{}\\Sub", i), "v", "x"), Error::Ok);
    }
    std::string bytes = read_file(p);
    ASSERT_GT(bytes.size(), 8192u);
    std::mt19937 rng(5);
    // Spares the first 4096 bytes, which include the SQLite header, and overwrites the rest. The
    // file still looks like a database, and the damage shows up only when later pages are read.
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
    write_file(p, bytes);

    Error e = Error::Ok;
    std::string detail;
    auto reg = Registry::open(p, &e, &detail);
    // Two outcomes are accepted: open notices the damage and says so, or it succeeds and the calls
    // that follow fail.
    if (!reg) {
        EXPECT_EQ(e, Error::StoreFailed);
        EXPECT_FALSE(detail.empty());
        return;
    }
    std::vector<std::string> names;
    EXPECT_EQ(reg->enum_subkeys(CU, "", &names), Error::StoreFailed);
    EXPECT_THAT(reg->last_error(), HasSubstr(p.string()));
    EXPECT_EQ(reg->set_string(CU, "K1\\Sub", "v", "y"), Error::StoreFailed);
    // K1 was created above, but key_exists can only answer true or false, so a failed read comes
    // out as false.
    EXPECT_FALSE(reg->key_exists(CU, "K1"));
}

TEST_F(RegistryFiles, OpenMakesPrivateDirectoriesAndRefusesADirectory) {
    const fs::path p = dir_ / "a" / "b" / "registry.db";
    ASSERT_TRUE(Registry::open(p));
    for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b"}) {
        struct stat st {};
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        // The mask removes the file type bits from st_mode. Both newly made levels must be open to
        // the owner alone, not just the innermost one.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    Error e = Error::Ok;
    std::string detail;
    EXPECT_EQ(Registry::open(dir_ / "a", &e, &detail), nullptr);
    EXPECT_EQ(e, Error::StoreFailed);
    EXPECT_THAT(detail, HasSubstr("not a regular file"));
    // A regular file now stands where a parent directory is needed, so the path below cannot be
    // created.
    write_file(dir_ / "file", "x");
    EXPECT_EQ(Registry::open(dir_ / "file" / "registry.db", &e, &detail), nullptr);
    EXPECT_EQ(e, Error::StoreFailed);
    EXPECT_EQ(Registry::open("", &e, &detail), nullptr);
    EXPECT_EQ(e, Error::StoreFailed);

    auto memory = Registry::open(":memory:", &e, &detail);
    ASSERT_TRUE(memory) << detail;
    EXPECT_EQ(memory->set_dword(CU, "M", "v", 1), Error::Ok);
    EXPECT_EQ(memory->get_dword(CU, "m", "V", nullptr), Error::Ok);
    // The name must select an in-memory database and must not end up as a file in the working
    // directory.
    EXPECT_FALSE(fs::exists(":memory:"));
}

/// Sets or unsets environment variables for one test and restores them after.
class ScopedEnv {
public:
    void set(const char* name, const char* value) {
        // Only the first call for a name saves the old value. A later one would find the value set
        // by the test itself and lose the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copied into a string, because the pointer from getenv may no longer be valid once
            // the variable is changed. A variable that was not set is remembered as nullopt.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Running in the destructor restores the environment even when a failed ASSERT leaves the test
    // early.
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Removes one source after another to show the order of precedence: ZETA_REGISTRY, then
// XDG_CONFIG_HOME, then HOME. A variable set to an empty string counts as unset.
TEST_F(RegistryFiles, DefaultPathFollowsTheEnvironment) {
    ScopedEnv env;
    env.set("ZETA_REGISTRY", "/x/reg.db");
    env.set("XDG_CONFIG_HOME", "/xdg");
    env.set("HOME", "/home/u");
    EXPECT_EQ(Registry::default_path(), "/x/reg.db");
    env.set("ZETA_REGISTRY", "");
    EXPECT_EQ(Registry::default_path(), "/xdg/zeta/registry.db");
    env.set("ZETA_REGISTRY", nullptr);
    EXPECT_EQ(Registry::default_path(), "/xdg/zeta/registry.db");
    env.set("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
    EXPECT_EQ(Registry::default_path(), "/home/u/.config/zeta/registry.db");
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(Registry::default_path(), "/home/u/.config/zeta/registry.db");

    // Points the default into the test directory, so open_default does not touch the user's own
    // registry. This works only because ZETA_REGISTRY, which would win, was unset above.
    env.set("XDG_CONFIG_HOME", dir_.c_str());
    auto reg = Registry::open_default();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->path(), (dir_ / "zeta" / "registry.db").string());
    EXPECT_TRUE(fs::exists(dir_ / "zeta" / "registry.db"));
}

}  // namespace
}  // namespace zeta::registry
