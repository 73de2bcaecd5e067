/*
 * Pins down the value types of the automation layer: how a SafeArray numbers its dimensions, lays
 * out its elements and checks indices, and how a Variant copies, compares and refers to outside
 * storage. Elements are reached by index lists within the array's own bounds (get, put) or by
 * zero-based position in the typed data view; the first two tests write by one way and read by the
 * other.
 */
#include "platform/automation/variant.h"

#include <gtest/gtest.h>

#include "platform/automation/object.h"

namespace za = zeta::automation;
using namespace zeta::automation;

TEST(SafeArray, TwoDimensionsStoreFirstIndexFastest) {
    // Each pair is an element count, then a lower bound: the first dimension runs from 1 to 3, the
    // second from 1 to 2.
    SafeArray a(VT_R4, {{3, 1}, {2, 1}});
    EXPECT_EQ(a.dims(), 2u);
    EXPECT_EQ(a.lbound(1), 1);
    EXPECT_EQ(a.ubound(1), 3);
    EXPECT_EQ(a.ubound(2), 2);
    std::size_t off = 99;
    const std::int32_t idx[] = {2, 2};
    ASSERT_EQ(a.offset_of(idx, &off), S_OK);
    EXPECT_EQ(off, 4u);  // (2-1) + (2-1)*3
    ASSERT_EQ(a.put({3, 1}, Variant(1.5f)), S_OK);
    EXPECT_EQ(a.data<float>()[2], 1.5f);
    Variant v;
    // Index 4 lies past the upper bound 3; a single index for two dimensions fails with the same
    // code.
    EXPECT_EQ(a.get({4, 1}, &v), DISP_E_BADINDEX);
    EXPECT_EQ(a.get({1}, &v), DISP_E_BADINDEX);
    std::int32_t lb = 0;
    EXPECT_EQ(a.lbound(3, &lb), DISP_E_BADINDEX);
}

TEST(SafeArray, NegativeLowerBoundAndTypedAccess) {
    SafeArray a = SafeArray::vector(VT_BSTR, 2, -5);
    // Two elements from -5 have the indices -5 and -4, so position 1 is index -4.
    a.data<Bstr>()[1] = Bstr(u"x");
    Variant v;
    ASSERT_EQ(a.get({-4}, &v), S_OK);
    EXPECT_EQ(v, Variant(u"x"));
    EXPECT_THROW(a.data<float>(), HResultError);
}

TEST(Variant, CopyIsDeepForArraysAndStrings) {
    Variant a(SafeArray::vector(VT_UI1, 3));
    Variant b = a;
    b.as_array()->data<std::uint8_t>()[0] = 7;
    EXPECT_EQ(a.as_array()->data<std::uint8_t>()[0], 0);
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.vt(), VT_ARRAY | VT_UI1);
}

TEST(Variant, BoolIsMinusOneAndPointersDoNotBecomeBool) {
    EXPECT_EQ(Variant(true).as_bool(), -1);
    EXPECT_EQ(Variant(false).as_bool(), 0);
    EXPECT_EQ(Variant(u"text").vt(), VT_BSTR);
    EXPECT_TRUE(Variant::missing().is_missing());
}

TEST(Variant, ByReferenceReadsAndWritesThrough) {
    std::int32_t target = 1;
    Variant ref = Variant::byref(VT_I4, &target);
    EXPECT_EQ(ref.deref(), Variant(1));
    ASSERT_EQ(ref.assign_through(Variant(5)), S_OK);
    EXPECT_EQ(target, 5);
    Variant inner(u"a");
    Variant vref = Variant::byref(VT_VARIANT, &inner);
    // Writing through a VT_VARIANT reference can change the target's type, here from string to
    // double.
    ASSERT_EQ(vref.assign_through(Variant(2.5)), S_OK);
    EXPECT_EQ(inner, Variant(2.5));
}

TEST(Vartype, Names) {
    EXPECT_EQ(vartype_name(VT_ARRAY | VT_R4), "VT_ARRAY|VT_R4");
    EXPECT_EQ(vartype_name(VT_BYREF | VT_VARIANT), "VT_BYREF|VT_VARIANT");
    EXPECT_TRUE(is_valid_vartype(VT_ARRAY | VT_VARIANT));
    EXPECT_FALSE(is_valid_vartype(VT_ARRAY | VT_EMPTY));
    EXPECT_FALSE(is_valid_vartype(0x8000 | VT_I4));
}

TEST(SafeArray, BytesTakesItsStorageOver) {
    std::vector<std::uint8_t> bytes{1, 2, 3, 250};
    const std::uint8_t* storage = bytes.data();
    SafeArray a = SafeArray::bytes(std::move(bytes), 1);
    EXPECT_EQ(a.element_type(), VT_UI1);
    EXPECT_EQ(a.dims(), 1u);
    std::int32_t lb = 0, ub = 0;
    EXPECT_EQ(a.lbound(1, &lb), S_OK);
    EXPECT_EQ(a.ubound(1, &ub), S_OK);
    EXPECT_EQ(lb, 1);
    EXPECT_EQ(ub, 4);
    EXPECT_EQ(a.data<std::uint8_t>().data(), storage);  // not copied
    EXPECT_EQ(a, SafeArray::from<std::uint8_t>(VT_UI1, std::vector<std::uint8_t>{1, 2, 3, 250}, 1));
    EXPECT_EQ(SafeArray::bytes({}).size(), 0u);
    EXPECT_EQ(SafeArray::bytes({1}, INT32_MAX).size(), 1u);  // the upper bound is INT32_MAX itself
    // A second element would need the upper bound INT32_MAX + 1, which a 32-bit signed index
    // cannot hold.
    EXPECT_THROW(SafeArray::bytes({1, 2}, INT32_MAX), HResultError);
}
