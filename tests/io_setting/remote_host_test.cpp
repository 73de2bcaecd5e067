// Another computer's instruments through the VXI-11 gateway in front of them, on
// loopback: zeta-sim's gateway face stands for the other computer. The host entered
// in the advanced dialog is the gateway's address; its GPIB devices are listed,
// identified, connected and saved like local ones, and reopen from the saved settings.
#include "io_fixture.h"

#include "io_setting/gateway_io_manager.h"
#include "io_setting/io_setting.h"
#include "platform/automation/property_bag.h"

namespace zeta::iosetting::test {
namespace {

// The first test checks the pure text mapping from a GPIB address to the gateway's device name.
// The second follows one host through the whole path: the scripted dialog adds it, the control
// lists, identifies and connects its device, the settings object receives the I/O object, and a
// property bag carries the connection to a second settings object. Each step depends on the one
// before, so the order of the button presses matters.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new IOEnvironment);

TEST(GatewayAddress, GpibDeviceAddressesBecomeTheGatewaysDevices) {
    // An empty result means the address has no gateway form. "gpib1::5" shows that case doesn't
    // matter, that the board number is kept and that the INSTR suffix may be left out; primary
    // address 30 is accepted and 31 refused, as is an address with a secondary part.
    const struct {
        const char16_t* address;
        const char16_t* mapped;
    } cases[] = {
        {u"GPIB0::18::INSTR", u"TCPIP0::lab-pc,5025::gpib0,18::INSTR"},
        {u"gpib1::5", u"TCPIP0::lab-pc,5025::gpib1,5::INSTR"},
        {u"GPIB0::30::INSTR", u"TCPIP0::lab-pc,5025::gpib0,30::INSTR"},
        {u"GPIB0::31::INSTR", u""},
        {u"GPIB0", u""},
        {u"GPIB0::18::5::INSTR", u""},
        {u"COM1", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway_address(u"lab-pc,5025", c.address), c.mapped);
}

TEST(RemoteHost, TheInstrumentsBehindAGatewayAreChosenSavedAndReopened) {
    SimProcess zeta_sim;
    ASSERT_TRUE(zeta_sim.ready());
    // TCPIP0::127.0.0.1,PORT::inst0::INSTR: the gateway's host is "127.0.0.1,PORT".
    const std::string& a = zeta_sim.vxi11_address();
    const std::string host = a.substr(8, a.find("::", 8) - 8);
    ui::ScriptedUi user;
    ui::ScopedUi installed(user);
    ComPtr<_IOSettingsClass> settings = toolbar_settings();
    auto control = make_object<CIOSetting>();
    ASSERT_EQ(control->put_IOSettingInfo(settings.get()), S_OK) << error_text();
    // The script must be queued before the button press that opens the form. Two hosts that fail
    // come first, so the good one also shows that the dialog stays usable after a refusal.
    user.expect_form("advancedForm", {ui::set_text("hostNameTextBox", "127.0.0.1,1"), ui::press("Add"),
                                      ui::set_text("hostNameTextBox", "bad:host"), ui::press("Add"),
                                      ui::set_text("hostNameTextBox", host), ui::press("Add"), ui::press("Close")});
    ASSERT_TRUE(control->press("advancedButton"));
    // Exactly two messages, in the order of the attempts; the third host adds none.
    EXPECT_EQ(user.message_texts(),
              (std::vector<std::string>{"Could not connect to 127.0.0.1,1", "Could not connect to bad:host"}));
    EXPECT_EQ(control->instrumentFrame.label, "Identified Instruments on " + host);
    const std::string device = "TCPIP0::" + host + "::gpib0,1::INSTR";
    ASSERT_EQ(control->availableAddressList.items, (std::vector<std::string>{device}));
    ASSERT_TRUE(control->press("identifyButton"));
    ASSERT_EQ(control->instrListView.rows.size(), 1u);
    EXPECT_EQ(control->instrListView.rows[0].cells,
              (std::vector<std::string>{"Spectrum Analyzer", "K2602B", "Norvale Technologies", device}));
    ASSERT_TRUE(control->press("connectButton"));
    ComPtr<IIO> io;
    ASSERT_EQ(settings->get_IOObject(io.put()), S_OK);
    ASSERT_TRUE(io);
    EXPECT_EQ(control->current_io_host(), utf8_to_utf16(host));

    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(settings->WriteProperties(bag.get()), S_OK) << error_text();
    EXPECT_EQ(bag->read(u"IOSettingSelectedHost").as_bstr().utf8(), host);
    EXPECT_EQ(bag->read(u"IOSettingConnectionName").as_bstr().utf8(), device);
    // A fresh settings object knows nothing of the gateway, so the host and the connection name in
    // the bag have to be enough to reach the device again.
    ComPtr<_IOSettingsClass> reopened = toolbar_settings();
    ASSERT_EQ(reopened->ReadProperties(bag.get()), S_OK);
    ComPtr<IIO> again;
    ASSERT_EQ(reopened->get_IOObject(again.put()), S_OK);
    ASSERT_TRUE(again) << "reopened through the gateway";
    EXPECT_EQ(selected_host_of(reopened.get()), utf8_to_utf16(host));
    Variant answer;
    ASSERT_EQ(again->Query(Variant::bstr(Bstr(u"*IDN?")), &answer), S_OK) << error_text();
    EXPECT_NE(answer.as_bstr().utf8().find("K2602B"), std::string::npos);
}

}  // namespace
}  // namespace zeta::iosetting::test
