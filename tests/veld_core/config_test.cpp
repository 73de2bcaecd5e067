// The configuration record's defaults and environment overrides, and driver loading failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/veld_core/veld_core.h"

namespace {

using zeta::veld::CoreConfig;
using zeta::veld::Driver;

// Checks how settings are read from the environment, how driver loading reports failure, and how
// error codes become text. from_environment() reads the variables anew on each call, so a test
// sets them first and then asks for a fresh CoreConfig. Timeouts and port stay text that may be
// absent, while the unit word becomes a number. Driver::load returns null on failure and puts the
// reason in the string passed to it.
TEST(VeldConfig, DefaultsAndEnvironment) {
    for (const char* v : {"ZETA_VELD_CLIENT_TIMEOUT", "ZETA_VELD_SERVER_TIMEOUT", "ZETA_VELD_REPORT_LEVEL",
                          "ZETA_VELD_SERVER_PORT", "ZETA_VELD_UNIT_WORD"})
        unsetenv(v);
    CoreConfig c = CoreConfig::from_environment();
    EXPECT_EQ(c.client_timeout, "120");
    EXPECT_EQ(c.server_timeout, "25");
    EXPECT_EQ(c.report_level, "1");
    EXPECT_FALSE(c.server_port.has_value());
    EXPECT_EQ(c.unit_word, 0);

    setenv("ZETA_VELD_CLIENT_TIMEOUT", "0", 1);
    // Unset and empty differ: unset gives the default "25", empty gives no value.
    setenv("ZETA_VELD_SERVER_TIMEOUT", "", 1);  // empty: left to the driver
    setenv("ZETA_VELD_SERVER_PORT", "0x1234", 1);
    // A leading zero means octal, so "017" is 1 * 8 + 7 = 15.
    setenv("ZETA_VELD_UNIT_WORD", "017", 1);
    c = CoreConfig::from_environment();
    EXPECT_EQ(c.client_timeout, "0");
    EXPECT_FALSE(c.server_timeout.has_value());
    EXPECT_EQ(c.server_port, "0x1234");
    EXPECT_EQ(c.unit_word, 15);
    setenv("ZETA_VELD_UNIT_WORD", "7x", 1);  // not a number: the default stays
    EXPECT_EQ(CoreConfig::from_environment().unit_word, 0);
    // The environment belongs to the whole process, so values left here would reach later tests.
    for (const char* v : {"ZETA_VELD_CLIENT_TIMEOUT", "ZETA_VELD_SERVER_TIMEOUT", "ZETA_VELD_SERVER_PORT",
                          "ZETA_VELD_UNIT_WORD"})
        unsetenv(v);
}

TEST(VeldConfig, LoadFailuresAreReported) {
    std::string why;
    EXPECT_EQ(Driver::load("", &why), nullptr);
    EXPECT_FALSE(why.empty());
    // Emptied between the loads, so that an earlier reason cannot satisfy the next check.
    why.clear();
    EXPECT_EQ(Driver::load("no_such_driver42", &why), nullptr);
    EXPECT_FALSE(why.empty());
    why.clear();
    EXPECT_EQ(Driver::load("/nonexistent/dir/nvtcpi31.so", &why), nullptr);
    EXPECT_NE(why.find("nonexistent"), std::string::npos);
    // A library without the entry function.
    why.clear();
    // The maths library itself loads, so the failure comes from looking up the entry, and the
    // reason has to name that symbol.
    EXPECT_EQ(Driver::load("libm.so.6", &why, "nvtcpi_getentry"), nullptr);
    EXPECT_NE(why.find("nvtcpi_getentry"), std::string::npos);
}

TEST(VeldConfig, ErrorTexts) {
    EXPECT_EQ(zeta::veld::error_text(0), "no error");
    EXPECT_EQ(zeta::veld::error_text(15), "timeout");
    // A code without a text of its own is reported by its number.
    EXPECT_EQ(zeta::veld::error_text(777), "driver error 777");
}

}  // namespace
