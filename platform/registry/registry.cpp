// The registry stand-in over SQLite.
//
// Schema (PRAGMA user_version 1, PRAGMA application_id 0x5A524547 "ZREG"):
//   keys(id INTEGER PRIMARY KEY, parent -> keys.id or NULL for a hive,
//        name TEXT as first created, folded TEXT, UNIQUE(parent, folded))
//   key_values(key -> keys.id ON DELETE CASCADE, name TEXT, folded TEXT,
//              type INTEGER (1 string, 4 DWORD), data, PRIMARY KEY(key, folded))
// The hives are the rows 1 (HKEY_CLASSES_ROOT), 2 (HKEY_LOCAL_MACHINE) and
// 3 (HKEY_CURRENT_USER). "folded" is the name with ASCII and Latin-1 capitals
// lowered, so the unique constraints give case-insensitive names and ORDER BY
// folded gives case-insensitive order.
//
// Every call is one transaction: BEGIN IMMEDIATE for writes (so a create with
// parents looks up and inserts under the write lock, and two processes creating
// the same key end with one row), a deferred BEGIN for reads. The database runs in
// WAL mode so readers never wait for a writer; SQLITE_BUSY waits in SQLite's busy
// handler and the whole transaction is retried until a deadline.
#include "platform/registry/registry.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace zeta::registry {

namespace {

constexpr int kSchemaVersion = 1;
constexpr std::int32_t kApplicationId = 0x5A524547;  // "ZREG"
constexpr std::size_t kMaxNameChars = 255;
constexpr std::size_t kMaxDepth = 512;
constexpr int kBusyTimeoutMs = 5000;
// A call gives up on a database that stays locked this long (several busy waits).
constexpr auto kRetryBudget = std::chrono::seconds(15);
constexpr int kTypeString = 1;  // the platform's REG_SZ
constexpr int kTypeDword = 4;   // the platform's REG_DWORD

// The data column has no declared type, so SQLite stores what is bound without converting it, and
// the typeof checks see the real type. Values are clustered by (key, folded), which serves both
// the lookup by name and the sorted listing. The parent reference has no cascade, unlike the one
// from values to keys, so a key cannot be deleted while a child still refers to it. The three hive
// ids must agree with hive_row().
constexpr const char* kSchema = R"sql(
CREATE TABLE keys (
    id     INTEGER PRIMARY KEY,
    parent INTEGER REFERENCES keys(id),
    name   TEXT NOT NULL,
    folded TEXT NOT NULL,
    UNIQUE (parent, folded)
);
CREATE TABLE key_values (
    key    INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name   TEXT NOT NULL,
    folded TEXT NOT NULL,
    type   INTEGER NOT NULL CHECK (type IN (1, 4)),
    data   NOT NULL CHECK ((type = 1 AND typeof(data) = 'text') OR
                           (type = 4 AND typeof(data) = 'integer' AND data BETWEEN 0 AND 4294967295)),
    PRIMARY KEY (key, folded)
) WITHOUT ROWID;
INSERT INTO keys (id, parent, name, folded) VALUES
    (1, NULL, 'HKEY_CLASSES_ROOT', 'hkey_classes_root'),
    (2, NULL, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'),
    (3, NULL, 'HKEY_CURRENT_USER', 'hkey_current_user');
)sql";

/// A failure of SQLite; busy and locked ones are retried.
struct SqlError {
    // The SQLite code, possibly an extended one; compare it through is_busy() or after masking
    // with 0xFF.
    int rc;
    std::string message;
};

/// A failure the caller sees as it is (NotFound, HasSubkeys, ...).
struct OpError {
    // Thrown inside a transaction body to undo it and end the call with this code. It is not an
    // SqlError, so retry_busy lets it pass without another attempt.
    Error error;
    std::string detail;
};

// The low byte of an extended result code is its primary code. SQLITE_BUSY_SNAPSHOT, for instance,
// is 517, and 517 & 0xFF gives 5, which is SQLITE_BUSY.
bool is_busy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// ---- Names ----------------------------------------------------------------

/// Checks one key or value name: valid UTF-8, no NUL, at most 255 UTF-16 units.
bool check_name(std::string_view name, std::string* why) {
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    std::size_t units = 0;
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        char32_t cp;
        std::size_t len;
        if (c == 0) {
            *why = "contains a NUL character";
            return false;
        } else if (c < 0x80) {
            cp = c, len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte gives the length and the top bits. For the bytes C3 A9, C3 & 1F is 3
            // and len is 2; the loop below then forms (3 << 6) | 29 hex, which is U+00E9.
            cp = c & 0x1F, len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, len = 4;
        } else {
            *why = "is not valid UTF-8";
            return false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off at the end of
        // the name would be read past its end.
        if (i + len > n) {
            *why = "is not valid UTF-8";
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                *why = "is not valid UTF-8";
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The smallest code point that needs each length, indexed by len. The bytes C0 80 decode
        // to 0, below the 0x80 required for two bytes, so this overlong form of NUL is refused
        // although the test for a zero byte did not see it. Surrogates and values above U+10FFFF
        // are refused too.
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            *why = "is not valid UTF-8";
            return false;
        }
        // Code points from U+10000 up take a surrogate pair in UTF-16, so 127 of them plus one
        // ASCII letter make 255 units and still fit, while 128 do not.
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    if (units > kMaxNameChars) {
        *why = fmt::format("is longer than {} characters", kMaxNameChars);
        return false;
    }
    return true;
}

/// Lowers ASCII and Latin-1 capitals (U+00C0..U+00DE except U+00D7) of valid
/// UTF-8, the same folding the automation layer uses for names.
std::string fold(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 0x20);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // In UTF-8 the letters U+00C0 to U+00DE are C3 followed by 80 to 9E, and their small
            // forms lie 0x20 higher: C3 89 becomes C3 A9. The byte 97 is the multiplication sign,
            // which has no small form. The index then skips the second byte, as it has been dealt
            // with.
            auto d = static_cast<unsigned char>(out[i + 1]);
            if (d >= 0x80 && d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
            ++i;
        }
    }
    return out;
}

// One level of a key path. The name is a view into the caller's path, so a segment must not
// outlive that string; the folded form is its own copy.
struct Segment {
    std::string_view name;
    std::string folded;
};

// Splits at backslashes after dropping at most one at each end. An empty path, or a single
// backslash, gives no segments and so means the hive itself. "\A\B\" gives A and B, while "A\\B",
// with two backslashes between the names, fails on the empty name. On failure out may hold the
// segments parsed so far.
bool parse_path(std::string_view path, std::vector<Segment>* out, std::string* why) {
    std::string_view rest = path;
    if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    out->clear();
    if (rest.empty()) return true;
    for (;;) {
        const std::size_t cut = rest.find('\\');
        const std::string_view name = rest.substr(0, cut);
        if (name.empty()) {
            *why = fmt::format("key path \"{}\" has an empty key name", path);
            return false;
        }
        std::string reason;
        if (!check_name(name, &reason)) {
            *why = fmt::format("key name \"{}\" {}", name, reason);
            return false;
        }
        // Tested before the push, so 512 names are accepted and the 513th is refused.
        if (out->size() == kMaxDepth) {
            *why = fmt::format("key path has more than {} names", kMaxDepth);
            return false;
        }
        out->push_back({name, fold(name)});
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return true;
}

// Maps a hive to its fixed row in the keys table. Zero stands for a value outside the enum;
// parse_target rejects it before a transaction starts.
std::int64_t hive_row(Hive h) {
    switch (h) {
    case Hive::ClassesRoot: return 1;
    case Hive::LocalMachine: return 2;
    case Hive::CurrentUser: return 3;
    }
    return 0;
}

// ---- Files ----------------------------------------------------------------

/// Creates the directory that will hold path (mode 0700 for each new level).
bool ensure_parent_dir(const std::string& path, std::string* why) {
    const std::size_t slash = path.rfind('/');
    // Without a slash the file goes into the current directory, and with the slash at index 0 into
    // the root; neither needs creating.
    if (slash == std::string::npos || slash == 0) return true;
    const std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *why = fmt::format("{} is not a directory", dir);
        return false;
    }
    // Creates the levels from the top down, as mkdir makes only one. For "/a/b" it stops at index
    // 2 with "/a" and at index 4, the end, with "/a/b". Starting at 1 skips the leading slash,
    // which would give an empty prefix. EEXIST is accepted because upper levels usually exist and
    // another process may create the same one meanwhile.
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = fmt::format("cannot create directory {}: {}", prefix, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Prefers a non-empty HOME and falls back to the user database. The directory found there points
// into buf, so it is copied into the returned string before buf goes. An empty result means that
// neither source gave a directory.
std::string home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace

// ---- Names of hives and errors -------------------------------------------

std::string_view hive_name(Hive h) {
    switch (h) {
    case Hive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case Hive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser: return "HKEY_CURRENT_USER";
    }
    return "HKEY_UNKNOWN";
}

std::optional<Hive> parse_hive(std::string_view name) {
    static constexpr struct {
        std::string_view full, shortname;
        Hive hive;
    } kHives[] = {
        {"HKEY_CLASSES_ROOT", "HKCR", Hive::ClassesRoot},
        {"HKEY_LOCAL_MACHINE", "HKLM", Hive::LocalMachine},
        {"HKEY_CURRENT_USER", "HKCU", Hive::CurrentUser},
    };
    // Both sides are folded, so "HKLM", "hklm" and "Hkey_Local_Machine" all give LocalMachine. The
    // input has not been through check_name, but fold tests the bounds before it looks at a second
    // byte.
    const std::string folded = fold(name);
    for (const auto& h : kHives)
        if (folded == fold(h.full) || folded == fold(h.shortname)) return h.hive;
    return std::nullopt;
}

std::string_view error_message(Error e) {
    switch (e) {
    case Error::Ok: return "The operation completed successfully.";
    case Error::NotFound: return "The registry key or value does not exist.";
    case Error::InvalidName:
        return "The registry key or value name is not valid (an empty name in a path, a name longer than 255 "
               "characters, or a NUL or malformed character).";
    case Error::WrongType: return "The registry value has another type.";
    case Error::HasSubkeys: return "The registry key has subkeys.";
    case Error::StoreFailed: return "The registry database could not be opened, read or written.";
    }
    return "Unknown registry error.";
}

std::string_view error_name(Error e) {
    switch (e) {
    case Error::Ok: return "Ok";
    case Error::NotFound: return "NotFound";
    case Error::InvalidName: return "InvalidName";
    case Error::WrongType: return "WrongType";
    case Error::HasSubkeys: return "HasSubkeys";
    case Error::StoreFailed: return "StoreFailed";
    }
    return "Unknown";
}

// ---- The connection -------------------------------------------------------

struct Registry::Impl {
    std::string path;
    sqlite3* db = nullptr;
    mutable std::mutex mu;  // guards db, stmts and last_error
    // Keyed by the address of the SQL text, not by its contents, so Stmt must be given string
    // literals. A temporary buffer could later be reused for other SQL at the same address and
    // find the wrong statement.
    std::unordered_map<const char*, sqlite3_stmt*> stmts;
    std::string last_error;

    ~Impl() {
        // Statements go before the connection: sqlite3_close_v2 would otherwise leave it lingering
        // until the last one is finalised.
        for (auto& [sql, st] : stmts) sqlite3_finalize(st);
        if (db) sqlite3_close_v2(db);
    }

    // Copies SQLite's message into the exception at once, because a later call on the connection,
    // such as the ROLLBACK during unwinding, may replace it.
    [[noreturn]] void throw_sql(int rc) const {
        throw SqlError{rc, fmt::format("{} (SQLite error {})", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc)};
    }

    void exec(const char* sql) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_sql(rc);
    }

    void rollback() noexcept {
        // SQLite ends the transaction itself after some errors. Autocommit is back on in that
        // case, and a ROLLBACK would only fail. Errors of the ROLLBACK are ignored, as the
        // original failure is already on its way.
        if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    /// A cached prepared statement, reset when the guard goes.
    class Stmt {
    public:
        // Prepares the SQL on first use and takes it from the cache afterwards. Two live guards
        // must not share one SQL pointer, since they would drive the same sqlite3_stmt and the
        // first to go would reset the other.
        Stmt(Impl& impl, const char* sql) : impl_(impl) {
            auto it = impl.stmts.find(sql);
            if (it == impl.stmts.end()) {
                sqlite3_stmt* st = nullptr;
                const int rc = sqlite3_prepare_v3(impl.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
                if (rc != SQLITE_OK) {
                    sqlite3_finalize(st);
                    impl.throw_sql(rc);
                }
                it = impl.stmts.emplace(sql, st).first;
            }
            st_ = it->second;
        }
        ~Stmt() {
            // The reset ends the statement's read, so guards inside a transaction body are gone
            // before COMMIT runs. Its return code repeats an error that step() has already thrown
            // and is therefore not checked. Clearing the bindings keeps old arguments out of the
            // next use.
            sqlite3_reset(st_);
            sqlite3_clear_bindings(st_);
        }
        Stmt(const Stmt&) = delete;
        Stmt& operator=(const Stmt&) = delete;

        Stmt& bind(int i, std::int64_t v) {
            check(sqlite3_bind_int64(st_, i, v));
            return *this;
        }
        Stmt& bind(int i, std::string_view v) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the view needs to live only for this
            // call.
            check(sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
            return *this;
        }
        /// True for a row, false when done.
        bool step() {
            const int rc = sqlite3_step(st_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            impl_.throw_sql(rc);
        }
        int type(int col) const { return sqlite3_column_type(st_, col); }
        std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
        std::string text(int col) const {
            // The text is fetched before its byte count, the order SQLite asks for, because
            // fetching may convert the column. The count is used instead of a terminator so that a
            // NUL inside a string value survives. A NULL column gives an empty string.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
            const int n = sqlite3_column_bytes(st_, col);
            return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
        }

    private:
        void check(int rc) {
            if (rc != SQLITE_OK) impl_.throw_sql(rc);
        }
        Impl& impl_;
        sqlite3_stmt* st_ = nullptr;
    };

    /// Runs f, retrying it while the database is busy, until the deadline.
    template <class F>
    void retry_busy(F&& f) {
        // The deadline is looked at only after a failed attempt, so the last attempt may run past
        // it by its own busy wait. f may run several times and must start from fresh results each
        // time.
        const auto deadline = std::chrono::steady_clock::now() + kRetryBudget;
        for (int attempt = 0;; ++attempt) {
            try {
                f();
                return;
            } catch (const SqlError& e) {
                if (!is_busy(e.rc) || std::chrono::steady_clock::now() >= deadline) throw;
            }
            // The pauses are 1, 2, 4, 8, 16 and 32 ms, then 50 ms each: the shift stops at 1 << 6,
            // which is 64, and the outer min cuts that to 50.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 6), 50)));
        }
    }

    /// One call: a transaction around body, retried while busy; failures are
    /// recorded in last_error.
    template <class Body>
    Error run(bool write, Body&& body) {
        // Held for the whole call, including the pauses between attempts, so other threads using
        // this Registry wait, even those that only ask for last_error(). The connection is opened
        // without SQLite's own mutex and relies on this one.
        std::lock_guard lock(mu);
        try {
            retry_busy([&] {
                // Stands outside the inner try because a failed BEGIN leaves nothing to roll back.
                // COMMIT stands inside it, so a commit that fails is rolled back and, when busy,
                // the body runs again from the start.
                exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
                try {
                    body();
                    exec("COMMIT");
                } catch (...) {
                    rollback();
                    throw;
                }
            });
            return Error::Ok;
        } catch (const OpError& e) {
            // A successful call does not clear last_error, so the text belongs to the latest
            // failure and not necessarily to the latest call.
            last_error = e.detail;
            return e.error;
        } catch (const SqlError& e) {
            last_error = fmt::format("registry database {}: {}", path, e.message);
        } catch (const std::exception& e) {
            last_error = fmt::format("registry database {}: {}", path, e.what());
        } catch (...) {
            last_error = fmt::format("registry database {}: unexpected failure", path);
        }
        return Error::StoreFailed;
    }

    // Records a failure found outside a transaction and returns its code for use in a return
    // statement. It takes mu, which is not recursive, so it must not be called from a body passed
    // to run(); those throw OpError instead.
    Error fail(Error e, std::string detail) {
        std::lock_guard lock(mu);
        last_error = std::move(detail);
        return e;
    }

    /// Public calls run through here, so nothing throws out of them: running out of
    /// memory for a name or a message ends as StoreFailed (false for key_exists).
    template <class F>
    auto safely(F&& f) noexcept -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            try {
                std::lock_guard lock(mu);
                last_error = "out of memory";
            } catch (...) {
                // The lock or the text failed too: the error code below still tells.
            }
        }
        // The result type follows the lambda, so only one branch is compiled: bool for key_exists,
        // Error for the other calls.
        if constexpr (std::is_same_v<decltype(f()), bool>)
            return false;
        else
            return Error::StoreFailed;
    }

    // -- Pieces of calls, inside a transaction.

    std::optional<std::int64_t> find_key(std::int64_t id, const std::vector<Segment>& segs) {
        for (const auto& seg : segs) {
            Stmt s(*this, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
            s.bind(1, id).bind(2, seg.folded);
            if (!s.step()) return std::nullopt;
            id = s.integer(0);
        }
        return id;
    }

    // The form of find_key for calls that cannot go on without the key. The exception leaves the
    // transaction body, so run() rolls back and returns NotFound.
    std::int64_t need_key(Hive hive, std::string_view key_path, const std::vector<Segment>& segs) {
        auto id = find_key(hive_row(hive), segs);
        if (!id)
            throw OpError{Error::NotFound,
                          fmt::format("registry key {}\\{} does not exist", hive_name(hive), key_path)};
        return *id;
    }

    // Walks down like find_key but inserts each missing level. A level that exists keeps the
    // spelling it was created with: after "Software", asking for "SOFTWARE\App" adds only App. It
    // must run in a write transaction, so that no other process can insert the same key between
    // the lookup and the insert.
    std::int64_t make_key(std::int64_t id, const std::vector<Segment>& segs) {
        for (const auto& seg : segs) {
            Stmt s(*this, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
            s.bind(1, id).bind(2, seg.folded);
            if (s.step()) {
                id = s.integer(0);
                continue;
            }
            Stmt ins(*this, "INSERT INTO keys (parent, name, folded) VALUES (?1, ?2, ?3)");
            ins.bind(1, id).bind(2, seg.name).bind(3, seg.folded);
            ins.step();
            // The id column is an INTEGER PRIMARY KEY and thus the rowid itself, so this is the
            // new key's id and the parent for the next segment.
            id = sqlite3_last_insert_rowid(db);
        }
        return id;
    }

    // Expects the data column directly behind the type column. The stored type and the actual
    // SQLite type must agree and a DWORD must fit 32 bits, even though the table checks the same
    // on writing. A mismatch is reported as corruption, which is not retried and ends the call
    // with StoreFailed.
    Value read_value(const Stmt& s, int type_col, std::string_view name) {
        const std::int64_t type = s.integer(type_col);
        if (type == kTypeString && s.type(type_col + 1) == SQLITE_TEXT) return s.text(type_col + 1);
        if (type == kTypeDword && s.type(type_col + 1) == SQLITE_INTEGER) {
            const std::int64_t v = s.integer(type_col + 1);
            if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
        }
        throw SqlError{SQLITE_CORRUPT, fmt::format("value \"{}\" has a malformed type or data", name)};
    }

    // -- Opening.

    struct Header {
        std::int64_t application_id = 0;
        std::int64_t user_version = 0;
        std::int64_t tables = 0;
    };

    Header read_header() {
        Header h;
        {
            Stmt s(*this, "PRAGMA application_id");
            if (s.step()) h.application_id = s.integer(0);
        }
        {
            Stmt s(*this, "PRAGMA user_version");
            if (s.step()) h.user_version = s.integer(0);
        }
        {
            // sqlite_master lists indexes, views and triggers as well, so the count is zero only
            // for a database without any schema.
            Stmt s(*this, "SELECT count(*) FROM sqlite_master");
            if (s.step()) h.tables = s.integer(0);
        }
        return h;
    }

    /// Why this header is not one of ours, or empty when it is ours or a new file.
    static std::string refuse_header(const Header& h) {
        if (h.application_id != 0 && h.application_id != kApplicationId)
            return fmt::format("it belongs to another program (application id 0x{:08X})",
                               static_cast<std::uint32_t>(h.application_id));
        // A file with tables but no application id was set up by something else. Our own setup
        // cannot be seen in that state, because the tables and the id are committed together.
        if (h.application_id == 0 && (h.tables != 0 || h.user_version != 0))
            return "it is a database of another program";
        if (h.user_version > kSchemaVersion)
            return fmt::format("its format version {} is newer than this program reads ({})", h.user_version,
                               kSchemaVersion);
        if (h.application_id == kApplicationId && h.user_version < 1) return "its format version is missing";
        return {};
    }

    Error open(const std::string& p, std::string* why) {
        path = p;
        const bool memory = path == ":memory:";
        if (path.empty()) {
            *why = "no registry database path (set ZETA_REGISTRY or HOME)";
            return Error::StoreFailed;
        }
        if (!memory) {
            if (!ensure_parent_dir(path, why)) return Error::StoreFailed;
            struct stat st {};
            // A missing file is fine, since SQLite creates it below. A directory or a device is
            // refused here with a clearer message than SQLite would give.
            if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                *why = fmt::format("registry database {} is not a regular file", path);
                return Error::StoreFailed;
            }
        }
        const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                              SQLITE_OPEN_NOMUTEX, nullptr);
        // SQLite usually gives a connection even when opening fails, which is where the message
        // comes from; ~Impl closes it.
        if (rc != SQLITE_OK) {
            *why = fmt::format("cannot open registry database {}: {}", path,
                               db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
            return Error::StoreFailed;
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        try {
            // Look before writing anything: a file of another kind must stay as it is.
            // One read transaction, so a header another process is writing is seen whole.
            Header h;
            retry_busy([&] {
                exec("BEGIN");
                try {
                    h = read_header();
                    exec("COMMIT");
                } catch (...) {
                    rollback();
                    throw;
                }
            });
            if (std::string refusal = refuse_header(h); !refusal.empty()) {
                *why = fmt::format("registry database {} cannot be used: {}", path, refusal);
                return Error::StoreFailed;
            }
            retry_busy([&] {
                Stmt s(*this, "PRAGMA journal_mode = WAL");
                const std::string mode = s.step() ? s.text(0) : std::string();
                if (mode != "wal" && !(memory && mode == "memory"))
                    throw SqlError{SQLITE_ERROR, fmt::format("cannot switch to WAL mode (mode is \"{}\")", mode)};
            });
            // In WAL mode this setting skips the sync at each commit: a power loss may drop the
            // latest commits but does not damage the database.
            exec("PRAGMA synchronous = NORMAL");
            // SQLite keeps this setting per connection and ignores it inside a transaction, so it
            // is set here on every open. Without it, deleting a key would leave its values behind.
            exec("PRAGMA foreign_keys = ON");
            retry_busy([&] {
                exec("BEGIN IMMEDIATE");
                try {
                    // Another process may have set the file up since we looked.
                    const Header now = read_header();
                    // The code chosen here leads the handler below to the message for a file that
                    // is not a registry database.
                    if (std::string refusal = refuse_header(now); !refusal.empty())
                        throw SqlError{SQLITE_NOTADB, refusal};
                    // The tables and both header numbers are written in one transaction. If they
                    // were split, another process could see tables with application id 0 and
                    // refuse the file as foreign.
                    if (now.application_id == 0) {
                        exec(kSchema);
                        exec(fmt::format("PRAGMA application_id = {}", kApplicationId).c_str());
                        exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
                    }
                    exec("COMMIT");
                } catch (...) {
                    rollback();
                    throw;
                }
            });
        } catch (const SqlError& e) {
            const int primary = e.rc & 0xFF;
            if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
                *why = fmt::format("registry database {} is damaged or not a registry database: {}", path, e.message);
            else
                *why = fmt::format("cannot open registry database {}: {}", path, e.message);
            return Error::StoreFailed;
        }
        return Error::Ok;
    }
};

// ---- Registry -------------------------------------------------------------

Registry::Registry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Registry::~Registry() = default;

std::unique_ptr<Registry> Registry::open(const std::string& path, Error* error) {
    return open(path, error, nullptr);
}

std::unique_ptr<Registry> Registry::open(const std::string& path, Error* error, std::string* detail) {
    // Set to failure first, so each early return and the catch block leave the right code; only
    // the complete path below changes it to Ok.
    if (error) *error = Error::StoreFailed;
    try {
        std::string why;
        auto impl = std::make_unique<Impl>();
        const Error e = impl->open(path, &why);
        if (e != Error::Ok) {
            if (detail) *detail = std::move(why);
            return nullptr;
        }
        auto reg = std::unique_ptr<Registry>(new Registry(std::move(impl)));
        if (detail) detail->clear();
        if (error) *error = Error::Ok;
        return reg;
    } catch (...) {
        // Only running out of memory gets here.
        if (detail) {
            try {
                *detail = "cannot open registry database " + path + ": out of memory";
            } catch (...) {
                // No memory for the text: the null result and *error still tell.
            }
        }
        return nullptr;
    }
}

std::unique_ptr<Registry> Registry::open_default(Error* error) { return open(default_path(), error, nullptr); }

std::unique_ptr<Registry> Registry::open_default(Error* error, std::string* detail) {
    return open(default_path(), error, detail);
}

// The first usable source wins. ZETA_REGISTRY is taken as it stands, so it may also be ":memory:".
// With XDG_CONFIG_HOME set to "/cfg" the result is "/cfg/zeta/registry.db". An empty result makes
// open() fail with a message that names the variables to set.
std::string Registry::default_path() {
    if (const char* p = std::getenv("ZETA_REGISTRY"); p && *p) return p;
    // Relative XDG_CONFIG_HOME values are to be ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x) + "/zeta/registry.db";
    const std::string home = home_directory();
    if (home.empty()) return {};
    return home + "/.config/zeta/registry.db";
}

// Needs no lock, because the path is set while opening and not changed afterwards. The reference
// is valid as long as the Registry lives.
const std::string& Registry::path() const { return impl_->path; }

std::string Registry::last_error() const {
    // Returns a copy made under the lock, since another thread's failing call may replace the text
    // at any time.
    std::lock_guard lock(impl_->mu);
    return impl_->last_error;
}

namespace {

/// Checks the hive and path of a call; the reason goes to why.
bool parse_target(Hive hive, std::string_view path, std::vector<Segment>* segs, std::string* why) {
    if (hive_row(hive) == 0) {
        *why = fmt::format("unknown hive {}", static_cast<int>(hive));
        return false;
    }
    return parse_path(path, segs, why);
}

// Unlike a key name in a path, a value name may be empty, because check_name accepts that.
bool parse_value_name(std::string_view name, std::string* why) {
    std::string reason;
    if (check_name(name, &reason)) return true;
    *why = fmt::format("value name \"{}\" {}", name, reason);
    return false;
}

}  // namespace

// Creates missing parents too, and succeeds when the key already exists. An empty path adds
// nothing, as the hive row is already there.
Error Registry::create_key(Hive hive, std::string_view path) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why)) return impl_->fail(Error::InvalidName, why);
        return impl_->run(true, [&] { impl_->make_key(hive_row(hive), segs); });
    });
}

// A false result covers a missing key, an invalid path and a database failure alike; the last two
// also leave their reason in last_error().
bool Registry::key_exists(Hive hive, std::string_view path) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why)) {
            impl_->fail(Error::InvalidName, why);
            return false;
        }
        bool found = false;
        const Error e = impl_->run(false, [&] { found = impl_->find_key(hive_row(hive), segs).has_value(); });
        return e == Error::Ok && found;
    });
}

Error Registry::delete_key(Hive hive, std::string_view path, bool recursive) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why)) return impl_->fail(Error::InvalidName, why);
        // Without this check an empty path would resolve to the hive's own row and the statement
        // below would delete it.
        if (segs.empty())
            return impl_->fail(Error::InvalidName, fmt::format("the hive {} cannot be deleted", hive_name(hive)));
        return impl_->run(true, [&] {
            const std::int64_t id = impl_->need_key(hive, path, segs);
            // The check and the deletion share one write transaction, so no other process can add
            // a subkey between them.
            if (!recursive) {
                Impl::Stmt s(*impl_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
                s.bind(1, id);
                if (s.step())
                    throw OpError{Error::HasSubkeys,
                                  fmt::format("registry key {}\\{} has subkeys", hive_name(hive), path)};
            }
            // The values go with their keys (ON DELETE CASCADE).
            Impl::Stmt del(*impl_,
                           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON "
                           "k.parent = sub.id) DELETE FROM keys WHERE id IN sub");
            // The CTE starts with this key and adds children level by level; for a key without
            // subkeys it holds just one id. The whole subtree must go in a single DELETE, because
            // SQLite checks the parent references when the statement ends. Deleting the parent by
            // itself first would fail.
            del.bind(1, id);
            del.step();
        });
    });
}

Error Registry::set_value(Hive hive, std::string_view path, std::string_view name, const Value& value) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why) || !parse_value_name(name, &why))
            return impl_->fail(Error::InvalidName, why);
        const std::string folded = fold(name);
        return impl_->run(true, [&] {
            // Missing keys are created in the same transaction as the value, so if the value
            // cannot be written the new keys vanish as well.
            const std::int64_t id = impl_->make_key(hive_row(hive), segs);
            // An existing value keeps the letter case of its name.
            Impl::Stmt s(*impl_,
                         "INSERT INTO key_values (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
                         "ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
            s.bind(1, id).bind(2, name).bind(3, folded);
            if (const auto* text = std::get_if<std::string>(&value))
                s.bind(4, std::int64_t{kTypeString}).bind(5, *text);
            else
                s.bind(4, std::int64_t{kTypeDword}).bind(5, std::int64_t{std::get<std::uint32_t>(value)});
            // On a conflict both type and data are replaced, so a string can become a DWORD. The
            // DWORD was widened to 64 bits before binding, so 0xFFFFFFFF is stored as 4294967295
            // and not as -1, which the table's range check would refuse.
            s.step();
        });
    });
}

Error Registry::set_string(Hive hive, std::string_view path, std::string_view name, std::string_view value) {
    return set_value(hive, path, name, Value(std::string(value)));
}

Error Registry::set_dword(Hive hive, std::string_view path, std::string_view name, std::uint32_t value) {
    return set_value(hive, path, name, Value(value));
}

// Tells a missing key and a missing value apart only in the message; both return NotFound.
Error Registry::get_value(Hive hive, std::string_view path, std::string_view name, Value* out) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why) || !parse_value_name(name, &why))
            return impl_->fail(Error::InvalidName, why);
        const std::string folded = fold(name);
        Value value;
        const Error e = impl_->run(false, [&] {
            const std::int64_t id = impl_->need_key(hive, path, segs);
            Impl::Stmt s(*impl_, "SELECT type, data FROM key_values WHERE key = ?1 AND folded = ?2");
            s.bind(1, id).bind(2, folded);
            if (!s.step())
                throw OpError{Error::NotFound, fmt::format("registry key {}\\{} has no value \"{}\"", hive_name(hive),
                                                           path, name)};
            value = impl_->read_value(s, 0, name);
        });
        // out is written only after the commit, so a failed call leaves it as it was. With a null
        // out the call just tests that the value exists and is readable.
        if (e == Error::Ok && out) *out = std::move(value);
        return e;
    });
}

Error Registry::get_string(Hive hive, std::string_view path, std::string_view name, std::string* out) {
    return impl_->safely([&] {
        // Reads through get_value, whose transaction and lock have ended by the time the type is
        // looked at. That is why fail() can take the lock here.
        Value v;
        const Error e = get_value(hive, path, name, &v);
        if (e != Error::Ok) return e;
        auto* s = std::get_if<std::string>(&v);
        if (!s)
            return impl_->fail(Error::WrongType, fmt::format("registry value \"{}\" is a DWORD, not a string", name));
        if (out) *out = std::move(*s);
        return Error::Ok;
    });
}

Error Registry::get_dword(Hive hive, std::string_view path, std::string_view name, std::uint32_t* out) {
    // No conversion takes place: a string such as "5" gives WrongType, and out stays as it was.
    return impl_->safely([&] {
        Value v;
        const Error e = get_value(hive, path, name, &v);
        if (e != Error::Ok) return e;
        auto* d = std::get_if<std::uint32_t>(&v);
        if (!d)
            return impl_->fail(Error::WrongType, fmt::format("registry value \"{}\" is a string, not a DWORD", name));
        if (out) *out = *d;
        return Error::Ok;
    });
}

Error Registry::delete_value(Hive hive, std::string_view path, std::string_view name) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why) || !parse_value_name(name, &why))
            return impl_->fail(Error::InvalidName, why);
        const std::string folded = fold(name);
        return impl_->run(true, [&] {
            const std::int64_t id = impl_->need_key(hive, path, segs);
            Impl::Stmt s(*impl_, "DELETE FROM key_values WHERE key = ?1 AND folded = ?2");
            s.bind(1, id).bind(2, folded);
            s.step();
            // Counts the rows of the DELETE that just ran. The mutex is still held, so no other
            // statement on this connection can have changed the number.
            if (sqlite3_changes(impl_->db) == 0)
                throw OpError{Error::NotFound, fmt::format("registry key {}\\{} has no value \"{}\"", hive_name(hive),
                                                           path, name)};
        });
    });
}

// Lists direct children only, under the names they were created with. The order is that of the
// folded names' UTF-8 bytes, so "alpha" comes before "Beta" although a capital B sorts before a
// small a.
Error Registry::enum_subkeys(Hive hive, std::string_view path, std::vector<std::string>* out) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why)) return impl_->fail(Error::InvalidName, why);
        std::vector<std::string> names;
        const Error e = impl_->run(false, [&] {
            // The body may run again after a busy failure, and names from the first attempt would
            // then appear twice.
            names.clear();
            const std::int64_t id = impl_->need_key(hive, path, segs);
            Impl::Stmt s(*impl_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded");
            s.bind(1, id);
            while (s.step()) names.push_back(s.text(0));
        });
        if (e == Error::Ok && out) *out = std::move(names);
        return e;
    });
}

Error Registry::enum_values(Hive hive, std::string_view path, std::vector<ValueEntry>* out) {
    return impl_->safely([&] {
        std::vector<Segment> segs;
        std::string why;
        if (!parse_target(hive, path, &segs, &why)) return impl_->fail(Error::InvalidName, why);
        std::vector<ValueEntry> values;
        const Error e = impl_->run(false, [&] {
            values.clear();
            const std::int64_t id = impl_->need_key(hive, path, segs);
            Impl::Stmt s(*impl_, "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY folded");
            s.bind(1, id);
            while (s.step()) {
                std::string name = s.text(0);
                // One malformed value throws and fails the whole listing, so the caller gets no
                // partial list. The name is moved only after this call, which needs it for the
                // message.
                Value v = impl_->read_value(s, 1, name);
                values.push_back({std::move(name), std::move(v)});
            }
        });
        if (e == Error::Ok && out) *out = std::move(values);
        return e;
    });
}

}  // namespace zeta::registry
