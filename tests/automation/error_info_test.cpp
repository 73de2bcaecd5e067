// Thread error information: taking clears it, threads do not see each other's, the
// boundary helper maps each kind of exception, and nothing leaks.
#include "platform/automation/error_info.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

#include "platform/automation/object.h"

using namespace zeta::automation;

namespace {

// Exercises the pending error object that each thread holds: report_error fills the slot,
// get_error_info or take_error_info empties it, and read_error_fields turns the object into plain
// fields that can be compared. The fixture empties the slot around each test and compares the
// library's object count, so a lost reference fails the test that caused it. One table of throwing
// functions drives both the reporting boundary helper and the ladder that only classifies the
// exception.
constexpr Guid kIface = Guid::literal("{3E0C5A10-1B7D-4C51-9D44-6A1F00000001}");

class ErrorInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The slot is emptied before the baseline is read; otherwise an object still pending on
        // this thread would be counted in it, and its later release would make the counts differ.
        clear_error_info();
        baseline_ = library_object_count();
    }
    void TearDown() override {
        // A test may end with information still pending, which is no leak, so it is dropped before
        // counting. Smart pointers local to the test body are already gone by now.
        clear_error_info();
        EXPECT_EQ(library_object_count(), baseline_) << "error information objects leaked";
    }
    long baseline_ = 0;
};

// Every field gets a value that differs from its default, so a field lost on the way through the
// error object shows up in expect_fields.
ErrorFields sample_fields() {
    ErrorFields f;
    f.iid = kIface;
    f.source = Bstr(u"NvlZeta.ErrorHandler.1");
    f.description = Bstr(u"Must connect to a device before attempting I/O.");
    f.help_file = Bstr(u"ZetaServer.hlp");
    f.help_context = 50;
    return f;
}

void expect_fields(const ErrorFields& got, const ErrorFields& want) {
    EXPECT_EQ(got.iid, want.iid);
    EXPECT_EQ(got.source, want.source);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.help_file, want.help_file);
    EXPECT_EQ(got.help_context, want.help_context);
}

TEST_F(ErrorInfoTest, TakingClearsSoASecondTakeFindsNothing) {
    EXPECT_EQ(report_error(E_INVALIDARG, sample_fields()), E_INVALIDARG);

    IErrorInfo* info = nullptr;
    ASSERT_EQ(get_error_info(&info), S_OK);
    ASSERT_NE(info, nullptr);
    expect_fields(read_error_fields(info), sample_fields());
    // get_error_info passes its reference to the caller. With a raw pointer it must be released by
    // hand, or the count in TearDown stays one too high.
    info->Release();

    IErrorInfo* again = reinterpret_cast<IErrorInfo*>(&again);  // not null, to see it cleared
    EXPECT_EQ(get_error_info(&again), S_FALSE);
    EXPECT_EQ(again, nullptr);
    EXPECT_FALSE(take_error_info());
}

TEST_F(ErrorInfoTest, NothingPendingGivesSFalseAndNull) {
    IErrorInfo* info = reinterpret_cast<IErrorInfo*>(&info);
    EXPECT_EQ(get_error_info(&info), S_FALSE);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(get_error_info(nullptr), E_POINTER);

    report_error(E_FAIL, sample_fields());
    clear_error_info();
    EXPECT_FALSE(take_error_info());
}

TEST_F(ErrorInfoTest, NullOutParameterDoesNotConsumePendingInformation) {
    report_error(E_FAIL, sample_fields());
    // The pointer has to be checked before the slot is emptied, or the information would be gone
    // without anyone receiving it.
    EXPECT_EQ(get_error_info(nullptr), E_POINTER);
    EXPECT_TRUE(take_error_info());
}

TEST_F(ErrorInfoTest, CreatedObjectIsFilledThroughICreateErrorInfo) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(create_error_info(create.put()), S_OK);
    const ErrorFields want = sample_fields();
    create->SetGUID(want.iid);
    create->SetSource(want.source);
    create->SetDescription(want.description);
    create->SetHelpFile(want.help_file);
    create->SetHelpContext(want.help_context);

    // The object is written through one interface and read through another; same_object below
    // confirms that both pointers belong to one object.
    ComPtr<IErrorInfo> info = create.try_query<IErrorInfo>();
    ASSERT_TRUE(info);
    expect_fields(read_error_fields(info.get()), want);
    EXPECT_TRUE(same_object(info.get(), create.get()));

    EXPECT_EQ(info->GetDescription(nullptr), E_POINTER);
    EXPECT_EQ(info->GetHelpContext(nullptr), E_POINTER);
    EXPECT_EQ(info->GetGUID(nullptr), E_POINTER);
    EXPECT_EQ(create_error_info(nullptr), E_POINTER);

    // A fresh object has null texts and no interface.
    ErrorFields empty = read_error_fields(make_error_info({}).get());
    EXPECT_TRUE(empty.description.is_null());
    EXPECT_TRUE(empty.iid.is_null());
    // Reading from a null pointer is allowed and yields default fields, so callers can pass on an
    // empty take_error_info result.
    expect_fields(read_error_fields(nullptr), ErrorFields{});
}

TEST_F(ErrorInfoTest, ReplacingReleasesTheOldObject) {
    report_error(E_FAIL, sample_fields());
    const long with_one = library_object_count();
    EXPECT_EQ(with_one, baseline_ + 1);
    ErrorFields other = sample_fields();
    other.description = Bstr(u"second");
    report_error(E_FAIL, other);
    // Still baseline plus one: had the first object been kept when the second came in, the count
    // would be baseline plus two.
    EXPECT_EQ(library_object_count(), with_one);
    // The temporary pointer from take_error_info lives until the end of the full expression, so
    // the object is still there while its fields are read.
    EXPECT_EQ(read_error_fields(take_error_info().get()).description, u"second");
}

TEST_F(ErrorInfoTest, EachThreadHasItsOwnPendingInformation) {
    report_error(E_FAIL, sample_fields());

    // Starts as true so that the check after the join passes only if the thread really ran and
    // found its slot empty.
    bool other_saw_any = true;
    Bstr other_took;
    std::thread t([&] {
        other_saw_any = static_cast<bool>(take_error_info());
        report_error(E_ABORT, kIface, u"other", u"from the other thread");
        other_took = read_error_fields(take_error_info().get()).description;
    });
    // The join makes the thread's writes to the captured locals visible here, so they are read
    // only after it.
    t.join();

    EXPECT_FALSE(other_saw_any);
    EXPECT_EQ(other_took, u"from the other thread");
    expect_fields(read_error_fields(take_error_info().get()), sample_fields());
}

TEST_F(ErrorInfoTest, ThreadThatEndsWithPendingInformationReleasesIt) {
    std::thread t([] { report_error(E_FAIL, sample_fields()); });
    t.join();
    // The fixture's clear_error_info runs on the main thread and cannot reach the other thread's
    // slot, so the object must have been released by the time that thread was joined.
    EXPECT_EQ(library_object_count(), baseline_);
}

TEST_F(ErrorInfoTest, ReportErrorReturnsItsCodeAndFillsEveryField) {
    EXPECT_EQ(report_error(DISP_E_EXCEPTION, kIface, u"src", u"text", u"help.hlp", 7), DISP_E_EXCEPTION);
    ErrorFields f = read_error_fields(take_error_info().get());
    EXPECT_EQ(f.iid, kIface);
    EXPECT_EQ(f.source, u"src");
    EXPECT_EQ(f.description, u"text");
    EXPECT_EQ(f.help_file, u"help.hlp");
    EXPECT_EQ(f.help_context, 7u);

    // The code is returned as given, even a success code.
    EXPECT_EQ(report_error(S_FALSE, GUID_NULL, u"", u"note"), S_FALSE);
}

TEST_F(ErrorInfoTest, SavedErrorInfoPutsBackWhatWasPending) {
    report_error(E_FAIL, sample_fields());
    {
        // The constructor takes the pending object out of the slot and the destructor puts it
        // back, replacing the sink's report made in between. The inner braces set the moment of
        // that restore.
        SavedErrorInfo saved;
        EXPECT_NE(saved.get(), nullptr);
        EXPECT_FALSE(take_error_info());  // taken while saved
        report_error(E_ABORT, GUID_NULL, u"sink", u"a sink failed");
    }
    expect_fields(read_error_fields(take_error_info().get()), sample_fields());

    {
        SavedErrorInfo saved;  // nothing pending: nothing pending afterwards either
        report_error(E_ABORT, GUID_NULL, u"sink", u"a sink failed");
    }
    EXPECT_FALSE(take_error_info());
}

// What the boundary helper makes of each kind of exception.
struct BoundaryCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*raise)();
    // The code expected when the fallback is E_FAIL; the ladder test substitutes its own fallback
    // in rows that hold E_FAIL.
    HRESULT code;
    std::u16string_view description;
};

// Rows without a text of their own expect a standard text for their code. S_FALSE becomes E_FAIL,
// since a thrown error must not reach the caller as success. In the UTF-8 row the bytes C3 BC
// become U+00FC; the literal is split there because the following "be" are hex digits and would be
// read as part of the escape.
const BoundaryCase kBoundaryCases[] = {
    {"HResultError keeps code and text", [] { throw HResultError(DISP_E_TYPEMISMATCH, "Wrong type for Timeout"); },
     DISP_E_TYPEMISMATCH, u"Wrong type for Timeout"},
    {"HResultError without text", [] { throw HResultError(E_INVALIDARG); }, E_INVALIDARG,
     u"The parameter is incorrect"},
    {"HResultError with empty text", [] { throw HResultError(E_ABORT, ""); }, E_ABORT, u"Operation aborted"},
    {"HResultError with a success code", [] { throw HResultError(S_FALSE, "odd"); }, E_FAIL, u"odd"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, u"Not enough memory"},
    {"std::exception", [] { throw std::runtime_error("Sweep time out of range"); }, E_FAIL,
     u"Sweep time out of range"},
    {"UTF-8 text", [] { throw std::runtime_error("Messbereich \xC3\xBC" "berschritten"); }, E_FAIL,
     u"Messbereich \u00FCberschritten"},
    {"unknown exception", [] { throw 42; }, E_FAIL, u"Unknown error"},
};

TEST_F(ErrorInfoTest, BoundaryHelperMapsEachKindOfException) {
    for (const BoundaryCase& c : kBoundaryCases) {
        SCOPED_TRACE(c.name);
        HRESULT hr = S_OK;
        try {
            c.raise();
        } catch (...) {
            // Has to be called inside the handler, while the exception is still the current one.
            hr = hresult_from_current_exception(kIface, u"NvlZeta.ZetaEZ");
        }
        EXPECT_EQ(hr, c.code);
        // Taking the object also empties the slot, so no row can pass on information left by the
        // row before it.
        ComPtr<IErrorInfo> info = take_error_info();
        ASSERT_TRUE(info);
        ErrorFields f = read_error_fields(info.get());
        EXPECT_EQ(f.description, c.description);
        EXPECT_EQ(f.source, u"NvlZeta.ZetaEZ");
        EXPECT_EQ(f.iid, kIface);
    }
}

TEST_F(ErrorInfoTest, TheLadderAloneGivesTheCodeWithTheCallersFallbackAndNoReport) {
    // The same cases through the ladder every boundary helper uses, with a fallback of
    // the caller's own (the I/O objects' NVLIO_E_FAILED is one) in place of E_FAIL.
    const HRESULT kFallback = hresult(0x80040200);
    for (const BoundaryCase& c : kBoundaryCases) {
        SCOPED_TRACE(c.name);
        CaughtException caught;
        HRESULT code = S_OK;
        try {
            c.raise();
        } catch (...) {
            // Both calls examine the same exception; reading it does not use it up, so their codes
            // must agree.
            caught = read_current_exception(kFallback);
            code = current_exception_code(kFallback);
        }
        // For example, the thrown 42 has no code and gives 0x80040200 here, while E_INVALIDARG
        // stays as it is.
        const HRESULT expected = c.code == E_FAIL ? kFallback : c.code;
        EXPECT_EQ(caught.code, expected);
        EXPECT_EQ(code, expected);
        EXPECT_EQ(caught.out_of_memory, c.code == E_OUTOFMEMORY);
        // The exception's own text; none for bad_alloc or an empty text.
        const std::u16string own = caught.text.empty() ? std::u16string() : utf8_to_utf16(caught.text);
        // Rows with no text of their own are skipped, because their description in the table comes
        // from the code and not from the exception.
        if (!own.empty()) {
            EXPECT_EQ(own, c.description);
        }
        EXPECT_FALSE(take_error_info()) << "the ladder reports nothing itself";
    }
    // Outside a handler there is no current exception, and the ladder treats that like an unknown
    // one.
    CaughtException none = read_current_exception(kFallback);
    EXPECT_EQ(none.code, kFallback);
    EXPECT_EQ(none.text, "Unknown error");
}

TEST_F(ErrorInfoTest, BoundaryHelperOutsideACatchBlockReportsUnknownError) {
    EXPECT_EQ(hresult_from_current_exception(), E_FAIL);
    ErrorFields f = read_error_fields(take_error_info().get());
    EXPECT_EQ(f.description, u"Unknown error");
    EXPECT_TRUE(f.iid.is_null());
}

// Nothing follows the catch macro, so the macro itself has to return the code on the throwing
// path.
HRESULT member_that_throws(bool fail) {
    ZETA_AUTOMATION_TRY {
        if (fail) throw HResultError(E_ACCESSDENIED, "locked");
        return S_OK;
    }
    ZETA_AUTOMATION_CATCH(kIface, u"Member")
}

TEST_F(ErrorInfoTest, TryCatchMacrosTurnAThrowIntoAReport) {
    EXPECT_EQ(member_that_throws(false), S_OK);
    // The path without a throw must leave the slot empty, or a caller could find error information
    // after a successful call.
    EXPECT_FALSE(take_error_info());
    EXPECT_EQ(member_that_throws(true), E_ACCESSDENIED);
    ErrorFields f = read_error_fields(take_error_info().get());
    EXPECT_EQ(f.description, u"locked");
    EXPECT_EQ(f.source, u"Member");
}

TEST(InterfaceIn, FindsOnlyListedInterfaces) {
    EXPECT_TRUE(interface_in(kIface, {IErrorInfo::iid, kIface}));
    EXPECT_FALSE(interface_in(ICreateErrorInfo::iid, {IErrorInfo::iid, kIface}));
    // An empty list is valid and matches nothing.
    EXPECT_FALSE(interface_in(kIface, {}));
}

}  // namespace
