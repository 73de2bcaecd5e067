// States moving between analyzers and documents, end to end: two states captured from
// a simulated analyzer, one exported to a state file, imported into another list that
// is saved in another workbook (a real .xlsx, an embedded control's property bag),
// read back from that workbook, and restored into the analyzer and into a second
// analyzer of the same kind; the settings come back, read through the server.
#include <cstdlib>

#include "platform/office/package/workbook_package.h"
#include "tests/state_manager/state_fixture.h"

namespace zeta::state::testing {
namespace {

using namespace automation;
using ui::press;
using ui::set_text;

struct Settings {
    double start = 0, stop = 0, rbw = 0;
};

class DoneWhenTest : public StateManagerTest {
protected:
    Settings read_settings() {
        Settings s;
        EXPECT_EQ(ez->get_StartFrequency(&s.start), S_OK);
        EXPECT_EQ(ez->get_StopFrequency(&s.stop), S_OK);
        EXPECT_EQ(ez->get_ResolutionBandwidth(&s.rbw), S_OK);
        return s;
    }
    void apply(const Settings& s) {
        ASSERT_EQ(ez->put_StartFrequency(s.start), S_OK);
        ASSERT_EQ(ez->put_StopFrequency(s.stop), S_OK);
        ASSERT_EQ(ez->put_ResolutionBandwidth(s.rbw), S_OK);
    }
    void expect_settings(const Settings& want) {
        const Settings got = read_settings();
        EXPECT_DOUBLE_EQ(got.start, want.start);
        EXPECT_DOUBLE_EQ(got.stop, want.stop);
        EXPECT_DOUBLE_EQ(got.rbw, want.rbw);
    }
};

TEST_F(DoneWhenTest, ACapturedStateTravelsThroughAFileAndAnotherWorkbookBackIntoTheAnalyzer) {
    connect_analyzer();
    const Settings wide{10e6, 2.5e9, 1e6};
    const Settings narrow{899e6, 901e6, 3e3};

    // Two states from the analyzer.
    ComPtr<_StateInfo> book1 = make_info();
    auto control = make_control(book1);
    apply(wide);
    user.expect_form("frmEditName", {set_text("nameTextBox", "Wide"), set_text("descriptionText", "full band"),
                                     press("OK")});
    control->press("cmdCapture");
    apply(narrow);
    user.expect_form("frmEditName", {set_text("nameTextBox", "Narrow"), press("OK")});
    control->press("cmdCapture");
    ASSERT_EQ(entries(*control), (std::vector<std::string>{"Wide | full band", "Narrow *"}));

    // "Wide" to a state file.
    control->stateListView.selected = 0;
    user.answer_file(path("wide.sta"));
    control->press("cmdExport");
    ASSERT_TRUE(std::filesystem::exists(path("wide.sta")));

    // Imported into another list, which its workbook keeps.
    {
        ComPtr<_StateInfo> book2 = make_info();
        auto second = make_control(book2);
        user.answer_file(path("wide.sta"));
        second->press("cmdImport");
        ASSERT_EQ(entries(*second), std::vector<std::string>{"Wide | full band"});

        auto bag = make_object<PropertyBag>();
        bag->write(u"instrSetupInfoWritten", Variant::boolean(true));
        ASSERT_EQ(book2->WriteProperties(bag.get()), S_OK);
        auto wb = office::package::WorkbookPackage::create();
        wb->set_controls({{"ZetaControlProj.ZetaControl", "Sheet1", "ZetaControl1", bag->contents()}});
        office::package::PackageStatus st;
        ASSERT_TRUE(wb->save_as(path("book2.xlsx"), st)) << st.message();
    }
    // An independent reader takes it for a workbook.
    EXPECT_EQ(std::system(("/usr/bin/python3 -c \"import openpyxl; openpyxl.load_workbook('" + path("book2.xlsx") +
                           "')\"")
                              .c_str()),
              0);

    // The workbook opened again: its list read back and shown.
    office::package::PackageStatus st;
    auto reopened = office::package::WorkbookPackage::open(path("book2.xlsx"), st);
    ASSERT_TRUE(reopened) << st.message();
    ASSERT_EQ(reopened->controls().size(), 1u);
    auto bag = make_object<PropertyBag>();
    ASSERT_EQ(bag->set_contents(std::span<const std::uint8_t>(reopened->controls()[0].bag)), S_OK);
    EXPECT_TRUE(bag->read(u"instrSetupInfoWritten").as_bool());
    ComPtr<_StateInfo> loaded = make_info();
    ASSERT_EQ(loaded->ReadProperties(bag.get()), S_OK);
    auto third = make_control(loaded);
    ASSERT_EQ(entries(*third), std::vector<std::string>{"Wide | full band"});

    // Restored into the analyzer, which is at the narrow settings now.
    expect_settings(narrow);
    third->stateListView.selected = 0;
    third->press("cmdRestore");
    expect_settings(wide);
    EXPECT_EQ(entries(*third), std::vector<std::string>{"Wide | full band *"});

    // And into another analyzer of the same model and firmware, fresh from its preset.
    connect_analyzer();
    loaded->put_SetupInterface(setup.get());
    third->press("cmdRestore");
    expect_settings(wide);
    EXPECT_EQ(setup->writes, 1);

    EXPECT_TRUE(user.message_texts().empty());
    EXPECT_TRUE(user.problems().empty());
    EXPECT_EQ(user.unused_answers(), 0u);
    EXPECT_FALSE(user.busy());
}

}  // namespace
}  // namespace zeta::state::testing
