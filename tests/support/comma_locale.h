// A C library locale whose decimal separator is a comma, for the tests that show our
// number texts do not follow the process locale:
//
//   zeta::testing::CommaLocale comma;            // finds or builds one
//   if (!comma.available()) GTEST_SKIP() << comma.why();
//   ASSERT_TRUE(comma.enter());                  // setlocale(LC_ALL, ...)
//   ... format and parse ...
//   zeta::testing::CommaLocale::leave();         // back to "C"
//
// An installed locale is taken when there is one; otherwise one is compiled with
// localedef from the system's locale sources into a private scratch directory, which
// LOCPATH names while the object lives. The destructor goes back to "C", unsets
// LOCPATH and removes the directory.
#pragma once

#include <string>

namespace zeta::testing {

/// True when the C library's current locale writes a comma as decimal separator.
bool comma_locale_active();

class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool available() const { return !name_.empty(); }
    /// The name setlocale takes ("de_DE.UTF-8").
    const std::string& name() const { return name_; }
    /// The name, and where it was built when it was.
    std::string description() const;
    /// Why there is none (for a skip message).
    static const char* why();

    /// Switches the C library (LC_ALL) to the locale; false when that fails.
    bool enter() const;
    /// Back to the "C" locale.
    static void leave();

private:
    std::string name_;
    std::string dir_;
};

}  // namespace zeta::testing
