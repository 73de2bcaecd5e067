// The I/O setting control as a user drives it, against the NI-488 I/O server on the
// simulated GPIB bus: the address list (no interface-only entry), identification with
// supported entries bold at the top, unsupported ones with an empty type and "???" for
// an address that does not answer, connecting and disconnecting with the I/O object
// handed back, the hidden-buttons choice, DropHandshake, and the advanced dialog's
// host rules; every text as the user reads it.
#include "io_fixture.h"

#include <algorithm>

#include "io_setting/io_manager_factory.h"
#include "io_setting/io_setting.h"
#include "io_setting/messages.h"
#include "platform/automation/property_bag.h"

namespace zeta::iosetting::test {
namespace {

// Registered while globals are initialized, before any test runs. The test framework takes
// ownership of the environment; the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new IOEnvironment);

// Keeps the GPIB addresses alone, because the control may also list ports and addresses that
// depend on the machine running the test. rfind from position 0 is a prefix test.
std::vector<std::string> gpib_entries(const ui::ListBox& list) {
    std::vector<std::string> out;
    for (const std::string& a : list.items)
        if (a.rfind("GPIB", 0) == 0) out.push_back(a);
    return out;
}

class IOSettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus is one object for the whole process, so each test configures it afresh. Board 0
        // carries an unsupported model at 5 and the two models that toolbar_settings supports at
        // 18 and 22; board 1 carries none.
        ASSERT_EQ(bus().configure("time_scale 0.01; board 0 pad 0; device 0 5 model=X9000 manufacturer=\"Other Co\"; "
                                  "device 0 18 model=K2602B; device 0 22 model=K2605B; board 1 pad 0"),
                  true)
            << bus().last_error();
        control = make_object<CIOSetting>();
        // The callbacks record into the fixture, so tests can check the order and the number of
        // notifications as well as the final state.
        control->on_supported_model_selected = [this](bool s) { supported_events.push_back(s); };
        control->on_disconnect = [this] { ++disconnects; };
        settings = toolbar_settings();
    }
    // Kept out of SetUp because handing over the settings is what fills the control; some tests
    // must first prepare the settings or the control.
    void put_settings() {
        ASSERT_EQ(control->put_IOSettingInfo(settings.get()), S_OK) << error_text();
    }
    // Gives the item count, which is not a valid index, when the address is not listed.
    std::size_t address_index(const std::string& a) const {
        const auto& items = control->availableAddressList.items;
        return static_cast<std::size_t>(std::find(items.begin(), items.end(), a) - items.begin());
    }
    std::vector<std::vector<std::string>> rows() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : control->instrListView.rows) out.push_back(r.cells);
        return out;
    }
    // Asks the settings and not the control, since the settings are where the control hands the
    // chosen I/O object back to its caller.
    ComPtr<IIO> io_object() const {
        ComPtr<IIO> io;
        EXPECT_EQ(settings->get_IOObject(io.put()), S_OK);
        return io;
    }

    // The order of these members matters: installed refers to user and must follow it, and control
    // comes after both so that it is released while the scripted user is still in place.
    ui::ScriptedUi user;
    ui::ScopedUi installed{user};
    ComPtr<CIOSetting> control;
    ComPtr<_IOSettingsClass> settings;
    std::vector<bool> supported_events;
    int disconnects = 0;
};

TEST_F(IOSettingTest, TheAddressListShowsDevicesOnlyAndTheControlItsHost) {
    put_settings();
    EXPECT_EQ(gpib_entries(control->availableAddressList),
              (std::vector<std::string>{"GPIB0::5::INSTR", "GPIB0::18::INSTR", "GPIB0::22::INSTR"}))
        << "board 1 has nothing on its bus and is listed by the I/O manager as GPIB1 alone";
    // The first address is selected from the start, so Identify is usable at once, while Connect
    // stays disabled until an instrument has been identified.
    EXPECT_EQ(control->availableAddressList.selected, 0u);
    EXPECT_TRUE(control->identifyButton.enabled);
    EXPECT_EQ(control->identifyButton.label, "    Identify     Instrument(s)");
    EXPECT_EQ(control->instrumentFrame.label, "Identified Instruments on My Computer");
    EXPECT_EQ(control->hostLabel.label, "My Computer");
    EXPECT_EQ(selected_host_of(settings.get()), u"My Computer");
    EXPECT_EQ(control->supportedLabel.label, "Instrument(s) with Instrument Type in bold are supported");
    std::vector<std::string> headers;
    std::vector<double> widths;
    for (const auto& c : control->instrListView.columns) {
        headers.push_back(c.header);
        widths.push_back(c.width_fraction);
    }
    EXPECT_EQ(headers, (std::vector<std::string>{"Instrument Type", "Name", "Manufacturer", "Address"}));
    EXPECT_EQ(widths, (std::vector<double>{0.38, 0.15, 0.30, 0.20}));
    EXPECT_FALSE(control->connectButton.enabled);
    EXPECT_FALSE(control->disconnectButton.enabled);
    EXPECT_TRUE(user.message_texts().empty());
}

TEST_F(IOSettingTest, IdentifyPutsSupportedBoldAtTheTopAndMarksASilentAddress) {
    bus().instrument(0, 22)->set_faults([] {
        sim::Faults f;
        f.never_answer = true;
        return f;
    }());
    put_settings();
    control->select_addresses({address_index("GPIB0::5::INSTR"), address_index("GPIB0::18::INSTR"),
                               address_index("GPIB0::22::INSTR")});
    ASSERT_TRUE(control->press("identifyButton"));
    // The selection order was 5, 18, 22. The supported K2602B moves to the top, and the other two
    // keep their order below it.
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{
                          {"Spectrum Analyzer", "K2602B", "Norvale Technologies", "GPIB0::18::INSTR"},
                          {"", "X9000", "Other Co", "GPIB0::5::INSTR"},
                          {"", "???", "???", "GPIB0::22::INSTR"},
                      }));
    EXPECT_TRUE(control->entry_bold(0));
    EXPECT_FALSE(control->entry_bold(1));
    EXPECT_FALSE(control->entry_bold(2));
    EXPECT_EQ(control->instrListView.selected, 0u);
    EXPECT_TRUE(control->connectButton.enabled);
    EXPECT_FALSE(control->disconnectButton.enabled);
    ASSERT_EQ(user.messages().size(), 1u);
    // One message for the one silent address; an instrument that answers but is unsupported gets a
    // row and no message.
    EXPECT_EQ(user.messages()[0].text,
              "Failed to connect to an instrument at GPIB0::22::INSTR\r\nCheck your settings and connections and try "
              "again.\r\n\r\nPlease note:  K3040A does not support an RS232 connection.");
    EXPECT_EQ(user.messages()[0].title, "Error");
    EXPECT_EQ(user.messages()[0].icon, ui::MessageBoxIcon::Critical);
    // A single event although three addresses were identified: it reports the row that ends up
    // selected, not each row added.
    EXPECT_EQ(supported_events, (std::vector<bool>{true}));
    EXPECT_FALSE(user.busy());
    EXPECT_FALSE(bus().instrument(0, 18)->remote()) << "identified instruments go back to local";

    // Once the unsupported model is among the supported ones, it moves up, bold.
    ASSERT_EQ(settings->put_SupportedModels(keyed_text_collection({u"K2602B", u"x9000"}).get()), S_OK);
    control->select_addresses({address_index("GPIB0::5::INSTR")});
    // A double click identifies the selected address without the button. Its old row is replaced
    // and not repeated, so the list still has three rows, and K2602B, now second, stays bold.
    control->double_click_address();
    EXPECT_EQ(rows().at(0), (std::vector<std::string>{"Spectrum Analyzer", "X9000", "Other Co", "GPIB0::5::INSTR"}));
    EXPECT_TRUE(control->entry_bold(0));
    EXPECT_TRUE(control->entry_bold(1));
    EXPECT_EQ(rows().size(), 3u);
}

// Follows one supported instrument through identification, connection, a repeated connection and
// disconnection. After identify(), row 0 is the supported address 18 and row 1 the unsupported
// address 5.
TEST_F(IOSettingTest, ConnectHandsTheIOObjectBackAndKeepsItForTheSameAddress) {
    put_settings();
    control->select_addresses({address_index("GPIB0::5::INSTR"), address_index("GPIB0::18::INSTR")});
    control->identify();
    ASSERT_EQ(rows().size(), 2u);
    // A double click on an entry that is not bold does nothing.
    control->click_instrument(1);
    EXPECT_FALSE(control->connectButton.enabled);
    control->double_click_instrument();
    EXPECT_FALSE(io_object());
    control->click_instrument(0);
    // The first true comes from identification, the false from clicking row 1, and the last true
    // from clicking row 0 again.
    EXPECT_EQ(supported_events, (std::vector<bool>{true, false, true}));
    ASSERT_TRUE(control->press("connectButton"));
    // Holding this reference keeps the object alive, so the pointer comparison further down cannot
    // match a new object that happens to reuse its memory.
    ComPtr<IIO> first = io_object();
    ASSERT_TRUE(first);
    Bstr address;
    ASSERT_EQ(first->get_Address(&address), S_OK);
    EXPECT_EQ(address, u"GPIB0::18::INSTR");
    EXPECT_EQ(control->instrListView.rows[0].icon, kConnectedIcon);
    EXPECT_TRUE(control->disconnectButton.enabled);
    EXPECT_EQ(control->current_io_host(), u"My Computer");
    // Asks for a connection to the address that is already connected; a replacement object would
    // invalidate the one the caller holds.
    control->double_click_instrument();
    EXPECT_EQ(io_object().get(), first.get()) << "the same address on the same host keeps its I/O object";

    // Disconnecting removes the object from the settings, clears the row's icon and notifies the
    // owner once, but the identified row itself stays in the list.
    ASSERT_TRUE(control->press("disconnectButton"));
    EXPECT_FALSE(io_object());
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(control->instrListView.rows[0].icon, "");
    EXPECT_FALSE(control->disconnectButton.enabled);
    EXPECT_TRUE(user.message_texts().empty());
}

TEST_F(IOSettingTest, SettingsWithAnIOObjectShowItConnected) {
    ComPtr<IIO> io;
    ASSERT_EQ(io::create_io(Bstr(u"GPIB0::22::INSTR"), io.put()), S_OK) << error_text();
    // The object has to be in the settings before put_settings, since the control looks for an
    // existing connection when it receives them.
    ASSERT_EQ(settings->put_IOObject(io.get()), S_OK);
    put_settings();
    ASSERT_EQ(rows().size(), 1u);
    // No address was selected and Identify was not pressed: the control identified the instrument
    // through the object it was given, and at the end the settings still hold that same object.
    EXPECT_EQ(rows()[0], (std::vector<std::string>{"Spectrum Analyzer", "K2605B", "Norvale Technologies",
                                                   "GPIB0::22::INSTR"}));
    EXPECT_EQ(control->instrListView.rows[0].icon, kConnectedIcon);
    EXPECT_TRUE(control->disconnectButton.enabled);
    EXPECT_EQ(supported_events, (std::vector<bool>{true}));
    EXPECT_EQ(io_object().get(), io.get());
}

// With the buttons hidden there is no separate connect step. Reading IOSettingInfo acts on the
// selected row and puts the I/O object into the settings.
TEST_F(IOSettingTest, WithoutConnectButtonsTheSelectionIsTheChoice) {
    ASSERT_EQ(control->put_ConnectButtonsVisible(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(control->connectButton.visible);
    EXPECT_FALSE(control->disconnectButton.visible);
    put_settings();
    control->select_addresses({address_index("GPIB0::18::INSTR"), address_index("GPIB0::5::INSTR")});
    control->identify();
    ComPtr<_IOSettingsClass> got;
    control->click_instrument(1);  // X9000, not supported
    // Choosing an unsupported instrument is not an error; the call succeeds and the settings
    // simply have no I/O object.
    ASSERT_EQ(control->get_IOSettingInfo(got.put()), S_OK);
    EXPECT_FALSE(io_object());
    control->click_instrument(0);
    ASSERT_EQ(control->get_IOSettingInfo(got.put()), S_OK) << error_text();
    // The caller gets back the settings object it supplied, now filled in, and not a copy.
    EXPECT_EQ(got.get(), settings.get());
    ComPtr<IIO> io = io_object();
    ASSERT_TRUE(io);
    Bstr address;
    ASSERT_EQ(io->get_Address(&address), S_OK);
    EXPECT_EQ(address, u"GPIB0::18::INSTR");
}

TEST_F(IOSettingTest, ControlPropertiesInTheBagDefaultToTrue) {
    auto bag = make_object<PropertyBag>();
    // The bag is still empty, so a missing entry must load as true and not as a failure.
    ASSERT_EQ(control->Load(bag.get(), nullptr), S_OK);
    VARIANT_BOOL v = VARIANT_FALSE;
    ASSERT_EQ(control->get_SupportInstrumentsLabelVisible(&v), S_OK);
    EXPECT_EQ(v, VARIANT_TRUE);
    ASSERT_EQ(control->put_SupportInstrumentsLabelVisible(VARIANT_FALSE), S_OK);
    EXPECT_FALSE(control->supportedLabel.visible);
    // The last argument asks for every property, so ConnectButtonsVisible is written as well
    // although it still has its default.
    ASSERT_EQ(control->Save(bag.get(), true, true), S_OK);
    EXPECT_EQ(bag->names(), (std::vector<std::u16string>{u"ConnectButtonsVisible", u"SupportInstrumentsLabelVisible"}));
    EXPECT_EQ(bag->read(u"ConnectButtonsVisible").as_bool(), VARIANT_TRUE);
    EXPECT_EQ(bag->read(u"SupportInstrumentsLabelVisible").as_bool(), VARIANT_FALSE);
    // A second control shows that the values travel through the bag, and that loading applies them
    // to the label and the button and not just to the stored flags.
    auto other = make_object<CIOSetting>();
    ASSERT_EQ(other->Load(bag.get(), nullptr), S_OK);
    EXPECT_FALSE(other->supportedLabel.visible);
    EXPECT_TRUE(other->connectButton.visible);
}

TEST_F(IOSettingTest, DropHandshakeIsSilentForAnythingButASerialObject) {
    ComPtr<IIO> gpib;
    ASSERT_EQ(io::create_io(Bstr(u"GPIB0::18::INSTR"), gpib.put()), S_OK);
    // Declared before the serial object so that the child process, which owns the other end of the
    // line, is stopped only after that object has been released.
    SimProcess zeta_sim;
    ASSERT_TRUE(zeta_sim.ready());
    ComPtr<IIO> serial;
    ASSERT_EQ(io::create_io(Bstr::from_utf8(zeta_sim.connection_text()), serial.put()), S_OK) << error_text();
    ComPtr<io::IIOSerial> line = serial.query<io::IIOSerial>();
    std::int32_t handshake = 0;
    ASSERT_EQ(line->get_Handshake(&handshake), S_OK);
    EXPECT_EQ(handshake, io::NvlIO_Handshake_RtsCts) << "from the connection text";
    IIO* none = nullptr;
    IIO* g = gpib.get();
    IIO* s = serial.get();
    // Covers a null argument, a pointer to a null object, a GPIB object and a serial object. The
    // cast gives the first element the type IIO**, without which the list has no common element
    // type.
    for (IIO** arg : {static_cast<IIO**>(nullptr), &none, &g, &s}) {
        // Starts each round without a pending error, so that one found afterwards can only come
        // from this call.
        clear_error_info();
        EXPECT_EQ(control->DropHandshake(arg), S_OK);
        EXPECT_FALSE(take_error_info());
    }
    // line and serial are two interfaces of one object, so the change made through the last
    // argument is visible here.
    ASSERT_EQ(line->get_Handshake(&handshake), S_OK);
    EXPECT_EQ(handshake, io::NvlIO_Handshake_None);
    Variant answer;
    // The connection has to keep working after its flow control is switched off.
    ASSERT_EQ(serial->Query(Variant::bstr(Bstr(u"*IDN?")), &answer), S_OK) << error_text();
    EXPECT_NE(answer.as_bstr().utf8().find("K2602B"), std::string::npos);
}

// Runs the dialog from a fixed script. The remote maker accepts bench-pc alone and is in force
// only while this object lives, so no real network host is contacted.
TEST_F(IOSettingTest, TheAdvancedDialogsHostRules) {
    // bench-pc stands for a reachable host: its manager is this computer's.
    ScopedRemoteIOManagerMaker maker([](std::u16string_view host, io::IIOManager** out) -> HRESULT {
        if (!equals_ignore_case(host, u"bench-pc"))
            return report_error(E_FAIL, GUID_NULL, u"test", u"no such host");
        return make_io_manager(u"My Computer", true, out);
    });
    // Only lab-3 is stored; the dialog adds My Computer to the list by itself.
    ASSERT_EQ(settings->put_Hosts(keyed_text_collection({u"lab-3"}).get()), S_OK);
    put_settings();
    std::vector<std::string> shown_list, list_after_adds;
    std::string focus_after_empty, focus_after_unknown;
    // The steps must be queued before the button is pressed, because the press runs the dialog to
    // its end. The custom steps copy the list and the focus while the form exists, for checking
    // afterwards.
    user.expect_form("advancedForm",
                     {ui::custom("read the list",
                                 [&](ui::Presenter& f) {
                                     shown_list = f.find<ui::ListBox>("hostCombo")->items;
                                     return true;
                                 }),
                      ui::set_text("hostNameTextBox", "   "), ui::press("Add"),
                      ui::custom("focus", [&](ui::Presenter& f) { focus_after_empty = f.focus(); return true; }),
                      ui::set_text("hostNameTextBox", "nohost"), ui::press("Add"),
                      ui::custom("focus", [&](ui::Presenter& f) { focus_after_unknown = f.focus(); return true; }),
                      ui::set_text("hostNameTextBox", "  bench-pc  "), ui::press("Add"),
                      ui::set_text("hostNameTextBox", "BENCH-PC"), ui::press("Add"),
                      ui::custom("read the list",
                                 [&](ui::Presenter& f) {
                                     list_after_adds = f.find<ui::ListBox>("hostCombo")->items;
                                     return true;
                                 }),
                      ui::press("Close")});
    ASSERT_TRUE(control->press("advancedButton"));
    EXPECT_TRUE(user.problems().empty());
    EXPECT_EQ(shown_list, (std::vector<std::string>{"lab-3", "My Computer"}));
    // A name that could not be reached stays in the list, as entered.
    EXPECT_EQ(list_after_adds, (std::vector<std::string>{"bench-pc", "nohost", "lab-3", "My Computer"}));
    // A name of blanks alone counts as empty and adds nothing to the list. Neither bench-pc entry
    // causes a message.
    EXPECT_EQ(user.message_texts(),
              (std::vector<std::string>{"The host name must be set to a non empty value", "Could not connect to nohost"}));
    // After the empty name the focus is still on the button; after the unreachable one it moves to
    // the text box, ready for a correction.
    EXPECT_EQ(focus_after_empty, "Add");
    EXPECT_EQ(focus_after_unknown, "hostNameTextBox");
    // Close takes the host selected in the list, which is the one added last.
    EXPECT_EQ(selected_host_of(settings.get()), u"bench-pc");
    ComPtr<_Collection> hosts;
    ASSERT_EQ(settings->get_Hosts(hosts.put()), S_OK);
    // The whole list goes back into the settings in the order shown, so the names are there the
    // next time the dialog opens.
    EXPECT_EQ(collection_texts(hosts.get()),
              (std::vector<std::u16string>{u"bench-pc", u"nohost", u"lab-3", u"My Computer"}));
    EXPECT_EQ(control->instrumentFrame.label, "Identified Instruments on bench-pc");
    EXPECT_EQ(control->hostLabel.label, "bench-pc");
    EXPECT_EQ(gpib_entries(control->availableAddressList).size(), 3u) << "listed by the new host's manager";
    ASSERT_EQ(user.forms().size(), 1u);
    EXPECT_EQ(user.forms()[0].caption, "Advanced");
    EXPECT_FALSE(user.busy());

    // A dialog closed with its window keeps the host.
    user.clear_record();
    // No steps are queued for this opening, so Close is not pressed and no new host is taken.
    ASSERT_TRUE(control->press("advancedButton"));
    EXPECT_EQ(selected_host_of(settings.get()), u"bench-pc");
    // Closing on a host that cannot be reached keeps the dialog open with the reason.
    user.expect_form("advancedForm", {ui::select("hostCombo", 2), ui::press("Close"), ui::select("hostCombo", 0),
                                      ui::press("Close")});
    // Index 2 is lab-3, which the maker refuses, so the first Close only produces the message. The
    // script then selects index 0, bench-pc, and the second Close ends the dialog.
    ASSERT_TRUE(control->press("advancedButton"));
    EXPECT_EQ(user.message_texts(), (std::vector<std::string>{"Could not connect to lab-3"}));
    EXPECT_EQ(selected_host_of(settings.get()), u"bench-pc");
}

}  // namespace
}  // namespace zeta::iosetting::test
