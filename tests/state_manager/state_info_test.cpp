// The state list model: item bags through PropertyBagHack, StateInfo's persisted
// form in a property bag (the count and Stateinfoitem1 ...), reading it back, the
// keyed look-up, and the 16-bit count's limit.
#include "tests/state_manager/state_fixture.h"

namespace zeta::state::testing {
namespace {

using namespace automation;

// The tests build lists of items, write them to property bags and read them back, comparing names,
// data and result codes at each stage. One item becomes a byte array through its PropertyBagHack
// interface; StateInfo stores one such array per item beside a count, and ReadProperties rebuilds
// the list from both. Failing reads and writes are checked for what they leave behind as well as
// for the error. No test here calls connect_analyzer, so make_info leaves the setup interface
// unset and no instrument data is captured.
class StateInfoTest : public StateManagerTest {};

TEST_F(StateInfoTest, ItemBagHoldsTheFiveValuesInOrderAndRoundTrips) {
    // Zero, values above 127, '#' and a line feed are included so that any step treating the data
    // as text would show up as a difference.
    const std::vector<std::uint8_t> data = {0, 1, 2, 0xFF, 0x80, '#', '\n'};
    struct Case {
        const char* what;
        ComPtr<_ItemStateInfo> it;
        bool has_data;
    };
    const Case cases[] = {
        {"never captured", item("State 1", "K2602B", "A.03.05", ""), false},
        {"multi-line description", item("Bias", "K2601B", "A.03.03", "line one\r\nline two\n\ttab", &data), true},
        {"texts beyond ASCII", item("Zustand \xC3\xA4\xE2\x82\xAC", "K2611", "*", "\xE6\x97\xA5", &data), true},
        {"empty texts", item("", "", "", "", &data), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<PropertyBagHack> hack = c.it.try_query<PropertyBagHack>();
        ASSERT_TRUE(hack);
        Variant bytes;
        ASSERT_EQ(hack->WritePropertiesToVariant(&bytes), S_OK);
        ASSERT_EQ(bytes.vt(), VT_ARRAY | VT_UI1);

        auto bag = make_object<PropertyBag>();
        ASSERT_EQ(bag->set_contents(bytes), S_OK);
        // The same five names are expected in each case, so the Data key is written even for an
        // item that was never captured.
        EXPECT_EQ(bag->names(), (std::vector<std::u16string>{u"Name", u"Description", u"Data", u"Model", u"Version"}));

        ComPtr<_ItemStateInfo> back = make_item_state_info();
        ASSERT_EQ(back.try_query<PropertyBagHack>()->ReadPropertiesFromVariant(bytes), S_OK);
        Bstr a, b;
        // The four text getters share one signature, so a list of member pointers compares each
        // field of the original with the copy.
        for (auto get : {&_ItemStateInfo::get_Name, &_ItemStateInfo::get_Description, &_ItemStateInfo::get_Model,
                         &_ItemStateInfo::get_Version}) {
            ((*c.it).*get)(&a);
            ((*back).*get)(&b);
            EXPECT_EQ(a.str(), b.str());
        }
        Variant d;
        back->get_data(&d);
        // item() skips put_data when it gets no data pointer. Such an item must come back with an
        // Empty variant, not a zero-length array.
        if (c.has_data) {
            EXPECT_EQ(bytes_of(d), data);
        } else {
            EXPECT_TRUE(d.is_empty()) << debug_string(d);
        }
    }
}

TEST_F(StateInfoTest, AnItemBagThatIsNoBagFailsAndLeavesTheItem) {
    ComPtr<_ItemStateInfo> it = item("Keep");
    const std::vector<std::uint8_t> junk = {'n', 'o', ' ', 'b', 'a', 'g'};
    // The failed read must not disturb the fields already set, so the name is read again
    // afterwards.
    EXPECT_LT(it.try_query<PropertyBagHack>()->ReadPropertiesFromVariant(bytes_variant(junk)), 0);
    Bstr name;
    it->get_Name(&name);
    EXPECT_EQ(name.str(), u"Keep");
}

TEST_F(StateInfoTest, PersistedFormCountsAndNumbersItsItems) {
    // Zero items must still write the count. Ten items bring a two-digit key: Stateinfoitem10 has
    // to follow Stateinfoitem9, which holds for the order of writing but not for alphabetical
    // order.
    for (int n : {0, 1, 10}) {
        SCOPED_TRACE(n);
        ComPtr<_StateInfo> info = make_info();
        for (int i = 1; i <= n; ++i) add(info.get(), item("S" + std::to_string(i)).get());
        auto bag = make_object<PropertyBag>();
        ASSERT_EQ(info->WriteProperties(bag.get()), S_OK);
        std::vector<std::u16string> expected = {u"StateinfoNumStates"};
        for (int i = 1; i <= n; ++i) expected.push_back(u"Stateinfoitem" + utf8_to_utf16(std::to_string(i)));
        EXPECT_EQ(bag->names(), expected);
        const Variant count = bag->read(u"StateinfoNumStates");
        // The count is stored as a 16-bit integer, and the type is part of the persisted form
        // checked here.
        EXPECT_EQ(count.vt(), VT_I2);
        EXPECT_EQ(count.as_i2(), n);

        // Through the contents form into another bag and another list: same names, same order.
        ComPtr<PropertyBag> again;
        ASSERT_EQ(PropertyBag::from_contents(bag->contents_variant(), &again), S_OK);
        ComPtr<_StateInfo> other = make_info();
        ASSERT_EQ(other->ReadProperties(again.get()), S_OK);
        EXPECT_EQ(names(other.get()), names(info.get()));
    }
}

TEST_F(StateInfoTest, ReadingReplacesTheItemsAndRefusesWhatCannotBeRead) {
    // The count is passed separately from the items, so a bag can claim more items than it holds,
    // or a negative number of them.
    auto bag_of = [&](std::vector<ComPtr<_ItemStateInfo>> items, std::int16_t count) {
        auto bag = make_object<PropertyBag>();
        bag->write(u"StateinfoNumStates", Variant::i2(count));
        for (std::size_t i = 0; i < items.size(); ++i) {
            Variant bytes;
            items[i].try_query<PropertyBagHack>()->WritePropertiesToVariant(&bytes);
            // Keys start at 1 while the vector starts at 0, so items[0] is stored as
            // Stateinfoitem1.
            bag->write(state_item_key(static_cast<std::int32_t>(i + 1)), bytes);
        }
        return bag;
    };
    struct Case {
        const char* what;
        ComPtr<PropertyBag> bag;
        bool ok;
        std::vector<std::string> names;  // the list afterwards
    };
    const std::vector<std::uint8_t> junk = {1, 2, 3};
    // The count says 2 but only item 1 is real; the next line puts three junk bytes under the
    // second key, so the read fails after A has been added.
    auto corrupt = bag_of({item("A")}, 2);
    corrupt->write(u"Stateinfoitem2", bytes_variant(junk));
    // A failing read is not rolled back: the items before the fault stay and reading stops there.
    // With State 1, STATE 1 and C, the second clashes with the first, so C is not reached and only
    // State 1 remains. A count of -32768 succeeds with an empty list, although an item is stored
    // under key 1.
    const Case cases[] = {
        {"no keys at all", make_object<PropertyBag>(), true, {}},
        {"two in order", bag_of({item("B"), item("A")}, 2), true, {"B", "A"}},
        {"names equal but for case", bag_of({item("State 1"), item("STATE 1"), item("C")}, 3), false, {"State 1"}},
        {"an item key missing", bag_of({item("A")}, 2), false, {"A"}},
        {"an item bag corrupt", corrupt, false, {"A"}},
        {"a wrapped negative count", bag_of({item("A")}, -32768), true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<_StateInfo> info = make_info();
        // This item appears in none of the expected lists, so each case also proves that the old
        // contents are dropped, even when the read then fails.
        add(info.get(), item("Held before").get());
        const HRESULT hr = info->ReadProperties(c.bag.get());
        EXPECT_EQ(succeeded(hr), c.ok) << hresult_hex(hr);
        if (!c.ok) {
            // A failure has to leave error information with a description, not just a result code.
            EXPECT_FALSE(read_error_fields(take_error_info().get()).description.str().empty());
        }
        EXPECT_EQ(names(info.get()), c.names);
    }
}

TEST_F(StateInfoTest, KeysIgnoreLetterCase) {
    ComPtr<_StateInfo> info = make_info();
    add(info.get(), item("State 1").get());
    ComPtr<_Collection> items;
    info->get_Items(items.put());
    Variant found;
    ASSERT_EQ(items->Item(Variant::bstr(Bstr(u"state 1")), &found), S_OK);
    // The refused Add must leave the collection as it was, which the count of 1 below confirms.
    EXPECT_LT(items->Add(Variant::dispatch(static_cast<IDispatch*>(item("STATE 1").get())),
                         Variant::bstr(Bstr(u"STATE 1")), Variant::missing(), Variant::missing()),
              0);
    std::int32_t n = 0;
    items->Count(&n);
    EXPECT_EQ(n, 1);
}

TEST_F(StateInfoTest, NoListBeyondTheSixteenBitCountIsWrittenAndTheBagKeepsItsLastSave) {
    ComPtr<_StateInfo> info = make_info();
    ComPtr<_Collection> items;
    info->get_Items(items.put());
    ComPtr<_ItemStateInfo> shared = item("x");  // one small item under many keys
    const Variant value = Variant::dispatch(static_cast<IDispatch*>(shared.get()));
    // Integer keys keep the entries distinct although the value is the same item. The loop fills
    // the list exactly to the limit of 32767, the largest signed 16-bit number.
    for (int i = 1; i <= kMaxStates; ++i)
        ASSERT_EQ(items->Add(value, Variant::i4(i), Variant::missing(), Variant::missing()), S_OK);

    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(info->WriteProperties(bag.get()), S_OK);
    EXPECT_EQ(bag->read(u"StateinfoNumStates").as_i2(), kMaxStates);
    EXPECT_TRUE(bag->contains(u"Stateinfoitem32767"));
    const std::vector<std::uint8_t> saved = bag->contents();

    // One more makes 32768, which would wrap to -32768 as a 16-bit count, and a list saved with
    // that count reads back as empty. WriteProperties therefore has to refuse before it touches
    // the bag.
    ASSERT_EQ(items->Add(value, Variant::i4(kMaxStates + 1), Variant::missing(), Variant::missing()), S_OK);
    EXPECT_LT(info->WriteProperties(bag.get()), 0);
    EXPECT_NE(read_error_fields(take_error_info().get()).description.utf8().find("32767"), std::string::npos);
    EXPECT_EQ(bag->contents(), saved);  // nothing of the last save overwritten
}

TEST_F(StateInfoTest, AsAPersistableObjectInABagTheListWritesAndReadsItsItems) {
    ComPtr<_StateInfo> info = make_info();
    add(info.get(), item("One").get());
    add(info.get(), item("Two").get());
    auto bag = make_object<PropertyBag>();
    // An unrelated value is stored beside the list, so the object has to be restored from its own
    // part of the contents.
    bag->write(u"instrSetupInfoWritten", Variant::boolean(true));
    bag->write(u"States", Variant::dispatch(static_cast<IDispatch*>(info.get())));

    ComPtr<PropertyBag> again;
    // Going through the contents form cuts the link to the live object: what is read from the
    // second bag can only come from the stored bytes.
    ASSERT_EQ(PropertyBag::from_contents(bag->contents_variant(), &again), S_OK);
    const Variant v = again->read(u"States");  // made anew by class, through the local class table
    ComPtr<_StateInfo> back = ComPtr<IUnknown>(v.as_unknown()).try_query<_StateInfo>();
    ASSERT_TRUE(back);
    EXPECT_EQ(names(back.get()), (std::vector<std::string>{"One", "Two"}));
}

}  // namespace
}  // namespace zeta::state::testing
