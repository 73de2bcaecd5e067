// What the command line reads from its users (setting values with units, arguments
// of dispatch calls) and how it prints automation values.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "apps/zeta/cli.h"
#include "apps/zeta/settings.h"
#include "apps/zeta/value_text.h"
#include "platform/automation/date.h"
#include "platform/automation/error_info.h"

namespace zeta::cli {
namespace {

using namespace automation;

// Rows run through find_setting and then parse_setting_value, and the expected number is in the
// base unit: 1.5GHz is 1.5e9 and 20ms is 0.02. Letter case is loose for a frequency (2mhz is 2e6)
// but not for a time, where 20Ms is refused. A level or attenuation unit is accepted without
// scaling, so "-10 dBuV" stays -10. The sign is kept as typed: -5GHz parses.
TEST(SettingValues, UnitsScaleAndWrongTextIsRefused) {
    struct Case {
        const char* setting;
        const char* text;
        std::optional<double> value;  ///< nullopt: refused
    } cases[] = {
        {"start", "1.5GHz", 1.5e9},
        {"start", "300 kHz", 3e5},
        {"start", "1e9", 1e9},
        {"start", "2M", 2e6},
        {"start", "2mhz", 2e6},
        {"rbw", "30k", 3e4},
        {"start", "+5", 5},
        {"start", "-5GHz", -5e9},
        {"start", "fast", std::nullopt},
        {"start", "5 parsecs", std::nullopt},
        {"start", "", std::nullopt},
        {"start", "1e999", std::nullopt},
        {"start", "nan", std::nullopt},
        {"start", "1,5GHz", std::nullopt},
        {"sweeptime", "20ms", 0.02},
        {"sweeptime", "1.5", 1.5},
        {"sweeptime", "20Ms", std::nullopt},
        {"sweeptime", "5us", 5e-6},
        {"attenuation", "20 dB", 20},
        {"reflevel", "-10dBm", -10},
        {"reflevel", "-10", -10},
        {"reflevel", "-10 dBuV", -10},
    };
    for (const Case& c : cases) {
        const Setting* s = find_setting(c.setting);
        // ASSERT leaves the test here, because the parse call below dereferences s.
        ASSERT_NE(s, nullptr) << c.setting;
        std::string why;
        const auto v = parse_setting_value(*s, c.text, &why);
        // A refused row must also give a reason. The continue keeps the checks below from
        // dereferencing an empty result.
        if (!c.value) {
            EXPECT_FALSE(v) << c.setting << " '" << c.text << "'";
            EXPECT_FALSE(why.empty());
            continue;
        }
        ASSERT_TRUE(v) << c.setting << " '" << c.text << "': " << why;
        // The type is settled first, since as_r8 is meant for a VT_R8 value.
        ASSERT_EQ(v->vt(), VT_R8);
        EXPECT_DOUBLE_EQ(v->as_r8(), *c.value) << c.setting << " '" << c.text << "'";
    }
}

// The two settings parse to different types, a boolean and a 32-bit integer. Passing nullptr for
// the reason shows that a caller may decline it.
TEST(SettingValues, SwitchesAndTheTimeout) {
    const Setting* rc = find_setting("range-checking");
    ASSERT_NE(rc, nullptr);
    for (const char* on : {"on", "TRUE", "yes", "1"})
        EXPECT_EQ(parse_setting_value(*rc, on, nullptr)->as_bool(), VARIANT_TRUE);
    for (const char* off : {"off", "False", "NO", "0"})
        EXPECT_EQ(parse_setting_value(*rc, off, nullptr)->as_bool(), VARIANT_FALSE);
    EXPECT_FALSE(parse_setting_value(*rc, "2", nullptr));

    const Setting* t = find_setting("Timeout");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(parse_setting_value(*t, "2500", nullptr)->as_i4(), 2500);
    EXPECT_EQ(parse_setting_value(*t, "2147483647", nullptr)->as_i4(), 2147483647);
    // One row for each way to fail: negative, fractional, one above the largest signed 32-bit
    // number, and not a number.
    for (const char* bad : {"-1", "2.5", "2147483648", "ten"})
        EXPECT_FALSE(parse_setting_value(*t, bad, nullptr)) << bad;
}

TEST(SettingValues, NamesCompareWithoutCaseAndSeparators) {
    // find_setting returns a pointer into one shared table, so equal pointers prove that both
    // spellings reach the same entry.
    EXPECT_EQ(find_setting("StartFrequency"), find_setting("start_frequency"));
    EXPECT_EQ(find_setting("START-FREQUENCY"), find_setting("start"));
    EXPECT_EQ(find_setting("nosuch"), nullptr);
    // Every name and alias leads to its own setting: no two settings share one.
    for (const Setting& s : settings()) {
        // The loop variable is a reference so that &s is the address of the table entry itself; a
        // copy would never compare equal.
        EXPECT_EQ(find_setting(s.name), &s) << s.name;
        EXPECT_EQ(find_setting(s.alias), &s) << s.alias;
        // Ties two fields of the table together: an entry without a put function must say "read
        // only" in its help, and an entry with one must not. Change both when a setting gains or
        // loses its setter.
        EXPECT_EQ(static_cast<bool>(s.put), s.help.find("read only") == std::string_view::npos) << s.name;
    }
}

TEST(Arguments, ConvertToTheParameterType) {
    Variant v;
    ASSERT_EQ(argument_value("7", VT_I2, &v), S_OK);
    EXPECT_EQ(v.vt(), VT_I2);
    EXPECT_EQ(v.as_i2(), 7);
    // 70000 is a valid number that does not fit 16 bits (at most 32767), so it is an overflow,
    // while "seven" is no number and gives a type mismatch.
    EXPECT_EQ(argument_value("70000", VT_I2, &v), DISP_E_OVERFLOW);
    EXPECT_EQ(argument_value("seven", VT_I4, &v), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(argument_value("2.5", VT_R8, &v), S_OK);
    EXPECT_EQ(v.as_r8(), 2.5);
    ASSERT_EQ(argument_value("on", VT_BOOL, &v), S_OK);
    EXPECT_EQ(v.as_bool(), VARIANT_TRUE);
    ASSERT_EQ(argument_value("a b", VT_BSTR, &v), S_OK);
    EXPECT_EQ(v.as_bstr().utf8(), "a b");
    ASSERT_EQ(argument_value("2026-12-19T05:41:53", VT_DATE, &v), S_OK);
    EXPECT_EQ(iso_date(v.as_date()), "2026-12-19T05:41:53");
    // Well-formed text with an impossible day. The test asks just for some failure, not for a
    // particular code.
    EXPECT_TRUE(failed(argument_value("2026-02-30", VT_DATE, &v)));

    // A VARIANT parameter takes what the text looks like.
    struct Guess {
        const char* text;
        VARTYPE vt;
    } guesses[] = {{"42", VT_I4},  {"-42", VT_I4},    {"4294967296", VT_R8}, {"1e3", VT_R8},
                   {"0.5", VT_R8}, {"true", VT_BOOL}, {"*IDN?", VT_BSTR},    {"str:42", VT_BSTR}};
    // 4294967296 is 2^32, too large for VT_I4, so it becomes a real. "1e3" is a whole number, yet
    // its exponent makes it a real too.
    for (const Guess& g : guesses) {
        ASSERT_EQ(argument_value(g.text, VT_VARIANT, &v), S_OK) << g.text;
        EXPECT_EQ(v.vt(), g.vt) << g.text;
    }
    // The prefix forces text and is cut off; a bare "42" would have come back as VT_I4.
    argument_value("str:42", VT_VARIANT, &v);
    EXPECT_EQ(v.as_bstr().utf8(), "42");
}

// Floats print with their own short digits, not those of the widened double: -29.185022f stays
// "-29.185022". NaN becomes JSON null because JSON has no number for it.
TEST(Printing, TextAndJsonOfValues) {
    EXPECT_EQ(variant_text(Variant(3.1e9)), "3100000000");
    EXPECT_EQ(variant_text(Variant(-45.25)), "-45.25");
    EXPECT_EQ(variant_text(Variant(0.1)), "0.1");
    EXPECT_EQ(variant_text(Variant(1e20)), "1e+20");
    EXPECT_EQ(variant_text(Variant(-15.0f)), "-15");
    EXPECT_EQ(variant_text(Variant(-29.185022f)), "-29.185022");
    EXPECT_EQ(variant_text(Variant::boolean(true)), "true");
    EXPECT_EQ(variant_text(Variant()), "");
    EXPECT_EQ(variant_json(Variant(std::nan(""))), nullptr);
    EXPECT_EQ(variant_json(Variant(std::int32_t{401})), 401);
    EXPECT_EQ(variant_json(Variant::from_utf8("DBM")), "DBM");

    // Two dimensions: rows along the first, as GetAllTraces returns points by 3.
    SafeArray a(VT_R4, {{2, 1}, {3, 1}});
    // Both indexes start at 1, and p * 10 + t makes a value name its own place: point 2, trace 3
    // holds 23. A swapped row and column would show at once.
    for (std::int32_t p = 1; p <= 2; ++p)
        for (std::int32_t t = 1; t <= 3; ++t) a.put({p, t}, Variant(static_cast<float>(p * 10 + t)));
    const Variant all = Variant::array(a);
    // Tabs part the columns and a newline parts the rows, with none after the last row.
    EXPECT_EQ(variant_text(all), "11\t12\t13\n21\t22\t23");
    EXPECT_EQ(variant_json(all).dump(), "[[11.0,12.0,13.0],[21.0,22.0,23.0]]");
}

TEST(ErrorMessages, OneLineEachPartOnce) {
    // A wrapper and the core name the same member above the lower-level text.
    const struct {
        std::u16string description;
        std::string message;
    } cases[] = {
        {u"IZetaEZ::Connect method failed\nIZetaEZ::Connect method failed\nCould not open instrument.",
         "connect: IZetaEZ::Connect method failed: Could not open instrument."},
        {u"\r\nClass: Core\r\nCondition: timeout\n\nLower-level Error:\nno answer",
         "connect: Class: Core: Condition: timeout: Lower-level Error: no answer"},
        {u"plain", "connect: plain"},
        {u"The following instrument device errors have been detected: \tCommand \tQuery ",
         "connect: The following instrument device errors have been detected: Command Query"},
    };
    for (const auto& c : cases) {
        // check takes its text from the error information set here, so the report has to come
        // first and be made anew for each case. Line breaks turn into ": ", or into a space after
        // a line that already ends in a colon; a repeated line is dropped and runs of blanks
        // shrink to one.
        report_error(E_FAIL, GUID_NULL, u"Test", c.description);
        try {
            check(E_FAIL, "connect");
            // Reached when check returns instead of throwing. ADD_FAILURE records that and lets
            // the remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const CliError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.exit_code, kExitFailure);
            EXPECT_EQ(e.hresult, E_FAIL);
        }
    }
}

}  // namespace
}  // namespace zeta::cli
