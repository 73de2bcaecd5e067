// The serial road end to end: zeta-sim serves its analyzer on a pseudo terminal, the
// serial I/O object opens the connection text the serial settings build (its line
// settings applied, or refused with the reason), and the I/O setting control shows
// the instrument connected over it as it does over GPIB and VXI-11.
#include "io_fixture.h"

#include "io_setting/io_setting.h"
#include "io_setting/serial_connection_text.h"

namespace zeta::iosetting::test {
namespace {

// The tests take one connection text through three stages: line settings that the port accepts and
// reports back, settings refused while the I/O object is being created, and a connected object
// shown by the control. They share a single simulator process, whose pseudo terminal supplies the
// port name, while I/O objects, settings and controls are made anew for each case.
[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new IOEnvironment);

class SerialRoad : public ::testing::Test {
protected:
    // One process serves the whole suite, so each test opens the same pseudo terminal and must not
    // rely on line settings left by another.
    static void SetUpTestSuite() { sim_ = new SimProcess; }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    // A fatal failure here keeps googletest from running the test body, so no test uses a port
    // name from a simulator that did not start.
    void SetUp() override { ASSERT_TRUE(sim_->ready()); }
    static std::string port() { return "ASRL" + sim_->serial_device() + "::INSTR"; }
    static inline SimProcess* sim_ = nullptr;
};

TEST_F(SerialRoad, TheConnectionTextsLineSettingsReachThePort) {
    struct Case {
        std::int32_t baud, parity, size, handshake;
        std::int32_t expect_baud, expect_handshake;
    };
    // The numeric codes go into the text and the handshake is read back as the object's own
    // constant: code 3 comes back as RtsCts and 2 as XonXoff. The last row also moves to 7 data
    // bits, so a size that was ignored would show.
    const Case cases[] = {
        {9600, 1, 8, 3, 9600, io::NvlIO_Handshake_RtsCts},
        {115200, 1, 8, 2, 115200, io::NvlIO_Handshake_XonXoff},
        {1200, 3, 7, 0, 1200, io::NvlIO_Handshake_None},  // HANDSHAKE= keeps the object's own (none)
    };
    for (const Case& c : cases) {
        const std::string text = serial_connection_text(port(), c.baud, c.parity, c.size, c.handshake);
        ComPtr<IIO> io;
        ASSERT_EQ(io::create_io(Bstr::from_utf8(text), io.put()), S_OK) << text << ": " << error_text();
        // Line settings are read through the serial interface of the same object, whereas address
        // and query go through the general one.
        ComPtr<io::IIOSerial> line = io.query<io::IIOSerial>();
        std::int32_t v = 0;
        ASSERT_EQ(line->get_BaudRate(&v), S_OK);
        EXPECT_EQ(v, c.expect_baud) << text;
        ASSERT_EQ(line->get_Handshake(&v), S_OK);
        EXPECT_EQ(v, c.expect_handshake) << text;
        ASSERT_EQ(line->get_DataBits(&v), S_OK);
        EXPECT_EQ(v, c.size) << text;
        Bstr address;
        ASSERT_EQ(io->get_Address(&address), S_OK);
        EXPECT_EQ(address.utf8(), text) << "the whole text is the connection's name, saved and reopened as it is";
        Variant answer;
        ASSERT_EQ(io->Query(Variant::bstr(Bstr(u"*IDN?")), &answer), S_OK) << error_text();
        EXPECT_NE(answer.as_bstr().utf8().find("K2602B"), std::string::npos);
    }
}

TEST_F(SerialRoad, SettingsThePortCannotTakeAreRefusedWithTheReason) {
    struct Case {
        const char* settings;
        const char* reason;
    };
    // The last two rows differ in where they fail: "BAUD=9600,SIZE" is taken as line settings with
    // one piece lacking its value, while "BAUD9600", without any equals sign, is judged as part of
    // the device name.
    const Case cases[] = {
        {"BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR", "DTR/DSR handshake is not supported"},
        {"BAUD=128000,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS", "BAUD=128000"},
        {"BAUD=9600,PARITY=MARK,SIZE=8,HANDSHAKE=RTS_CTS", "PARITY is NONE, ODD or EVEN"},
        {"BAUD=9600,PARITY=NONE,SIZE=9,HANDSHAKE=RTS_CTS", "SIZE is 5 to 8"},
        {"BAUD=9600,STOP=2", "unknown line setting STOP"},
        {"BAUD=9600,SIZE", "KEY=VALUE"},
        {"BAUD9600", "characters a device name cannot have"},
    };
    for (const Case& c : cases) {
        const std::string text = port() + "::" + c.settings;
        ComPtr<IIO> io;
        EXPECT_EQ(io::create_io(Bstr::from_utf8(text), io.put()), io::NVLIO_E_FAILED) << text;
        // Fetched once, directly after the failed creation, so the text belongs to this case. It
        // must hold both the general "Bad Connect String" and the specific reason.
        const std::string why = error_text();
        EXPECT_NE(why.find("Bad Connect String"), std::string::npos) << why;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
}

TEST_F(SerialRoad, TheControlShowsAnAnalyzerConnectedOverEachRoad) {
    // Puts the analyzer on board 0 at address 18, which the first address in the loop,
    // GPIB0::18::INSTR, opens; it therefore has to come before the loop.
    ASSERT_EQ(bus().configure("time_scale 0.01; board 0 pad 0; device 0 18 model=K2602B"), true) << bus().last_error();
    ui::ScriptedUi user;
    ui::ScopedUi installed(user);
    const std::string serial_text = serial_connection_text(port(), 19200, 1, 8, 3);
    for (const std::string& address : {std::string("GPIB0::18::INSTR"), sim_->vxi11_address(), serial_text}) {
        ComPtr<IIO> io;
        ASSERT_EQ(io::create_io(Bstr::from_utf8(address), io.put()), S_OK) << address << ": " << error_text();
        ComPtr<_IOSettingsClass> settings = toolbar_settings();
        // The I/O object is in the settings before the control receives them, so the row checked
        // below appears without any identify or connect press.
        ASSERT_EQ(settings->put_IOObject(io.get()), S_OK);
        auto control = make_object<CIOSetting>();
        ASSERT_EQ(control->put_IOSettingInfo(settings.get()), S_OK) << error_text();
        ASSERT_EQ(control->instrListView.rows.size(), 1u) << address;
        EXPECT_EQ(control->instrListView.rows[0].cells,
                  (std::vector<std::string>{"Spectrum Analyzer", "K2602B", "Norvale Technologies", address}));
        EXPECT_TRUE(control->entry_bold(0));
        EXPECT_EQ(control->instrListView.rows[0].icon, kConnectedIcon);
        // Connect on the entry keeps the I/O object the settings hold.
        ASSERT_TRUE(control->press("connectButton"));
        ComPtr<IIO> after;
        ASSERT_EQ(settings->get_IOObject(after.put()), S_OK);
        // Compares pointers, not addresses: a new object opened on the same address would fail
        // here.
        EXPECT_EQ(after.get(), io.get()) << address;
    }
    // Checked after the loop, so it covers all three connections: neither showing the instrument
    // nor pressing connect may raise a message.
    EXPECT_TRUE(user.message_texts().empty());
}

}  // namespace
}  // namespace zeta::iosetting::test
