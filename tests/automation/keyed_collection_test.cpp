/*
 * Exercises KeyedCollection through its public calls: positions counted from 1, optional keys
 * compared without case, and the HRESULT of calls that must fail. Several tests build the same
 * three items with three(), act on them, and compare the whole collection through dump(). That
 * comparison catches a failed call that still changed something, or a key that ended up on the
 * wrong item. The overloads taking Variant arguments are tested for the conversions and the
 * omitted arguments that automation clients use.
 */
#include "platform/automation/keyed_collection.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace zeta::automation;

namespace {

/// Values in order, as "value" or "value=key", for whole-collection comparisons.
std::vector<std::string> dump(const KeyedCollection& c) {
    std::vector<std::string> out;
    for (const auto& e : c) {
        // Anything that is not VT_BSTR is read as VT_I4, so a test may dump only collections
        // holding text and 32-bit integers.
        std::string s = e.value.vt() == VT_BSTR ? e.value.as_bstr().utf8() : std::to_string(e.value.as_i4());
        // An item without a key has a null key, not an empty one, and prints as the bare value.
        if (!e.key.is_null()) s += "=" + e.key.utf8();
        out.push_back(s);
    }
    return out;
}

using Dump = std::vector<std::string>;

/// a=One, b, c=Three
KeyedCollection three() {
    // EXPECT rather than ASSERT here: the fatal macros return without a value, which does not
    // compile in a function that returns a collection.
    KeyedCollection c;
    EXPECT_EQ(c.add(Variant(u"a"), u"One"), S_OK);
    EXPECT_EQ(c.add(Variant(u"b")), S_OK);
    EXPECT_EQ(c.add(Variant(u"c"), u"Three"), S_OK);
    return c;
}

TEST(KeyedCollection, PositionsCountFromOneAndKeysAreOptional) {
    KeyedCollection c = three();
    EXPECT_EQ(c.count(), 3);
    EXPECT_EQ(dump(c), (Dump{"a=One", "b", "c=Three"}));
    Variant v;
    ASSERT_EQ(c.item(1, &v), S_OK);
    EXPECT_EQ(v, Variant(u"a"));
    ASSERT_EQ(c.item(3, &v), S_OK);
    EXPECT_EQ(v, Variant(u"c"));
    ASSERT_EQ(c.item(u"three", &v), S_OK);
    EXPECT_EQ(v, Variant(u"c"));

    // Starts out non-null to prove that key_of overwrites it with null for an unkeyed item.
    Bstr key(u"stale");
    ASSERT_EQ(c.key_of(2, &key), S_OK);
    EXPECT_TRUE(key.is_null());
    ASSERT_EQ(c.key_of(3, &key), S_OK);
    EXPECT_EQ(key, u"Three");  // as added
    EXPECT_EQ(c.position_of(u"THREE"), 3);
    // Positions start at 1, which leaves 0 free to mean "not found". The empty text does not match
    // the unkeyed second item.
    EXPECT_EQ(c.position_of(u""), 0);
    EXPECT_TRUE(c.contains(u"one"));
    EXPECT_FALSE(c.contains(u"b"));
}

TEST(KeyedCollection, KeysCompareWithoutCaseAndDuplicatesLeaveItUnchanged) {
    KeyedCollection c;
    ASSERT_EQ(c.add(Variant(1), u"\u00C4rger"), S_OK);  // Ä
    ASSERT_EQ(c.add(Variant(2), u"\u0394"), S_OK);      // Greek capital delta: not folded
    ASSERT_EQ(c.add(Variant(3), u"\u03B4"), S_OK);      // small delta is another key
    ASSERT_EQ(c.add(Variant(4), u"\u00D7"), S_OK);      // multiplication sign
    // U+00D7 and U+00F7 lie 0x20 apart, just like U+00C4 and U+00E4. Folding that added 0x20
    // across the whole range would take this for a duplicate and fail the add.
    ASSERT_EQ(c.add(Variant(5), u"\u00F7"), S_OK);      // division sign is not its lower case
    Variant v;
    ASSERT_EQ(c.item(u"\u00E4RGER", &v), S_OK);
    EXPECT_EQ(v, Variant(1));

    // Appending, inserting and the Variant overload must each detect the duplicate before touching
    // the items.
    const Dump before = dump(c);
    EXPECT_EQ(c.add(Variant(9), u"\u00E4rger"), E_INVALIDARG);
    EXPECT_EQ(c.add_before(Variant(9), 1, u"\u00C4RGER"), E_INVALIDARG);
    EXPECT_EQ(c.add(Variant(9), Variant(u"\u00E4rGER"), Variant::missing(), Variant::missing()), E_INVALIDARG);
    EXPECT_EQ(dump(c), before);
}

TEST(KeyedCollection, MissingPositionsAndKeysFailAndLeaveTheOutValue) {
    KeyedCollection c = three();
    // With three items, 0 and 4 are the nearest misses. The extremes catch arithmetic on the
    // position: subtracting 1 from the lowest value would overflow.
    const std::int32_t bad_positions[] = {0, -1, 4, std::numeric_limits<std::int32_t>::max(),
                                          std::numeric_limits<std::int32_t>::min()};
    for (std::int32_t p : bad_positions) {
        Variant v(u"untouched");
        Bstr key(u"untouched");
        EXPECT_EQ(c.item(p, &v), DISP_E_BADINDEX) << p;
        EXPECT_EQ(c.key_of(p, &key), DISP_E_BADINDEX) << p;
        EXPECT_EQ(c.remove(p), DISP_E_BADINDEX) << p;
        EXPECT_EQ(c.add_before(Variant(0), p), DISP_E_BADINDEX) << p;
        EXPECT_EQ(c.add_after(Variant(0), p), DISP_E_BADINDEX) << p;
        EXPECT_EQ(c.find(p), nullptr);
        EXPECT_EQ(v, Variant(u"untouched"));
        EXPECT_EQ(key, u"untouched");
    }
    // An unknown key gives E_INVALIDARG where a bad position gives DISP_E_BADINDEX. "b" is the
    // value of the unkeyed item, and values are not searched.
    for (std::u16string_view k : {u"missing", u"", u"b"}) {
        Variant v(u"untouched");
        EXPECT_EQ(c.item(k, &v), E_INVALIDARG);
        EXPECT_EQ(c.remove(k), E_INVALIDARG);
        EXPECT_EQ(v, Variant(u"untouched"));
    }
    // The position and key are valid here, so the null out pointer alone causes the error.
    EXPECT_EQ(c.item(1, nullptr), E_POINTER);
    EXPECT_EQ(c.item(u"One", nullptr), E_POINTER);
    EXPECT_EQ(c.key_of(1, nullptr), E_POINTER);
    EXPECT_EQ(dump(c), (Dump{"a=One", "b", "c=Three"}));

    KeyedCollection empty;
    Variant v;
    EXPECT_EQ(empty.item(1, &v), DISP_E_BADINDEX);
    // Inserting needs an existing item to refer to, so even position 1 is refused while the
    // collection is empty.
    EXPECT_EQ(empty.add_before(Variant(0), 1), DISP_E_BADINDEX);
    EXPECT_EQ(empty.count(), 0);
}

TEST(KeyedCollection, InsertBeforeAndAfterAPosition) {
    KeyedCollection c = three();
    // The order grows as x a b c, then x a b c y, then x a z b c y, so the item under "Three"
    // moves from position 3 to 5.
    ASSERT_EQ(c.add_before(Variant(u"x"), 1, u"X"), S_OK);
    ASSERT_EQ(c.add_after(Variant(u"y"), 4), S_OK);  // after the last is appending
    ASSERT_EQ(c.add_after(Variant(u"z"), 2, u"Z"), S_OK);
    EXPECT_EQ(dump(c), (Dump{"x=X", "a=One", "z=Z", "b", "c=Three", "y"}));
    // Keys still find their items after everything moved.
    EXPECT_EQ(c.position_of(u"three"), 5);
    EXPECT_EQ(*c.find(u"one"), Variant(u"a"));
}

TEST(KeyedCollection, RemoveShiftsLaterItemsAndFreesTheKey) {
    KeyedCollection c = three();
    ASSERT_EQ(c.remove(u"ONE"), S_OK);
    EXPECT_EQ(dump(c), (Dump{"b", "c=Three"}));
    EXPECT_FALSE(c.contains(u"One"));
    ASSERT_EQ(c.add(Variant(u"again"), u"one"), S_OK);  // the key is free once more
    ASSERT_EQ(c.remove(1), S_OK);
    EXPECT_EQ(dump(c), (Dump{"c=Three", "again=one"}));
    EXPECT_EQ(c.position_of(u"One"), 2);
    // Clearing must drop the keys along with the items, or the last add would fail as a duplicate.
    c.clear();
    EXPECT_EQ(c.count(), 0);
    EXPECT_FALSE(c.contains(u"three"));
    EXPECT_EQ(c.add(Variant(1), u"Three"), S_OK);
}

TEST(KeyedCollection, ItemTakesAnyNumberOrAStringKeyAsClientsPassThem) {
    KeyedCollection c = three();
    // The by-reference cases below refer to these locals, which therefore have to outlive the
    // table.
    std::int32_t i4 = 3;
    Bstr by_ref_key(u"one");
    Variant inner = Variant::ui1(2);
    // Fractions round to the nearest whole number and ties go to the even one: 2.5 and 1.5 both
    // give 2, the item "b". Currency counts ten-thousandths, so 30000 is position 3. The 64-bit
    // case has 1 in its low 32 bits, so cutting it down would wrongly find "a". A null value means
    // the out variant must stay as it was.
    const struct {
        const char* what;
        Variant index;
        HRESULT hr;
        const char16_t* value;
    } cases[] = {
        {"I2", Variant::i2(2), S_OK, u"b"},
        {"UI1", Variant::ui1(1), S_OK, u"a"},
        {"R8 rounds half to even down", Variant::r8(2.5), S_OK, u"b"},
        {"R4 1.5 rounds half to even up", Variant(1.5f), S_OK, u"b"},
        {"R8 3.4", Variant::r8(3.4), S_OK, u"c"},
        {"CY", Variant::cy(Currency{30000}), S_OK, u"c"},
        {"I8", Variant::i8(1), S_OK, u"a"},
        {"by reference I4", Variant::byref(VT_I4, &i4), S_OK, u"c"},
        {"by reference BSTR is a key", Variant::byref(VT_BSTR, &by_ref_key), S_OK, u"a"},
        {"by reference VARIANT", Variant::byref(VT_VARIANT, &inner), S_OK, u"b"},
        {"string key", Variant(u"THREE"), S_OK, u"c"},
        {"digits are a key, not a position", Variant(u"2"), E_INVALIDARG, nullptr},
        {"missing key", Variant(u"nope"), E_INVALIDARG, nullptr},
        {"zero", Variant(0), DISP_E_BADINDEX, nullptr},
        {"past the end", Variant(4), DISP_E_BADINDEX, nullptr},
        {"True is -1", Variant(true), DISP_E_BADINDEX, nullptr},
        {"empty is 0", Variant(), DISP_E_BADINDEX, nullptr},
        {"too large for a position", Variant::r8(1e12), DISP_E_BADINDEX, nullptr},
        {"I8 beyond 32 bits", Variant::i8(std::int64_t{1} << 32 | 1), DISP_E_BADINDEX, nullptr},
        {"null", Variant::null(), DISP_E_TYPEMISMATCH, nullptr},
        {"array", Variant(SafeArray::vector(VT_I4, 1)), DISP_E_TYPEMISMATCH, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        Variant v(u"untouched");
        EXPECT_EQ(c.item(t.index, &v), t.hr);
        EXPECT_EQ(v, Variant(t.value ? t.value : u"untouched"));
    }

    KeyedCollection d = three();
    EXPECT_EQ(d.remove(Variant::r8(2.0)), S_OK);
    EXPECT_EQ(d.remove(Variant(u"three")), S_OK);
    EXPECT_EQ(d.remove(Variant(u"three")), E_INVALIDARG);
    EXPECT_EQ(d.remove(Variant(5)), DISP_E_BADINDEX);
    EXPECT_EQ(dump(d), (Dump{"a=One"}));
}

TEST(KeyedCollection, AutomationAddTakesOptionalKeyBeforeAndAfter) {
    // Marks an omitted optional argument. As the second add shows, an empty or null variant for
    // before and after counts as omitted too.
    const Variant none = Variant::missing();
    KeyedCollection c;
    ASSERT_EQ(c.add(Variant(u"a"), none, none, none), S_OK);
    ASSERT_EQ(c.add(Variant(u"b"), Variant(u"B"), Variant(), Variant::null()), S_OK);
    ASSERT_EQ(c.add(Variant(u"c"), Variant(u""), none, none), S_OK);  // empty text is no key
    ASSERT_EQ(c.add(Variant(u"d"), Variant(42), none, none), S_OK);   // a number key becomes text
    // From a b c d this gives a e b c d; inserting f after position 1 then gives a f e b c d.
    ASSERT_EQ(c.add(Variant(u"e"), none, Variant(u"b"), none), S_OK); // before the item under key "B"
    ASSERT_EQ(c.add(Variant(u"f"), none, none, Variant::r8(1.0)), S_OK);
    EXPECT_EQ(dump(c), (Dump{"a", "f", "e", "b=B", "c", "d=42"}));
    Variant v;
    ASSERT_EQ(c.item(u"42", &v), S_OK);
    EXPECT_EQ(v, Variant(u"d"));

    const Dump before = dump(c);
    EXPECT_EQ(c.add(Variant(u"x"), none, Variant(1), Variant(2)), E_INVALIDARG);  // both before and after
    EXPECT_EQ(c.add(Variant(u"x"), none, Variant(u"nokey"), none), E_INVALIDARG);
    EXPECT_EQ(c.add(Variant(u"x"), none, none, Variant(7)), DISP_E_BADINDEX);
    EXPECT_EQ(c.add(Variant(u"x"), Variant(u"b"), none, none), E_INVALIDARG);  // duplicate
    EXPECT_EQ(c.add(Variant(u"x"), Variant(SafeArray::vector(VT_I4, 1)), none, none), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(dump(c), before);
}

TEST(KeyedCollection, StoresWhatByReferenceValuesPointAt) {
    std::int32_t x = 5;
    KeyedCollection c;
    // The value is read when it is added, so the stored item is a plain VT_I4 that ignores the
    // later change to x.
    ASSERT_EQ(c.add(Variant::byref(VT_I4, &x), u"x"), S_OK);
    x = 6;
    Variant v;
    ASSERT_EQ(c.item(u"X", &v), S_OK);
    EXPECT_EQ(v.vt(), VT_I4);
    EXPECT_EQ(v.as_i4(), 5);
}

TEST(KeyedCollection, CopiesAreIndependent) {
    KeyedCollection a = three();
    KeyedCollection b = a;
    ASSERT_EQ(b.remove(u"one"), S_OK);
    *b.find(u"three") = Variant(u"changed");
    EXPECT_EQ(dump(a), (Dump{"a=One", "b", "c=Three"}));
    EXPECT_EQ(dump(b), (Dump{"b", "changed=Three"}));
    a = b;
    EXPECT_EQ(dump(a), dump(b));
    ASSERT_EQ(a.remove(u"three"), S_OK);
    EXPECT_TRUE(b.contains(u"three"));
    KeyedCollection moved = std::move(a);
    EXPECT_EQ(dump(moved), (Dump{"b"}));
}

TEST(KeyedCollection, ManyKeyedItemsStayConsistentThroughRemovals) {
    KeyedCollection c;
    constexpr int kItems = 600;
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(c.add(Variant(i), Bstr::from_utf8("State " + std::to_string(i)).view()), S_OK);
    for (int i = 0; i < kItems; i += 2) ASSERT_EQ(c.remove(Bstr::from_utf8("STATE " + std::to_string(i)).view()), S_OK);
    ASSERT_EQ(c.count(), kItems / 2);
    for (int i = 1; i < kItems; i += 2) {
        const std::u16string key = Bstr::from_utf8("state " + std::to_string(i)).str();
        const Variant* v = c.find(key);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->as_i4(), i);
        // With the even numbers gone, the odd number i sits at (i + 1) / 2: 1 is first, 3 is
        // second and 599 is at 300.
        EXPECT_EQ(c.position_of(key), (i + 1) / 2);
        EXPECT_FALSE(c.contains(Bstr::from_utf8("state " + std::to_string(i - 1)).view()));
    }
}

}  // namespace
