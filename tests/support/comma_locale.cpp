/*
 * Looks through a fixed list of installed locales, then tries compiling one, and keeps the first
 * name that setlocale accepts and whose separator proves to be a comma. An empty name_ means none
 * was found, and a non-empty dir_ means there is a scratch directory to clean up. The locale and
 * LOCPATH belong to the whole process, so probing and leaving both end in "C", not in whatever was
 * set before.
 */
#include "tests/support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tests/support/child_process.h"

namespace zeta::testing {

namespace {

const char* const kInstalled[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8",
                                  "it_IT.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8", "ru_RU.UTF-8", "de_DE",
                                  "fr_FR"};
const char* const kSources[] = {"de_DE", "fr_FR", "nl_NL"};

bool works(const std::string& name) {
    const bool ok = std::setlocale(LC_ALL, name.c_str()) && comma_locale_active();
    std::setlocale(LC_ALL, "C");
    return ok;
}

}  // namespace

bool comma_locale_active() {
    const std::lconv* lc = std::localeconv();
    return lc && lc->decimal_point && std::strcmp(lc->decimal_point, ",") == 0;
}

CommaLocale::CommaLocale() {
    for (const char* name : kInstalled)
        if (works(name)) {
            name_ = name;
            return;
        }
    // mkdtemp fills in the X characters in place, so dir_ is assigned only once the directory
    // exists and the destructor has something to remove.
    std::string templ = (std::filesystem::temp_directory_path() / "zeta-locale-XXXXXX").string();
    if (!mkdtemp(templ.data())) return;
    dir_ = templ;
    for (const char* source : kSources) {
        const std::string built = std::string(source) + ".UTF-8";
        if (!run_quietly({"localedef", "-c", "-i", source, "-f", "UTF-8", dir_ + "/" + built})) continue;
        // Must come before works(), as setlocale finds the compiled locale only through LOCPATH.
        setenv("LOCPATH", dir_.c_str(), 1);
        for (const std::string& n : {built, std::string(source) + ".utf8"})
            if (works(n)) {
                name_ = n;
                return;
            }
        unsetenv("LOCPATH");
    }
}

CommaLocale::~CommaLocale() {
    leave();
    if (dir_.empty()) return;
    unsetenv("LOCPATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string CommaLocale::description() const {
    if (name_.empty() || dir_.empty() || !std::getenv("LOCPATH")) return name_;
    return name_ + " (built in " + dir_ + ")";
}

const char* CommaLocale::why() {
    return "no locale with a comma as decimal separator is installed, and localedef could not build one (it needs "
           "the Debian package 'locales')";
}

bool CommaLocale::enter() const { return !name_.empty() && std::setlocale(LC_ALL, name_.c_str()) && comma_locale_active(); }

void CommaLocale::leave() { std::setlocale(LC_ALL, "C"); }

}  // namespace zeta::testing
