// The connection settings in the owner's property bag: the entries in their order and
// types, nothing at all without an I/O object, the host list, and reading them back
// as the toolbar does when a document opens: a reconnection through the I/O manager
// (simulated instrument, VXI-11 on loopback, serial pseudo terminal), or, when the
// instrument is gone or silent, "My Computer" without an I/O object and no message.
#include "io_fixture.h"

#include "io_setting/io_manager_factory.h"
#include "platform/automation/property_bag.h"

namespace zeta::iosetting::test {
namespace {

// Each test carries connection settings from one settings object to another with a property bag as
// the only link between them. The bag is filled either by WriteProperties or by hand in the same
// layout, then ReadProperties loads it into a fresh object from toolbar_settings(), so what the
// getters report can only come from the bag or from defaults. Registration has to happen before
// the tests run, which the initializer of this namespace-scope constant ensures, and googletest
// then owns the environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new IOEnvironment);

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void. After
// a failure the test therefore goes on with whatever pointer came back, possibly null.
ComPtr<IIO> create_io(const std::u16string& address) {
    ComPtr<IIO> io;
    EXPECT_EQ(io::create_io(Bstr(address), io.put()), S_OK) << error_text();
    return io;
}

std::u16string host_of(_IOSettingsClass* s) { return selected_host_of(s); }

TEST(IOSettingsClassBag, NothingIsWrittenWithoutAnIOObject) {
    ComPtr<_IOSettingsClass> s = toolbar_settings();
    // A host list is set on purpose: the bag must stay empty even though there is something to
    // save, which shows that the I/O object alone decides whether anything is written.
    ASSERT_EQ(s->put_Hosts(keyed_text_collection({u"bench-pc"}).get()), S_OK);
    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(s->WriteProperties(bag.get()), S_OK);
    EXPECT_EQ(bag->count(), 0u);
    // ... so a later read keeps the defaults.
    ComPtr<_IOSettingsClass> again = toolbar_settings();
    ASSERT_EQ(again->ReadProperties(bag.get()), S_OK);
    ComPtr<IIO> io;
    ASSERT_EQ(again->get_IOObject(io.put()), S_OK);
    EXPECT_FALSE(io);
    EXPECT_EQ(host_of(again.get()), u"");
}

TEST(IOSettingsClassBag, EntriesInOrderWithTheirTypes) {
    struct Case {
        // The count entry tells two states apart: without a list it is a VT_I2 zero, while a
        // collection, even an empty one, gives a VT_I4 count.
        std::vector<std::u16string> hosts;  // empty with no_list: no host list at all
        bool no_list;
        std::u16string selected;
        std::vector<std::u16string> names;
        VARTYPE count_type;
        std::u16string written_host;
    };
    // In the first row the selected host is the empty string and is written as "My Computer". In
    // the last, three hosts give a count of 3 followed by IOSettingHost1 to IOSettingHost3, so a
    // reader knows how many keys to ask for before it reaches them.
    const Case cases[] = {
        {{}, true, u"", {u"IOSettingSelectedHost", u"IOSettingConnectionName", u"IOSettingNumHosts"}, VT_I2,
         u"My Computer"},
        {{}, false, u"My Computer",
         {u"IOSettingSelectedHost", u"IOSettingConnectionName", u"IOSettingNumHosts"}, VT_I4, u"My Computer"},
        {{u"bench-pc", u"lab 2", u"My Computer"}, false, u"bench-pc",
         {u"IOSettingSelectedHost", u"IOSettingConnectionName", u"IOSettingNumHosts", u"IOSettingHost1",
          u"IOSettingHost2", u"IOSettingHost3"},
         VT_I4, u"bench-pc"},
    };
    for (const Case& c : cases) {
        ComPtr<_IOSettingsClass> s = toolbar_settings();
        // Skipping the call is what makes the no-list case; passing an empty collection would turn
        // it into the second row.
        if (!c.no_list) {
            ASSERT_EQ(s->put_Hosts(keyed_text_collection(c.hosts).get()), S_OK);
        }
        ASSERT_EQ(s->put_SelectedHost(Variant::bstr(Bstr(c.selected))), S_OK);
        // Needed in each case, since without an I/O object the bag would stay empty and there
        // would be no entries to compare.
        ASSERT_EQ(s->put_IOObject(create_io(u"SIM::K2602B").get()), S_OK);
        auto bag = make_object<PropertyBag>();
        ASSERT_EQ(s->WriteProperties(bag.get()), S_OK) << error_text();
        EXPECT_EQ(bag->names(), c.names);
        EXPECT_EQ(bag->read(u"IOSettingSelectedHost").as_bstr().str(), c.written_host);
        EXPECT_EQ(bag->read(u"IOSettingConnectionName").as_bstr(), u"SIM::K2602B");
        const Variant count = bag->read(u"IOSettingNumHosts");
        EXPECT_EQ(count.vt(), c.count_type);
        // The value is read by the accessor matching the expected type; both branches become int,
        // so one comparison serves the two widths.
        EXPECT_EQ(c.count_type == VT_I2 ? count.as_i2() : count.as_i4(), static_cast<int>(c.hosts.size()));
        // Host keys count from 1 while the vector counts from 0: in the last row i = 0 reads key 1
        // and expects "bench-pc", and i = 2 reads key 3 and expects "My Computer".
        for (std::size_t i = 0; i < c.hosts.size(); ++i)
            EXPECT_EQ(bag->read(host_key(static_cast<std::int32_t>(i + 1))).as_bstr().str(), c.hosts[i]);
    }
}

TEST(IOSettingsClassBag, ReadingReconnectsAndPutsTheTimeoutBack) {
    sim::ScopedSimInstrument bench("bench1", sim::config_for_model("K2602B", "A.03.05", {}));
    ComPtr<_IOSettingsClass> s = toolbar_settings();
    ASSERT_EQ(s->put_Hosts(keyed_text_collection({u"bench-pc", u"My Computer"}).get()), S_OK);
    ASSERT_EQ(s->put_SelectedHost(Variant::bstr(Bstr(u"My Computer"))), S_OK);
    ASSERT_EQ(s->put_IOObject(create_io(u"SIM::bench1").get()), S_OK);
    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(s->WriteProperties(bag.get()), S_OK);

    // Drops whatever the first connection sent, so that the list checked below holds only the
    // traffic of ReadProperties.
    bench->clear_received_messages();
    ComPtr<_IOSettingsClass> again = toolbar_settings();
    ASSERT_EQ(again->ReadProperties(bag.get()), S_OK);
    ComPtr<IIO> io;
    ASSERT_EQ(again->get_IOObject(io.put()), S_OK);
    ASSERT_TRUE(io);
    Bstr address;
    ASSERT_EQ(io->get_Address(&address), S_OK);
    EXPECT_EQ(address, u"SIM::bench1");
    // Exact equality: reading the settings sends one identification query and nothing else. The
    // check comes before the second object is created below, whose own traffic could otherwise be
    // counted.
    EXPECT_EQ(bench->received_messages(), (std::vector<std::string>{"*IDN?"}));
    std::int32_t timeout = 0, fresh_timeout = 0;
    ASSERT_EQ(io->get_Timeout(&timeout), S_OK);
    // A newly created object for the same address supplies the expected timeout, so the test
    // doesn't depend on the default's actual number.
    ASSERT_EQ(create_io(u"SIM::bench1")->get_Timeout(&fresh_timeout), S_OK);
    EXPECT_EQ(timeout, fresh_timeout) << "the 1000 ms of the reconnection stays in force";
    EXPECT_EQ(host_of(again.get()), u"My Computer");
    ComPtr<_Collection> hosts;
    ASSERT_EQ(again->get_Hosts(hosts.put()), S_OK);
    EXPECT_EQ(collection_texts(hosts.get()), (std::vector<std::u16string>{u"bench-pc", u"My Computer"}));
}

TEST(IOSettingsClassBag, AGoneOrSilentInstrumentLoadsAsMyComputerWithoutAnIOObjectSilently) {
    sim::ScopedSimInstrument mute("mute1", sim::config_for_model("K2602B", "A.03.05", {}));
    // The instrument exists under its address and merely stays silent, so this case fails on the
    // missing answer, unlike the next one, whose name was never set up.
    sim::Faults f;
    f.never_answer = true;
    mute->set_faults(f);
    struct Case {
        const char16_t* connection;
        const char16_t* host;
    };
    const Case cases[] = {
        {u"SIM::mute1", u"My Computer"},       // does not answer within 1000 ms
        {u"SIM::nosuchbench", u"My Computer"},  // gone
        {u"GPIB0::29::INSTR", u"My Computer"},  // nothing at that bus address
        {u"GPIB0::18::INSTR", u"127.0.0.1,1"},   // a host whose gateway does not answer
    };
    for (const Case& c : cases) {
        auto bag = make_object<PropertyBag>();
        // The bag is filled by hand in the layout WriteProperties uses without a host list:
        // selected host, connection name, then a VT_I2 count of 0 and no host keys.
        bag->write(u"IOSettingSelectedHost", Variant::bstr(Bstr(c.host)));
        bag->write(u"IOSettingConnectionName", Variant::bstr(Bstr(c.connection)));
        bag->write(u"IOSettingNumHosts", Variant::i2(0));
        ComPtr<_IOSettingsClass> s = toolbar_settings();
        // Error information left from earlier calls would make the last check of the loop fail, so
        // the slate is wiped just before the read under test.
        clear_error_info();
        ASSERT_EQ(s->ReadProperties(bag.get()), S_OK) << std::string(c.connection, c.connection + 3);
        ComPtr<IIO> io;
        ASSERT_EQ(s->get_IOObject(io.put()), S_OK);
        EXPECT_FALSE(io);
        EXPECT_EQ(host_of(s.get()), u"My Computer");
        EXPECT_FALSE(take_error_info()) << "no failure is left behind";
    }
}

TEST(IOSettingsClassBag, ReconnectsOverVxi11AndTheSerialPseudoTerminalOfZetaSim) {
    SimProcess zeta_sim;
    ASSERT_TRUE(zeta_sim.ready());
    ASSERT_FALSE(zeta_sim.vxi11_address().empty());
    // The braced list holds its own string copies for the whole loop, so the reference stays valid
    // even for an address returned as a temporary.
    for (const std::string& address : {zeta_sim.vxi11_address(), zeta_sim.connection_text()}) {
        auto bag = make_object<PropertyBag>();
        bag->write(u"IOSettingSelectedHost", Variant::bstr(Bstr(u"My Computer")));
        bag->write(u"IOSettingConnectionName", Variant::from_utf8(address));
        bag->write(u"IOSettingNumHosts", Variant::i2(0));
        ComPtr<_IOSettingsClass> s = toolbar_settings();
        ASSERT_EQ(s->ReadProperties(bag.get()), S_OK);
        ComPtr<IIO> io;
        ASSERT_EQ(s->get_IOObject(io.put()), S_OK);
        ASSERT_TRUE(io) << address;
        Variant answer;
        // A real query shows that the reopened object can talk to the instrument, which a non-null
        // pointer alone would not.
        ASSERT_EQ(io->Query(Variant::bstr(Bstr(u"*IDN?")), &answer), S_OK) << error_text();
        EXPECT_NE(answer.as_bstr().utf8().find("K2602B"), std::string::npos) << answer.as_bstr().utf8();
    }
}

}  // namespace
}  // namespace zeta::iosetting::test
