// The toolbar control ZetaControl: the schedule of a series through IToolbarSupport,
// connecting (a new instrument, the same one again), the property bag saved and loaded
// with reconnection and its silent fallback, the instrument behind the state manager,
// and its messages.
#include <fstream>

#include "io_setting/io_settings_class.h"
#include "platform/io_library/io_manager.h"
#include "simulator/sim_io/sim_io.h"
#include "state_manager/registration.h"
#include "tests/toolbar/toolbar_fixture.h"
#include "toolbar/control_dialogs.h"
#include "toolbar/frm_data_transfer.h"
#include "toolbar/zeta_control.h"

namespace zeta::toolbar::testing {
namespace {

using automation::Bstr;
using automation::DATE;
using automation::S_OK;
using automation::VARIANT_BOOL;
using automation::VARIANT_FALSE;
using automation::VARIANT_TRUE;

// Runs the control in the test process against scripted dialogs and a clock that stands still
// until a test moves it. Dialog answers are queued with plan or choose before the command that
// opens the dialog, and time passes only when a test changes now.
class ControlTest : public ToolbarTest {
protected:
    // The base fixture comes first and the I/O classes are registered before the control is made,
    // so they are there for whatever the control creates.
    void SetUp() override {
        ToolbarTest::SetUp();
        ASSERT_EQ(io::register_io_library_classes(), S_OK);
        ASSERT_EQ(sim::register_sim_io_classes(), S_OK);
        control = make_zeta_control();
        impl = static_cast<CZetaControl*>(control.get());
        // The lambda reads the member at each call, so a later change to now is seen at once. That
        // is also why it can be installed before now gets its value.
        impl->clock = [this] { return now; };
        // A DATE counts days, with the time of day as the fraction: ten o'clock is 10/24 of a day.
        automation::date_from_parts({2026, 12, 19, 10, 0, 0}, &now);
    }
    // The borrowed pointer is cleared before the reference that keeps the object alive is dropped,
    // and the control goes before the base fixture takes down its surroundings.
    void TearDown() override {
        impl = nullptr;
        control.reset();
        ToolbarTest::TearDown();
    }
    /// The fixture's server in the control, and a spreadsheet as its host.
    ComPtr<IDispatch> host_with_server() {
        // The server is handed over before the host application. Tests that set only the
        // application run on the control's own server instead. The checks are EXPECTs because an
        // ASSERT cannot return from a function with a result.
        auto app = spreadsheet();
        EXPECT_EQ(impl->put_ZetaServer(ez.get()), S_OK);
        EXPECT_EQ(control->put_ConnectedApplication(app.get()), S_OK);
        EXPECT_NE(impl->data_connection(), nullptr);
        // Only the spreadsheet connection has this clock to set. It gets the control's clock, so
        // the schedule and the transfer both follow now.
        if (auto* excel = dynamic_cast<ExcelDataConnection*>(impl->data_connection()))
            excel->data_transfer()->clock = impl->clock;
        return app;
    }
    /// The Get Data dialog answered with a repeated series of count measurements.
    void plan(const std::string& count, const std::string& hours, const std::string& minutes,
              const std::string& seconds) {
        // Scripts two nested dialogs: Get Data is switched to repeated, its repMeasBtn opens the
        // second form, and once that is closed with OK, getDataBtn ends the first. Call it before
        // DoDataTransfer. The numbers are passed as text because they are typed into the fields.
        user.expect_form("frmDataTransfer", {ui::custom("repeated", [](ui::Presenter& p) {
                                                 static_cast<frmDataTransfer&>(p).repeated_toggled(true);
                                                 return true;
                                             }),
                                             ui::press("repMeasBtn"), ui::press("getDataBtn")});
        user.expect_form("FrmRepeatedMeasurements",
                         {ui::set_text("numOfSamplesValue", count), ui::set_text("intervalHours", hours),
                          ui::set_text("intervalMinutes", minutes), ui::set_text("intervalSeconds", seconds),
                          ui::press("OK")});
    }
    /// The connect dialog answered by choosing an I/O object opened on address.
    void choose(const std::string& address, ComPtr<io::IIO>* chosen = nullptr) {
        // The steps run later, while DoConnect shows the dialog. The address is therefore captured
        // by value, and the variable behind chosen must still exist at that time.
        user.expect_form("frmConnect1", {ui::custom("choose " + address,
                                                    [address, chosen](ui::Presenter& p) {
                                                        auto settings = static_cast<frmConnect1&>(p).IOsetting();
                                                        if (!settings) return false;
                                                        automation::HRESULT hr = S_OK;
                                                        auto io = sim::connect_sim_io(address, &hr);
                                                        if (!io) return false;
                                                        // Hands out the very object that goes into the
                                                        // settings, so a test can compare pointers with what
                                                        // the server ends up using.
                                                        if (chosen) *chosen = io;
                                                        return automation::succeeded(
                                                            settings->put_IOObject(io.get()));
                                                    }),
                                         ui::press("closeButton")});
    }
    // Asks the fixture's utilities object and not the control, so it shows what the server really
    // holds. It tells about the control only after the fixture's server was given to it with
    // put_ZetaServer.
    ComPtr<IUnknown> server_io() {
        ComPtr<IUnknown> io;
        EXPECT_EQ(utilities->get_IO(io.put()), S_OK);
        return io;
    }
    static std::string status(IDispatch* app) { return utf8_of(get(app, u"StatusBar")); }

    ComPtr<IToolbarSupport> control;
    // The same object as control, seen as its class to reach members outside the interface. It
    // holds no reference of its own.
    CZetaControl* impl = nullptr;
    // The time the control sees, in days: adding 5.0 / 86400 moves it on by five seconds.
    DATE now = 0;
};

// DoDataTransfer only collects the plan and the start time; each StartTransfer then makes one
// measurement and says whether another is due and when. The loop plays the host that calls it
// again at the given time.
TEST_F(ControlTest, ThreeMeasurementsShowTheirStatusesAndTheSeriesEndsAfterTheThird) {
    connect();
    auto app = host_with_server();
    plan("3", "0", "0", "5");
    VARIANT_BOOL go = VARIANT_FALSE;
    DATE start = 0;
    ASSERT_EQ(control->DoDataTransfer(&go, &start), S_OK);
    ASSERT_EQ(go, VARIANT_TRUE) << ::testing::PrintToString(user.message_texts());
    // The first measurement is due at once. Exact equality holds because the clock has not moved.
    EXPECT_EQ(start, now);
    // The choices just made in the dialogs still have to be saved with the control.
    EXPECT_TRUE(impl->dirty());

    struct Step {
        VARIANT_BOOL more;
        std::string status;
    };
    // The status names the measurement just made, and more tells whether another follows. The
    // third call therefore answers false and clears the status bar.
    const Step expected[] = {{VARIANT_TRUE, "Repeated Measurement 1 of 3, 5 second intervals"},
                             {VARIANT_TRUE, "Repeated Measurement 2 of 3, 5 second intervals"},
                             {VARIANT_FALSE, ""}};
    for (const Step& step : expected) {
        VARIANT_BOOL more = VARIANT_FALSE;
        DATE next = 0;
        ASSERT_EQ(control->StartTransfer(&more, &next), S_OK);
        EXPECT_EQ(more, step.more);
        EXPECT_EQ(status(app.get()), step.status);
        if (more) {
            // The next time is counted from the current clock: five seconds are about 0.0000579 of
            // a day. The tolerance of 1e-9 day is roughly 0.09 milliseconds, enough for rounding
            // in the sum.
            EXPECT_NEAR(next, now + 5.0 / 86400, 1e-9);
        }
        // Moves the clock to the next due time, so the series runs without waiting.
        now += 5.0 / 86400;
    }
    EXPECT_EQ(impl->schedule()->remaining(), 0);
    EXPECT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
    // Three new sheets beside the workbook's own.
    EXPECT_EQ(get(object(object(app.get(), u"ActiveWorkbook").get(), u"Worksheets").get(), u"Count").as_i4(), 4);
}

// The three fields add up in seconds: 1 * 3600 + 2 * 60 + 5 = 3725. The schedule text splits that
// again and pads each part to two digits.
TEST_F(ControlTest, AnIntervalOf3725SecondsReadsAsHoursMinutesSeconds) {
    connect();
    auto app = host_with_server();
    plan("2", "1", "2", "5");
    VARIANT_BOOL go = VARIANT_FALSE;
    DATE start = 0;
    ASSERT_EQ(control->DoDataTransfer(&go, &start), S_OK);
    ASSERT_EQ(go, VARIANT_TRUE) << ::testing::PrintToString(user.message_texts());
    EXPECT_EQ(impl->schedule()->interval(), 3725);
    EXPECT_EQ(impl->schedule()->schedule_interval_text(), "01:02:05");
    DATE stop = 0;
    // Stopped before any StartTransfer, with the clock unmoved, so the stop time equals the start
    // time and no status is left behind.
    ASSERT_EQ(control->StopTransfer(&stop, VARIANT_TRUE), S_OK);
    EXPECT_EQ(stop, start);
    EXPECT_EQ(status(app.get()), "");
}

// The server is set but no application is. Both commands still return S_OK: the failure reaches
// the user as a message, and the caller through go.
TEST_F(ControlTest, CommandsWithoutAHostSayTheApplicationObjectIsNotSet) {
    connect();
    ASSERT_EQ(impl->put_ZetaServer(ez.get()), S_OK);
    // Starts as true, so the false checked below must have been written by the call.
    VARIANT_BOOL go = VARIANT_TRUE;
    DATE start = 0;
    ASSERT_EQ(control->DoDataTransfer(&go, &start), S_OK);
    EXPECT_EQ(go, VARIANT_FALSE);
    ASSERT_EQ(control->DoSaveScreenImage(), S_OK);
    const auto messages = user.messages();
    // One message for each command, in the order of the calls. The reason is the same, the first
    // line differs by command.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "Data Transfer Failure\r\nError Description: Application Object Not Set");
    EXPECT_EQ(messages[0].title, "Error");
    EXPECT_EQ(messages[1].text, "Failed to transfer image to application.\r\nError Description: Application Object Not Set");
}

TEST_F(ControlTest, ConnectingInstallsTheChosenInstrumentAndTheSameAddressKeepsItsIOObject) {
    add_instrument();
    ASSERT_EQ(impl->put_ZetaServer(ez.get()), S_OK);
    ComPtr<io::IIO> first;
    choose(bench->address(), &first);
    ASSERT_EQ(control->DoConnect(), S_OK);
    ASSERT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
    ComPtr<IUnknown> in_use = server_io();
    ASSERT_TRUE(in_use);
    // The server hands out IUnknown, so it is queried for the same interface as first before the
    // pointers are compared.
    EXPECT_EQ(in_use.try_query<io::IIO>().get(), first.get());
    EXPECT_TRUE(impl->setups_enabled());
    EXPECT_EQ(impl->connect_image(), 4);

    // The same address again: the connection in use stays, the settings point at it.
    ComPtr<io::IIO> second;
    // Opens a new I/O object on the address already in use, which lets the checks below tell the
    // old connection from the new one.
    choose(bench->address(), &second);
    ASSERT_EQ(control->DoConnect(), S_OK);
    // Without two distinct objects the next comparison would prove nothing about which one was
    // kept.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(server_io().try_query<io::IIO>().get(), first.get());
    ComPtr<io::IIO> in_settings;
    // The dialog had put the second object into the settings; DoConnect must put the first one
    // back, so that settings and server agree.
    ASSERT_EQ(impl->settings()->get_IOObject(in_settings.put()), S_OK);
    EXPECT_EQ(in_settings.get(), first.get());
    EXPECT_TRUE(user.problems().empty()) << ::testing::PrintToString(user.problems());
}

// The whole path without the fixture's server: the control gets its application, connects through
// the dialog, and transfers once. Since the series option is left alone, a single StartTransfer
// finishes the job.
TEST_F(ControlTest, OneGetDataClickFromConnectingToTheMeasurementInTheSheet) {
    add_instrument();
    auto app = spreadsheet();
    ASSERT_EQ(control->put_ConnectedApplication(app.get()), S_OK);  // the control's own server
    ASSERT_NE(impl->data_connection(), nullptr);
    choose(bench->address());
    ASSERT_EQ(control->DoConnect(), S_OK);
    ASSERT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
    EXPECT_TRUE(impl->setups_enabled());
    user.expect_form("frmDataTransfer", {ui::press("getDataBtn")});
    // Both flags start with the opposite of the expected answer, so a call that writes nothing is
    // noticed.
    VARIANT_BOOL go = VARIANT_FALSE, more = VARIANT_TRUE;
    DATE start = 0;
    ASSERT_EQ(control->DoDataTransfer(&go, &start), S_OK);
    ASSERT_EQ(go, VARIANT_TRUE) << ::testing::PrintToString(user.message_texts());
    ASSERT_EQ(control->StartTransfer(&more, &start), S_OK);
    EXPECT_EQ(more, VARIANT_FALSE);
    EXPECT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
    auto sheet = active_sheet(app.get());
    EXPECT_EQ(utf8_of(cell(sheet.get(), "A1")), "Frequency (Hz)");
    EXPECT_EQ(utf8_of(cell(sheet.get(), "B1")), "Trace1 (dBm)");
}

// Nothing is connected here and no dialog is shown: the settings must already be filled once the
// control is made, because the connect dialog reads its models and port defaults from them.
TEST_F(ControlTest, TheSettingsArePreparedForTheConnectDialog) {
    auto* s = impl->settings();
    Bstr instrument_class, version;
    ASSERT_EQ(s->get_InstrumentClass(&instrument_class), S_OK);
    EXPECT_EQ(instrument_class.utf8(), "Spectrum Analyzer");
    ASSERT_EQ(s->get_AutomationServerVersion(&version), S_OK);
    EXPECT_FALSE(version.utf8().empty());
    ComPtr<state::_Collection> models, configs;
    ASSERT_EQ(s->get_SupportedModels(models.put()), S_OK);
    const auto names = iosetting::collection_texts(models.get());
    EXPECT_NE(std::find(names.begin(), names.end(), u"K2602B"), names.end());
    ASSERT_EQ(s->get_IOConfigurationObjects(configs.put()), S_OK);
    Variant rs232;
    // The configuration is fetched by its name as key, and its properties are then read by name
    // through dispatch.
    ASSERT_EQ(configs->Item(Variant(u"RS232"), &rs232), S_OK);
    EXPECT_EQ(get(rs232.as_dispatch(), u"baudRate").as_i4(), 9600);
    EXPECT_EQ(get(rs232.as_dispatch(), u"CharacterSize").as_i4(), 8);
    EXPECT_EQ(get(rs232.as_dispatch(), u"handshake").as_i4(), 3);
    EXPECT_EQ(get(rs232.as_dispatch(), u"Parity").as_i4(), 1);
}

// One bag is saved from a connected control and loaded into two new ones, first with the
// instrument present and then without it. The second load must succeed as well, only disconnected.
TEST_F(ControlTest, TheBagHoldsItsEntriesInOrderAndASavedConnectionReconnectsOrFallsBackSilently) {
    add_instrument();
    ASSERT_EQ(impl->put_ZetaServer(ez.get()), S_OK);
    choose(bench->address());
    ASSERT_EQ(control->DoConnect(), S_OK);
    // Gives the control a state list, so the bag has setup information to record and
    // instrSetupInfoWritten comes out true.
    ASSERT_EQ(control->DoSetup(), S_OK);  // the Capture/Restore dialog closed at once: an empty state list
    auto bag = automation::make_object<automation::PropertyBag>();
    auto persist = control.try_query<automation::IPersistPropertyBag>();
    ASSERT_TRUE(persist);
    // The first flag asks the control to clear its dirty mark, which the next line checks; the
    // second asks for all properties, not just changed ones.
    ASSERT_EQ(persist->Save(bag.get(), true, true), S_OK);
    EXPECT_FALSE(impl->dirty());
    const auto names = bag->names();
    ASSERT_FALSE(names.empty());
    // Index of the first entry with this name. A name that is absent gets names.size(), past every
    // real index, so it fails wherever it is expected to come first.
    auto position = [&](std::u16string_view n) {
        return std::find(names.begin(), names.end(), n) - names.begin();
    };
    EXPECT_EQ(names.front(), u"DataCWritten");
    EXPECT_LT(position(u"DataCWritten"), position(u"instrSetupInfoWritten"));
    EXPECT_LT(position(u"instrSetupInfoWritten"), position(u"IOSettingWritten"));
    EXPECT_LT(position(u"IOSettingWritten"), position(u"IOSettingConnectionName"));
    // This entry is read as an integer, unlike the two below it, which are booleans.
    EXPECT_EQ(bag->read(u"DataCWritten").as_i4(), 0);
    EXPECT_EQ(bag->read(u"instrSetupInfoWritten").as_bool(), VARIANT_TRUE);
    EXPECT_EQ(bag->read(u"IOSettingWritten").as_bool(), VARIANT_TRUE);

    {  // opened again while the instrument is there: connected
        auto again = make_zeta_control();
        // This control is not given the fixture's server, so the connection found below was made
        // by Load from the bag's contents.
        auto* other = static_cast<CZetaControl*>(again.get());
        ASSERT_EQ(again.try_query<automation::IPersistPropertyBag>()->Load(bag.get(), nullptr), S_OK);
        ComPtr<server::IUtilities> u;
        ASSERT_EQ(other->server()->get_Utilities(u.put()), S_OK);
        ComPtr<IUnknown> io;
        ASSERT_EQ(u->get_IO(io.put()), S_OK);
        ASSERT_TRUE(io);
        Bstr address;
        ASSERT_EQ(io.try_query<io::IIO>()->get_Address(&address), S_OK);
        EXPECT_EQ(address.utf8(), bench->address());
        EXPECT_TRUE(other->setups_enabled());
        EXPECT_NE(other->states(), nullptr);
        Bstr model;
        ASSERT_EQ(static_cast<hostifc::ISetupInterface*>(other)->get_Model(&model), S_OK);
        EXPECT_EQ(model.utf8(), "K2602B");
    }
    {  // the instrument is gone: opened disconnected on "My Computer", without a word
        // The fixture's server lets go of its I/O object before the bench behind it is destroyed.
        // The bag still names the address, so Load has something to try and fail on.
        utilities->put_IO(nullptr);
        bench.reset();
        auto again = make_zeta_control();
        auto* other = static_cast<CZetaControl*>(again.get());
        // A failed reconnection is no error of Load: it returns S_OK, and only the empty I/O
        // object and the host name show the fallback.
        ASSERT_EQ(again.try_query<automation::IPersistPropertyBag>()->Load(bag.get(), nullptr), S_OK);
        ComPtr<io::IIO> io;
        ASSERT_EQ(other->settings()->get_IOObject(io.put()), S_OK);
        EXPECT_FALSE(io);
        EXPECT_EQ(automation::utf16_to_utf8(iosetting::selected_host_of(other->settings())), "My Computer");
        EXPECT_FALSE(other->setups_enabled());
        EXPECT_TRUE(user.message_texts().empty()) << ::testing::PrintToString(user.message_texts());
    }
}

// Uses the control through ISetupInterface. The state read from the instrument is an array, and
// writing the same value back must be accepted.
TEST_F(ControlTest, TheStateManagerReadsAndWritesTheInstrumentThroughTheControl) {
    connect();
    ASSERT_EQ(impl->put_ZetaServer(ez.get()), S_OK);
    auto* setup = static_cast<hostifc::ISetupInterface*>(impl);
    Variant data;
    ASSERT_EQ(setup->get_SetupValue(&data), S_OK);
    ASSERT_NE(data.as_array(), nullptr);
    EXPECT_EQ(setup->put_SetupValue(data), S_OK);
    Bstr version;
    ASSERT_EQ(setup->get_Version(&version), S_OK);
    EXPECT_FALSE(version.utf8().empty());
}

// Each case gives the reader one file and checks the answer and that no descriptor is left open. A
// file that is refused is no error: the call returns S_OK with an empty result.
TEST_F(ControlTest, OlderProductStateFiles) {
    state::LocalStateClasses state_classes;
    struct Case {
        std::string name;
        std::string bytes;
        bool answers;
    };
    // The header ends in a block head: # followed by 1, the number of length digits, and 5, the
    // length. The five bytes ABCDE are the block.
    std::string header = "TESSARO\nSTATE\n1\nTessaro K2602B\n#15";
    std::string good = header + "ABCDE";
    // Header and block take 34 + 5 = 39 bytes; 81 more bring the file to 120.
    good += std::string(120 - good.size(), 'x');
    // At 31 + 100 = 131 bytes it is longer than the good file, so its refusal comes from the
    // absent block head and not from its size.
    std::string no_hash = "TESSARO\nSTATE\n1\nTessaro K2602B\n" + std::string(100, 'x');
    // The first case cuts the good file to 99 bytes, which still hold the whole header and block,
    // so only its length can be the reason for refusing it.
    const Case cases[] = {{"99 bytes", good.substr(0, 99), false},
                          {"a good file", good, true},
                          {"no block head", no_hash, false},
                          {"missing", "", false}};
    // Counts this process's open descriptors. The one used to list the directory is counted in
    // both calls, so it cancels out in the comparison.
    auto open_files = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = open_files();
        const std::string path = file(c.name + ".st");
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the control reads them and the stream does not disturb the descriptor count.
        if (c.name != "missing") std::ofstream(path, std::ios::binary) << c.bytes;
        ComPtr<IDispatch> result;
        ASSERT_EQ(impl->GetLegacyTessaroFileInfo(Bstr::from_utf8(path), Bstr(u"NvlInstrumentState.ItemStateInfo"),
                                                 result.put()),
                  S_OK);
        EXPECT_EQ(static_cast<bool>(result), c.answers);
        if (result) {
            // The model is the last word of the file's fourth line, Tessaro K2602B.
            EXPECT_EQ(utf8_of(get(result.get(), u"Model")), "K2602B");
            EXPECT_EQ(utf8_of(get(result.get(), u"Version")), "*");
        }
        EXPECT_EQ(open_files(), before);  // the file is closed on every path
    }
}

TEST_F(ControlTest, TheAboutBoxListsTheModelsAndKeepsTheServerVersionHidden) {
    // The look step runs while the box is open. Button 1 must leave the version hidden and button
    // 2 must show it, hence the check between the two calls. Searching with rfind from position 0
    // tests only the beginning, as the version that follows may change.
    user.expect_form("FrmAbout", {ui::custom("look", [](ui::Presenter& p) {
                                      auto& about = static_cast<FrmAbout&>(p);
                                      if (about.txtAutVersion.visible) return false;
                                      about.cmdShowVersion_MouseDown(1);
                                      if (about.txtAutVersion.visible) return false;
                                      about.cmdShowVersion_MouseDown(2);
                                      return about.txtAutVersion.visible &&
                                             about.txtAutVersion.text.rfind("Omni/Zeta Server version: \r\n", 0) == 0 &&
                                             !about.supModelsCombo.items.empty() &&
                                             about.Label1.label ==
                                                 "Norvale Technologies Tessaro\r\nfor Omni / Zeta-R/S/T Series\r\n"
                                                 "Spectrum Analyzers";
                                  }),
                                  ui::press("closeButton")});
    ASSERT_EQ(control->DoAbout(), S_OK);
    EXPECT_TRUE(user.problems().empty()) << ::testing::PrintToString(user.problems());
    EXPECT_TRUE(user.message_texts().empty());
}

}  // namespace
}  // namespace zeta::toolbar::testing
