// The conversions under a process locale whose decimal separator is a comma: text
// must still use a period both ways. This executable switches its own process
// locale, which nothing else of ours ever does.
#include <gtest/gtest.h>


#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/automation/convert.h"
#include "platform/automation/date.h"
#include "tests/support/comma_locale.h"

using namespace zeta::automation;

namespace {

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (!locale_.available()) GTEST_SKIP() << zeta::testing::CommaLocale::why();
        ASSERT_TRUE(locale_.enter()) << locale_.name();
        chosen_ = locale_.description();
    }
    void TearDown() override { zeta::testing::CommaLocale::leave(); }

    zeta::testing::CommaLocale locale_;
    std::string chosen_;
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
