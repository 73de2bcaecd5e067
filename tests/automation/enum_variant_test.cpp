// The enumerator over a list of values: batches, the end of the list, the fetched
// rule, Skip, Reset and independent clones.
#include "platform/automation/enum_variant.h"

#include <gtest/gtest.h>

using namespace zeta::automation;

namespace {

// Builds enumerators over short Variant lists and checks the status codes, counts and values that
// their calls return. Each test gets its enumerator from one helper, which also expects creation
// to return S_OK, and then steps a single cursor, so every expectation depends on the calls before
// it.
ComPtr<IEnumVARIANT> make(std::vector<Variant> values) {
    ComPtr<IEnumVARIANT> e;
    EXPECT_EQ(make_variant_enumerator(std::move(values), e.put()), S_OK);
    return e;
}

TEST(VariantEnumerator, NextInBatchesToTheEnd) {
    auto e = make({Variant::i4(1), Variant::i4(2), Variant::i4(3)});
    Variant out[2];
    std::uint32_t fetched = 99;
    EXPECT_EQ(e->Next(2, out, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(out[1], Variant::i4(2));
    // One value is left of three, so a request for two delivers it in out[0], reports a count of 1
    // and returns S_FALSE.
    EXPECT_EQ(e->Next(2, out, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(out[0], Variant::i4(3));
    EXPECT_EQ(e->Next(1, out, nullptr), S_FALSE) << "one at a time may pass no count";
    EXPECT_EQ(e->Next(2, out, nullptr), E_POINTER);
}

TEST(VariantEnumerator, SkipResetAndClone) {
    auto e = make({Variant(u"a"), Variant(u"b"), Variant(u"c")});
    EXPECT_EQ(e->Skip(1), S_OK);
    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    Variant v;
    ASSERT_EQ(clone->Next(1, &v, nullptr), S_OK);
    EXPECT_EQ(v, Variant(u"b"));
    ASSERT_EQ(clone->Next(1, &v, nullptr), S_OK);
    // The original did not move with its clone.
    ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);
    EXPECT_EQ(v, Variant(u"b"));
    // The cursor stands at 2 of 3, so skipping five runs out after one and leaves it at the end,
    // as the next call shows.
    EXPECT_EQ(e->Skip(5), S_FALSE);
    EXPECT_EQ(e->Next(1, &v, nullptr), S_FALSE);
    EXPECT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, &v, nullptr), S_OK);
    EXPECT_EQ(v, Variant(u"a"));
}

TEST(VariantEnumerator, EmptyList) {
    auto e = make({});
    Variant v;
    std::uint32_t fetched = 5;
    EXPECT_EQ(e->Next(1, &v, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    // Skipping nothing succeeds even on an empty list.
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(make_variant_enumerator({}, nullptr), E_POINTER);
}

}  // namespace
