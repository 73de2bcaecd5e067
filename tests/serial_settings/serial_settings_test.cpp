// The serial settings as the connection settings use them: the defaults of RS232Config,
// the connection text of every code of every setting, the lists of RS232Ctl with their
// first selections and how a put selects an entry, its change event, and the serial
// port dialog copying settings in and out while a scripted user changes them.
#include <gtest/gtest.h>

#include "io_setting/com_settings_form.h"
#include "io_setting/serial_connection_text.h"
#include "platform/automation/connection_point.h"
#include "platform/ui/scripted_ui.h"
#include "serial_settings/rs232_config.h"
#include "serial_settings/rs232_ctl.h"

namespace zeta::serial {
namespace {

using namespace automation;

// Checks the result with EXPECT_EQ because gtest's ASSERT macros need a function returning void.
// After a failed call the helper still returns whatever text is in b, so the caller's comparison
// runs as well.
std::string text_of(RS232Interface* s, std::string_view port = "COM1") {
    Bstr b;
    EXPECT_EQ(iosetting::SerialConnectionText(utf8_to_utf16(port), s, &b), S_OK);
    return b.utf8();
}

// The codes behind this text are 9600, parity 1, size 8 and handshake 4. The table in the next
// test relies on it: each row changes one setting and expects the other three to keep these
// values.
TEST(SerialConnectionText, ANewConfigGivesTheDefaultText) {
    ComPtr<RS232Interface> c = make_rs232_config();
    EXPECT_EQ(text_of(c.get()), "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR");
}

// Every code of every setting, and codes no setting has, in its place of the text.
TEST(SerialConnectionText, EveryCodeOfEverySettingInItsPlace) {
    struct Case {
        Setting setting;
        std::int32_t code;
        const char* text;
    };
    // A code with no name leaves its value empty but keeps the key and separators, so baud 14400
    // gives "BAUD=,PARITY=NONE". For parity, whose known codes are 1 to 3, the rows 0 and 4 test
    // both sides of the range; handshake does the same with 1 and 5 around 2 to 4.
    const Case cases[] = {
        {Setting::BaudRate, 300, "COM1::BAUD=300,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 600, "COM1::BAUD=600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 1200, "COM1::BAUD=1200,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 2400, "COM1::BAUD=2400,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 4800, "COM1::BAUD=4800,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 9600, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 19200, "COM1::BAUD=19200,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 38400, "COM1::BAUD=38400,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 57600, "COM1::BAUD=57600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 115200, "COM1::BAUD=115200,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 128000, "COM1::BAUD=128000,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::BaudRate, 14400, "COM1::BAUD=,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Parity, 1, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Parity, 2, "COM1::BAUD=9600,PARITY=ODD,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Parity, 3, "COM1::BAUD=9600,PARITY=EVEN,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Parity, 0, "COM1::BAUD=9600,PARITY=,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Parity, 4, "COM1::BAUD=9600,PARITY=,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::CharacterSize, 5, "COM1::BAUD=9600,PARITY=NONE,SIZE=5,HANDSHAKE=DTR_DSR"},
        {Setting::CharacterSize, 6, "COM1::BAUD=9600,PARITY=NONE,SIZE=6,HANDSHAKE=DTR_DSR"},
        {Setting::CharacterSize, 7, "COM1::BAUD=9600,PARITY=NONE,SIZE=7,HANDSHAKE=DTR_DSR"},
        {Setting::CharacterSize, 8, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::CharacterSize, 9, "COM1::BAUD=9600,PARITY=NONE,SIZE=,HANDSHAKE=DTR_DSR"},
        {Setting::Handshake, 2, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=XON_XOFF"},
        {Setting::Handshake, 3, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=RTS_CTS"},
        {Setting::Handshake, 4, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR"},
        {Setting::Handshake, 1, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE="},
        {Setting::Handshake, 5, "COM1::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE="},
    };
    // A new config for each row keeps one row's code from showing up in the next row's text.
    for (const Case& c : cases) {
        ComPtr<RS232Interface> s = make_rs232_config();
        // The config accepts unknown codes too: put_baudRate(14400) must return S_OK, and the code
        // only turns into an empty value when the text is built. A failed ASSERT here leaves the
        // whole test, so later rows would not run.
        switch (c.setting) {
            case Setting::BaudRate: ASSERT_EQ(s->put_baudRate(c.code), S_OK); break;
            case Setting::Parity: ASSERT_EQ(s->put_Parity(c.code), S_OK); break;
            case Setting::CharacterSize: ASSERT_EQ(s->put_CharacterSize(c.code), S_OK); break;
            case Setting::Handshake: ASSERT_EQ(s->put_handshake(c.code), S_OK); break;
        }
        // EXPECT lets the remaining rows run after a mismatch. The code is printed because the
        // rows share one line of source.
        EXPECT_EQ(text_of(s.get()), c.text) << "code " << c.code;
    }
    // The port is written as given, device paths included.
    ComPtr<RS232Interface> s = make_rs232_config();
    // This port already contains "::", and the settings still follow after one more "::" at the
    // end.
    EXPECT_EQ(text_of(s.get(), "ASRL/dev/pts/7::INSTR"),
              "ASRL/dev/pts/7::INSTR::BAUD=9600,PARITY=NONE,SIZE=8,HANDSHAKE=DTR_DSR");
}

std::vector<std::string> items(const ui::ListBox& b) { return b.items; }
// Tests whether a selection is present, not its value, so index 0 counts as selected. An index
// past the end makes at() throw instead of reading outside the list.
std::string selected_text(const ui::ListBox& b) { return b.selected ? b.items.at(*b.selected) : "(none)"; }

// Display order is not code order: parity shows Odd, Even, None for codes 2, 3, 1, and handshake
// shows codes 4, 2, 3. The first selections also differ from a new RS232Config, with Even and
// RTS/CTS here against None and DTR/DSR there.
TEST(RS232Ctl, ListsInDisplayOrderWithTheirFirstSelections) {
    auto ctl = make_object<CRS232Ctl>();
    EXPECT_EQ(items(ctl->baudRateCombo), (std::vector<std::string>{"300", "600", "1200", "2400", "4800", "9600",
                                                                    "19200", "38400", "57600", "115200", "128000"}));
    EXPECT_EQ(items(ctl->parityCombo), (std::vector<std::string>{"Odd", "Even", "None"}));
    EXPECT_EQ(items(ctl->sizeCombo), (std::vector<std::string>{"5", "6", "7", "8"}));
    EXPECT_EQ(items(ctl->handshakeCombo), (std::vector<std::string>{"DTR/DSR", "XOn/XOff", "RTS/CTS"}));
    EXPECT_EQ(selected_text(ctl->baudRateCombo), "9600");
    EXPECT_EQ(selected_text(ctl->parityCombo), "Even");
    EXPECT_EQ(selected_text(ctl->sizeCombo), "8");
    EXPECT_EQ(selected_text(ctl->handshakeCombo), "RTS/CTS");
    EXPECT_EQ(ctl->baudRateLabel.label, "Baud Rate:");
    EXPECT_EQ(ctl->handshakeLabel.label, "HandShake:");
}

TEST(RS232Ctl, APutSelectsTheEntryWithTheCodeAndAnUnknownCodeKeepsTheSelection) {
    auto ctl = make_object<CRS232Ctl>();
    // Odd comes first because Even is the starting selection; otherwise the later put of 3 could
    // pass without doing anything.
    ASSERT_EQ(ctl->put_Parity(2), S_OK);
    EXPECT_EQ(selected_text(ctl->parityCombo), "Odd");
    // The put with the interface prefix and the plain put act on the same combo box.
    ASSERT_EQ(ctl->put_RS232Interface_Parity(3), S_OK);
    EXPECT_EQ(selected_text(ctl->parityCombo), "Even");
    // Unlike the config, which takes an unknown code, the control reports S_OK and stays on the
    // entry it had.
    ASSERT_EQ(ctl->put_Parity(7), S_OK);
    EXPECT_EQ(selected_text(ctl->parityCombo), "Even");
    ASSERT_EQ(ctl->put_baudRate(14400), S_OK);
    EXPECT_EQ(selected_text(ctl->baudRateCombo), "9600");
    ASSERT_EQ(ctl->put_handshake(4), S_OK);
    ASSERT_EQ(ctl->put_CharacterSize(5), S_OK);
    std::int32_t v = 0;
    ASSERT_EQ(ctl->get_RS232Interface_handshake(&v), S_OK);
    EXPECT_EQ(v, 4);
    ASSERT_EQ(ctl->get_CharacterSize(&v), S_OK);
    EXPECT_EQ(v, 5);
    // Reached through the settings interface alone, as the dialog's callers do.
    ComPtr<RS232Interface> as_settings = ComPtr<_RS232Ctl>(ctl.get()).query<RS232Interface>();
    // Still the starting 9600, since the put of 14400 matched no entry.
    ASSERT_EQ(as_settings->get_baudRate(&v), S_OK);
    EXPECT_EQ(v, 9600);
}

// A sink of the control's events, counting RS232ValueChanged.
class ChangeSink final : public Object<ChangeSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(std::uint32_t* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    // Events arrive here by DISPID, so the sink works without type information or name lookup.
    // Other ids are accepted without being counted.
    HRESULT Invoke(DISPID id, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        if (id == DISPID_RS232ValueChanged) ++changes;
        return S_OK;
    }
    int changes = 0;
};

TEST(RS232Ctl, ChoosingAnEntryRaisesTheChangeEventAndPutsDoNot) {
    auto ctl = make_object<CRS232Ctl>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(ctl->FindConnectionPoint(__RS232Ctl::iid, point.put()), S_OK);
    auto sink = make_object<ChangeSink>();
    std::uint32_t cookie = 0;
    // The cookie identifies this connection and is needed again for Unadvise at the end.
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
    int callbacks = 0;
    ctl->on_value_changed = [&] { ++callbacks; };
    // Moves the selection from 9600 to 300, so the zero count below comes from a real change made
    // by a put.
    ASSERT_EQ(ctl->put_baudRate(300), S_OK);
    EXPECT_EQ(sink->changes, 0);
    // choose takes a list index, not a code: index 1 is XOn/XOff, which get_handshake later
    // reports as code 2.
    EXPECT_TRUE(ctl->choose(Setting::Handshake, 1));
    // The size list has four entries, indexes 0 to 3, so 4 is refused and neither the event nor
    // the callback fires.
    EXPECT_FALSE(ctl->choose(Setting::CharacterSize, 4));
    EXPECT_EQ(sink->changes, 1);
    EXPECT_EQ(callbacks, 1);
    std::int32_t v = 0;
    ASSERT_EQ(ctl->get_handshake(&v), S_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST(ComSettingsForm, CopiesSettingsInAndTheUsersChoiceOut) {
    ComPtr<RS232Interface> port = make_rs232_config();  // 9600, None, 8, DTR/DSR
    // Odd is the default of neither the config nor the control, so seeing it in the form proves
    // that the settings were copied in.
    ASSERT_EQ(port->put_Parity(2), S_OK);
    ui::ScriptedUi user;
    ui::ScopedUi installed(user);
    iosetting::ComSettingsForm form;
    form.set_caption("COM1 Settings");
    ASSERT_EQ(form.put_RS232Settings(port.get()), S_OK);
    EXPECT_EQ(selected_text(form.RS232Ctl1().parityCombo), "Odd");
    EXPECT_EQ(selected_text(form.RS232Ctl1().handshakeCombo), "DTR/DSR");
    // The script must be queued before run_modal, which plays it. The numbers are list indexes: 9
    // is 115200 and 2 is size 7.
    user.expect_form("comSettingsForm", {ui::select("baudRateCombo", 9), ui::select("sizeCombo", 2), ui::press("Close")});
    ui::run_modal(form);
    EXPECT_EQ(form.result(), ui::DialogResult::Ok);
    EXPECT_TRUE(user.problems().empty());
    // Source first, destination second: this step carries the form's settings back to port.
    ASSERT_EQ(copy_rs232_settings(form.RS232Settings().get(), port.get()), S_OK);
    // Baud and size come from the script, while ODD and DTR_DSR survive the trip through the form,
    // whose control starts at Even and RTS/CTS.
    EXPECT_EQ(text_of(port.get()), "COM1::BAUD=115200,PARITY=ODD,SIZE=7,HANDSHAKE=DTR_DSR");
    // Has to be an ASSERT, because the next line indexes the first recorded form.
    ASSERT_EQ(user.forms().size(), 1u);
    EXPECT_EQ(user.forms()[0].caption, "COM1 Settings");
}

}  // namespace
}  // namespace zeta::serial
