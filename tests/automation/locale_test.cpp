// The conversions under a process locale whose decimal separator is a comma: text
// must still use a period both ways. This executable switches its own process
// locale, which nothing else of ours ever does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/automation/convert.h"
#include "platform/automation/date.h"

extern char** environ;

using namespace zeta::automation;

namespace {

const char* const kLocaleNames[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                                    "it_IT.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "ru_RU.UTF-8", "de_DE",
                                    "fr_FR"};

bool comma_locale_active() {
    const std::lconv* lc = std::localeconv();
    return lc && lc->decimal_point && std::strcmp(lc->decimal_point, ",") == 0;
}

bool try_installed_locales(std::string* chosen) {
    for (const char* name : kLocaleNames) {
        if (std::setlocale(LC_ALL, name) && comma_locale_active()) {
            *chosen = name;
            return true;
        }
    }
    std::setlocale(LC_ALL, "C");
    return false;
}

// Runs a program found on PATH without a shell; true when it exits with status 0.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Compiles a comma locale from the system's locale sources into dir and points
// LOCPATH at it.
bool build_locale(const std::string& dir, std::string* chosen) {
    for (const char* source : {"de_DE", "fr_FR", "nl_NL"}) {
        const std::string name = std::string(source) + ".UTF-8";
        if (!run({"localedef", "-c", "-i", source, "-f", "UTF-8", dir + "/" + name})) continue;
        setenv("LOCPATH", dir.c_str(), 1);
        for (const std::string& n : {name, std::string(source) + ".utf8"}) {
            if (std::setlocale(LC_ALL, n.c_str()) && comma_locale_active()) {
                *chosen = n + " (built in " + dir + ")";
                return true;
            }
        }
        unsetenv("LOCPATH");
    }
    std::setlocale(LC_ALL, "C");
    return false;
}

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (try_installed_locales(&chosen_)) return;
        std::string templ = (std::filesystem::temp_directory_path() / "zeta-locale-XXXXXX").string();
        if (mkdtemp(templ.data())) {
            dir_ = templ;
            if (build_locale(dir_, &chosen_)) return;
        }
        GTEST_SKIP() << "no locale with a comma as decimal separator is installed, and localedef could not build "
                        "one (it needs the Debian package 'locales')";
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    std::string chosen_;
    std::string dir_;
};

TEST_F(CommaLocale, FormattingAndParsingKeepThePeriod) {
    RecordProperty("locale", chosen_);
    // The C library itself now writes a comma, so a period below is our own doing.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    ASSERT_STREQ(buf, "1,5") << "locale " << chosen_ << " is not in effect";

    EXPECT_EQ(format_r8(1.5), u"1.5");
    EXPECT_EQ(format_r8(1234567.25), u"1234567.25");
    EXPECT_EQ(format_r8(-1.5e-7), u"-1.5E-07");
    EXPECT_EQ(format_r8(1e20), u"1E+20");
    EXPECT_EQ(format_r4(0.25f), u"0.25");
    EXPECT_EQ(format_cy(Currency{125000}), u"12.5");

    double d = 0;
    ASSERT_EQ(parse_r8(u" 1.5 ", &d), S_OK);
    EXPECT_EQ(d, 1.5);
    ASSERT_EQ(parse_r8(u"-2.5e-3", &d), S_OK);
    EXPECT_EQ(d, -0.0025);
    EXPECT_EQ(parse_r8(u"1,5", &d), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(parse_r8(u"1.234,5", &d), DISP_E_TYPEMISMATCH);

    const struct {
        Variant src;
        VARTYPE vt;
        Variant expected;
    } cases[] = {
        {Variant(2.5), VT_BSTR, Variant(u"2.5")},
        {Variant(0.1f), VT_BSTR, Variant(u"0.1")},
        {Variant::cy({-15000}), VT_BSTR, Variant(u"-1.5")},
        {Variant(u"2.5"), VT_R8, Variant(2.5)},
        {Variant(u"2.5"), VT_R4, Variant(2.5f)},
        {Variant(u"2.5"), VT_I4, Variant::i4(2)},
        {Variant(u"12.3456"), VT_CY, Variant::cy({123456})},
        {Variant(u"True"), VT_BOOL, Variant(true)},
        {Variant::date(36880.677523148148), VT_BSTR, Variant(u"12/20/2000 4:15:38 PM")},
        {Variant(u"2000-12-20T16:15:38.5"), VT_DATE,
         Variant::date(36880.0 + (16 * 3600 + 15 * 60 + 38.5) / 86400.0)},
    };
    for (const auto& c : cases) {
        Variant r;
        ASSERT_EQ(change_type(r, c.src, c.vt), S_OK) << debug_string(c.src);
        EXPECT_EQ(r, c.expected) << debug_string(c.src);
    }
    Variant r;
    EXPECT_EQ(change_type(r, Variant(u"2,5"), VT_R8), DISP_E_TYPEMISMATCH);
}

}  // namespace
