// The error handler: description forms, help contexts, the "No error" replacement,
// the source from the registered program identifier, the message box with debugging
// messages on, and the names.
#include <gtest/gtest.h>

#include <string>

#include "analyzer_server/error_handler.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/ui/message_box.h"

namespace zeta::server {
namespace {

using namespace automation;

// Reads the fields out while the temporary pointer still holds the error object, so callers get
// plain values and need not release anything.
ErrorFields take_error() { return read_error_fields(take_error_info().get()); }

// Plays the part of a component below the handler that failed first. Its source, "Lower.Level", is
// one the handler must not pass on: the source test plants this information and still expects the
// handler's own program identifier.
void leave_lower_level_error(std::u16string_view description) {
    report_error(E_FAIL, GUID_NULL, u"Lower.Level", description);
}

enum class Op { Error, Exception, ErrorEx, ExceptionEx };

// Lets one table drive all four report methods. The help argument reaches only the Ex forms; for
// the other two it is dropped, which is why their rows carry 0 and still expect context 10.
HRESULT call(IErrorHandler* h, Op op, std::u16string_view message, HRESULT code, std::uint32_t help) {
    switch (op) {
        case Op::Error:
            return h->ReportError(Bstr(message), code);
        case Op::Exception:
            return h->ReportException(Bstr(message), code);
        case Op::ErrorEx:
            return h->ReportErrorEx(Bstr(message), code, help);
        case Op::ExceptionEx:
            return h->ReportExceptionEx(Bstr(message), code, help);
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new Op is added without a case.
    return E_UNEXPECTED;
}

// One row of the table. The name becomes part of the generated test name, so it must be unique and
// use only letters, digits and underscores.
struct Case {
    const char* name;
    Op op;
    bool debug;
    // When false, the handler is created without names, and the debug text shows blanks in their
    // place.
    bool names_set;
    // Null leaves the thread without error information, so the Exception forms have nothing to
    // append.
    const char16_t* pending;  ///< lower-level description left on the thread, or null
    // The code handed to the report. The rows with S_OK expect DISP_E_EXCEPTION back, because a
    // report must not return success; failure codes come back unchanged.
    HRESULT code;
    std::uint32_t help;  ///< for the Ex forms
    HRESULT expect_hr;
    std::u16string_view expect_description;
    std::uint32_t expect_help;  ///< 0: neither help file nor context
};

// The debug text when no lower-level part follows. It begins with a newline, which belongs to the
// expected description.
constexpr std::u16string_view kLong = u"\nClass: CZetaEZ Instance: Top Wrapper\nCondition: Boom";

// With debugging off, message and pending text are joined by one newline: "Boom" and "I/O broke"
// give "Boom\nI/O broke". With debugging on, a blank line and the heading "Lower-level Error:"
// come between them. The Error forms leave the pending text out in both modes. The replacement
// applies to the exact text "No error" alone; "No Error" and "No error." pass through, so the
// comparison must stay case-sensitive and cover the whole string.
const Case kCases[] = {
    {"error_short", Op::Error, false, true, nullptr, E_FAIL, 0, E_FAIL, u"Boom", 10},
    {"error_code_zero", Op::Error, false, true, nullptr, S_OK, 0, DISP_E_EXCEPTION, u"Boom", 10},
    {"error_ignores_pending", Op::Error, false, true, u"I/O broke", E_FAIL, 0, E_FAIL, u"Boom", 10},
    {"exception_appends", Op::Exception, false, true, u"I/O broke", E_UNEXPECTED, 0, E_UNEXPECTED,
     u"Boom\nI/O broke", 10},
    {"exception_without_pending", Op::Exception, false, true, nullptr, E_FAIL, 0, E_FAIL, u"Boom", 10},
    {"exception_code_zero", Op::Exception, false, true, u"x", S_OK, 0, DISP_E_EXCEPTION, u"Boom\nx", 10},
    {"no_error_replaced", Op::Exception, false, true, u"No error", E_FAIL, 0, E_FAIL,
     u"Boom\nAn unidentified lower-level error was detected", 10},
    {"no_error_other_case_kept", Op::Exception, false, true, u"No Error", E_FAIL, 0, E_FAIL, u"Boom\nNo Error", 10},
    {"no_error_longer_kept", Op::Exception, false, true, u"No error.", E_FAIL, 0, E_FAIL, u"Boom\nNo error.", 10},
    {"error_ex_help", Op::ErrorEx, false, true, nullptr, E_FAIL, 42, E_FAIL, u"Boom", 42},
    {"error_ex_help_zero", Op::ErrorEx, false, true, nullptr, E_FAIL, 0, E_FAIL, u"Boom", 0},
    {"exception_ex_help", Op::ExceptionEx, false, true, u"I/O broke", E_FAIL, 57, E_FAIL, u"Boom\nI/O broke", 57},
    {"exception_ex_help_zero", Op::ExceptionEx, false, true, u"I/O broke", E_FAIL, 0, E_FAIL, u"Boom\nI/O broke",
     0},
    {"exception_ex_without_pending", Op::ExceptionEx, false, true, nullptr, E_FAIL, 13, E_FAIL, u"Boom", 13},
    {"debug_error", Op::Error, true, true, nullptr, E_FAIL, 0, E_FAIL, kLong, 10},
    {"debug_error_ex", Op::ErrorEx, true, true, u"ignored", E_FAIL, 0, E_FAIL, kLong, 0},
    {"debug_unset_names", Op::Error, true, false, nullptr, E_FAIL, 0, E_FAIL, u"\nClass:  Instance: \nCondition: Boom",
     10},
    {"debug_exception", Op::Exception, true, true, u"I/O broke", E_FAIL, 0, E_FAIL,
     u"\nClass: CZetaEZ Instance: Top Wrapper\nCondition: Boom\n\nLower-level Error:\nI/O broke", 10},
    {"debug_exception_no_error", Op::ExceptionEx, true, true, u"No error", E_FAIL, 7, E_FAIL,
     u"\nClass: CZetaEZ Instance: Top Wrapper\nCondition: Boom\n\nLower-level Error:\nAn unidentified lower-level "
     u"error was detected",
     7},
    {"debug_exception_without_pending", Op::ExceptionEx, true, true, nullptr, E_FAIL, 7, E_FAIL, kLong, 7},
};

class ErrorHandlerCaseTest : public ::testing::TestWithParam<Case> {
protected:
    // Error information belongs to the thread and outlives a test. Anything left by an earlier
    // case would be appended by the next Exception form and change its description.
    void SetUp() override { clear_error_info(); }
    void TearDown() override { clear_error_info(); }
};

TEST_P(ErrorHandlerCaseTest, ComposesErrorInformation) {
    const Case& c = GetParam();
    // Both arms of the conditional must have the same type, hence the explicit conversion of the
    // second. That arm creates the object directly, because the factory function takes the names
    // as arguments.
    ComPtr<IErrorHandler> h =
        c.names_set ? make_error_handler(u"CZetaEZ", u"Top Wrapper") : ComPtr<IErrorHandler>(make_object<ErrorHandler>());
    ASSERT_EQ(h->put_DebugMessageEnabled(c.debug ? VARIANT_TRUE : VARIANT_FALSE), S_OK);

    // Declared before the scope object that refers to it, so it is destroyed after that object.
    ui::CapturingMessageBox box;
    ui::ScopedMessageBox scoped(box);
    // Planted last before the report, so that no other call comes between the two and disturbs the
    // pending information.
    if (c.pending) leave_lower_level_error(c.pending);

    EXPECT_EQ(call(h.get(), c.op, u"Boom", c.code, c.help), c.expect_hr);

    // Kept as a pointer instead of going through take_error(), so that missing information fails
    // with its own message and is not mistaken for empty fields.
    ComPtr<IErrorInfo> info = take_error_info();
    ASSERT_TRUE(info) << "no error information";
    const ErrorFields f = read_error_fields(info.get());
    EXPECT_EQ(f.description.utf8(), utf16_to_utf8(c.expect_description));
    // The reports name no interface, whichever form is used.
    EXPECT_EQ(f.iid, GUID_NULL);
    EXPECT_EQ(f.help_context, c.expect_help);
    // File and context go together. Context 42 comes with the help file, while an Ex form given 0
    // leaves both empty.
    EXPECT_EQ(f.help_file.utf8(), c.expect_help ? "ZetaServer.hlp" : "");

    const auto shown = box.shown();
    if (c.debug) {
        // Fatal on mismatch, since the lines below index the first entry.
        ASSERT_EQ(shown.size(), 1u);
        // The box shows the same composed text that the error information carries, lower-level
        // part included.
        EXPECT_EQ(shown[0].text, utf16_to_utf8(c.expect_description));
        EXPECT_EQ(shown[0].title, "Norvale Technologies K2600 Automation Server Error");
        EXPECT_EQ(shown[0].buttons, ui::MessageBoxButtons::Ok);
    } else {
        EXPECT_TRUE(shown.empty());
    }
}

// Turns each row into a test of its own, named after the row.
INSTANTIATE_TEST_SUITE_P(Forms, ErrorHandlerCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class ErrorHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { clear_error_info(); }
    void TearDown() override { clear_error_info(); }
};

TEST_F(ErrorHandlerTest, ExceptionFormsTakeThePendingInformation) {
    ComPtr<IErrorHandler> h = make_error_handler(u"C", u"I");
    leave_lower_level_error(u"first");
    h->ReportException(Bstr(u"Outer"), E_FAIL);
    // The report replaced what it took: a second report sees its own text as the
    // lower level, the way nested reports stack up.
    h->ReportException(Bstr(u"Outermost"), E_FAIL);
    // The text grows by one line per report: "first" becomes "Outer\nfirst", and the second report
    // puts "Outermost" in front of that.
    EXPECT_EQ(take_error().description.utf8(), "Outermost\nOuter\nfirst");
}

TEST_F(ErrorHandlerTest, SourceIsTheProgramIdentifierRegisteredForTheClass) {
    ComPtr<IErrorHandler> h = make_error_handler(u"C", u"I");
    // No registration: the source stays empty.
    h->ReportError(Bstr(u"m"), E_FAIL);
    EXPECT_EQ(take_error().source.utf8(), "");

    {
        // The entry holds two program identifiers. The one with the version suffix,
        // "Test.Handler.7", is the expected source.
        const ClassEntry entry{CLSID_ErrorHandler,        create_error_handler, "Test.Handler.7", "Test.Handler",
                               "Test handler", ThreadingModel::Apartment};
        LocalClassRegistration reg(entry);
        ASSERT_EQ(reg.result(), S_OK);
        // Pending information with a source of its own shows that the source is not inherited from
        // the lower level.
        leave_lower_level_error(u"low");
        h->ReportExceptionEx(Bstr(u"m"), E_FAIL, 3);
        EXPECT_EQ(take_error().source.utf8(), "Test.Handler.7");
    }
}

TEST_F(ErrorHandlerTest, DebugMessagesOnlyForVariantTrue) {
    ComPtr<IErrorHandler> h = make_error_handler(u"C", u"I");
    ui::CapturingMessageBox box;
    ui::ScopedMessageBox scoped(box);
    // VARIANT_TRUE is -1. The values 1 and -2 are nonzero but different from it, so a handler that
    // merely tested for nonzero would fail here. The property accepts each value with S_OK and
    // leaves debugging off.
    for (VARIANT_BOOL v : {VARIANT_BOOL{1}, VARIANT_BOOL{0}, VARIANT_BOOL{-2}}) {
        ASSERT_EQ(h->put_DebugMessageEnabled(v), S_OK);
        h->ReportError(Bstr(u"m"), E_FAIL);
        EXPECT_EQ(take_error().description.utf8(), "m") << v;
    }
    EXPECT_EQ(box.count(), 0u);
    ASSERT_EQ(h->put_DebugMessageEnabled(VARIANT_TRUE), S_OK);
    h->ReportError(Bstr(u"m"), E_FAIL);
    EXPECT_EQ(take_error().description.utf8(), "\nClass: C Instance: I\nCondition: m");
    // The count was 0 after the loop, so this one box comes from the single report made with
    // VARIANT_TRUE.
    EXPECT_EQ(box.count(), 1u);
}

TEST_F(ErrorHandlerTest, DefaultMessageBoxWritesToStandardError) {
    ComPtr<IErrorHandler> h = make_error_handler(u"C", u"I");
    // No scoped message box is installed in this test, so the report goes to the default one.
    h->put_DebugMessageEnabled(VARIANT_TRUE);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h->ReportError(Bstr(u"Cannot reach the analyzer"), E_FAIL), E_FAIL);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searches for the title and the condition separately, which leaves the layout around them
    // free to change.
    EXPECT_NE(err.find("Norvale Technologies K2600 Automation Server Error"), std::string::npos) << err;
    EXPECT_NE(err.find("Condition: Cannot reach the analyzer"), std::string::npos) << err;
}

TEST_F(ErrorHandlerTest, NamesReadUnknownUntilSetAndRefuseNull) {
    ComPtr<ErrorHandler> h = make_object<ErrorHandler>();
    Bstr v;
    ASSERT_EQ(h->get_ClassName(&v), S_OK);
    // The getter answers "Unknown" for a name never set, whereas the debug text prints a blank for
    // it, as the debug_unset_names row expects. The two must not be unified without changing one
    // of these expectations.
    EXPECT_EQ(v.utf8(), "Unknown");
    ASSERT_EQ(h->get_InstanceName(&v), S_OK);
    EXPECT_EQ(v.utf8(), "Unknown");

    ASSERT_EQ(h->put_ClassName(Bstr(u"CZetaCore")), S_OK);
    // A default Bstr is null, not empty. The refused call must leave the stored name alone, so
    // "CZetaCore" is read back below.
    EXPECT_EQ(h->put_ClassName(Bstr()), E_UNEXPECTED);
    ASSERT_EQ(h->get_ClassName(&v), S_OK);
    EXPECT_EQ(v.utf8(), "CZetaCore");

    // An empty name is a name: it reads back empty, not "Unknown".
    ASSERT_EQ(h->put_InstanceName(Bstr(u"")), S_OK);
    EXPECT_EQ(h->put_InstanceName(Bstr()), E_UNEXPECTED);
    ASSERT_EQ(h->get_InstanceName(&v), S_OK);
    EXPECT_EQ(v.utf8(), "");
    EXPECT_EQ(h->get_ClassName(nullptr), E_POINTER);
}

TEST_F(ErrorHandlerTest, ReportThroughDispatchFailsWithTheReportedCode) {
    ComPtr<ErrorHandler> h = make_object<ErrorHandler>();
    ComPtr<IDispatch> disp = ComPtr<IErrorHandler>(h.get()).try_query<IDispatch>();
    ASSERT_TRUE(disp);
    ExcepInfo excep;
    const HRESULT hr = dispatch_call(disp.get(), u"ReportErrorEx", DISPATCH_METHOD,
                                     {Variant(Bstr(u"Through dispatch")), Variant(E_INVALIDARG), Variant(25)}, nullptr,
                                     &excep);
    // A dispatch caller sees the general exception code as the result. The code that was reported,
    // E_INVALIDARG, travels in the scode field, with the description and help beside it.
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, E_INVALIDARG);
    EXPECT_EQ(excep.bstrDescription.utf8(), "Through dispatch");
    EXPECT_EQ(excep.dwHelpContext, 25u);
    EXPECT_EQ(excep.bstrHelpFile.utf8(), "ZetaServer.hlp");
}

TEST_F(ErrorHandlerTest, SupportsErrorInfoForItsInterfaceOnly) {
    ComPtr<ErrorHandler> h = make_object<ErrorHandler>();
    ComPtr<ISupportErrorInfo> s = ComPtr<IErrorHandler>(h.get()).try_query<ISupportErrorInfo>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->InterfaceSupportsErrorInfo(IErrorHandler::iid), S_OK);
    // S_FALSE counts as success in an HRESULT, so the value itself is compared; a test for failure
    // would not tell the two answers apart.
    EXPECT_EQ(s->InterfaceSupportsErrorInfo(IZetaEZ::iid), S_FALSE);
}

}  // namespace
}  // namespace zeta::server
