// The error convention of I/O objects: what the reporter leaves on the thread,
// exceptions at the boundary, forwarding of lower-level failures, the code names,
// and ISupportErrorInfo for a list of interfaces.
#include "io_contract/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "io_contract/interfaces.h"
#include "platform/automation/object.h"

using namespace zeta::automation;
using namespace zeta::io;

namespace {

// The source text here is repeated literally in the checks below, because each report the reporter
// makes itself must carry it. Only this constant is shared; what a failure leaves behind sits on
// the thread.
const IOErrorReporter kReporter{u"NvlIONI488.GPIB.1"};

// Taking the error object also removes it from the thread, so a later check for "nothing pending"
// holds. The temporary pointer lives until the end of the full expression, which keeps the raw
// pointer valid while the fields are read.
ErrorFields taken() { return read_error_fields(take_error_info().get()); }

TEST(IOErrors, EveryCodeHasANameAndAText) {
    for (HRESULT hr : {NVLIO_E_FAILED, NVLIO_E_TIMEOUT, NVLIO_E_EVENT_STATUS, NVLIO_E_BAD_PATTERN}) {
        EXPECT_FALSE(io_error_name(hr).empty()) << hresult_hex(hr);
        EXPECT_FALSE(io_error_text(hr).empty()) << hresult_hex(hr);
    }
    // The first and last codes are pinned as numbers, since comparing names with names would still
    // pass if the values shifted.
    EXPECT_EQ(NVLIO_E_FAILED, hresult(0x80040500));
    EXPECT_EQ(NVLIO_E_BAD_PATTERN, hresult(0x80040503));
    EXPECT_TRUE(io_error_name(E_FAIL).empty());
}

TEST(IOErrors, ReportCarriesEveryField) {
    clear_error_info();
    // fail hands back the code it was given, so a method can report and return in one statement.
    EXPECT_EQ(kReporter.fail(NVLIO_E_TIMEOUT, IIO::iid, u"Timeout occurred", help::kRead), NVLIO_E_TIMEOUT);
    const ErrorFields f = taken();
    EXPECT_EQ(f.iid, IIO::iid);
    EXPECT_EQ(f.source, u"NvlIONI488.GPIB.1");
    EXPECT_EQ(f.description, u"Timeout occurred");
    EXPECT_EQ(f.help_file, u"NvlIOUtils.hlp");
    EXPECT_EQ(f.help_context, 52u);
}

TEST(IOErrors, CommonRefusals) {
    EXPECT_EQ(kReporter.not_connected(IIO::iid, help::kClear), NVLIO_E_FAILED);
    ErrorFields f = taken();
    EXPECT_EQ(f.description, u"Must connect to a device before attempting I/O.");
    EXPECT_EQ(f.help_context, 35u);

    // Unlike not_connected, this call takes no help context: every unimplemented member shares
    // context 2.
    EXPECT_EQ(kReporter.not_implemented(IIOGpib::iid), E_NOTIMPL);
    f = taken();
    EXPECT_EQ(f.description, u"Not Implemented");
    EXPECT_EQ(f.help_context, 2u);
    EXPECT_EQ(f.iid, IIOGpib::iid);
}

TEST(IOErrors, ExceptionsBecomeCodes) {
    struct Case {
        std::function<void()> raise;
        HRESULT code;
        const char16_t* description;
    };
    // Each row pairs a thrown value with what the caller must see. A thrown S_FALSE turns into
    // NVLIO_E_FAILED, so an exception never leaves as a success code, and a thrown int, which has
    // no message, still gets a text.
    const Case cases[] = {
        {[] { throw std::runtime_error("bus jammed"); }, NVLIO_E_FAILED, u"bus jammed"},
        {[] { throw HResultError(NVLIO_E_TIMEOUT, "slow"); }, NVLIO_E_TIMEOUT, u"slow"},
        {[] { throw HResultError(S_FALSE, "odd"); }, NVLIO_E_FAILED, u"odd"},
        {[] { throw std::bad_alloc(); }, E_OUTOFMEMORY, u"Out of memory"},
        {[] { throw 42; }, NVLIO_E_FAILED, u"Unknown error"},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        try {
            c.raise();
        } catch (...) {
            // The exception is not passed in, so this has to run inside the catch block, where the
            // current exception can still be reached.
            hr = kReporter.from_exception(IIO::iid, help::kOutput);
        }
        EXPECT_EQ(hr, c.code);
        const ErrorFields f = taken();
        EXPECT_EQ(f.description, c.description);
        EXPECT_EQ(f.help_context, 50u);
        EXPECT_EQ(f.source, u"NvlIONI488.GPIB.1");
    }
}

TEST(IOErrors, ForwardKeepsTheLowerLevelsInformation) {
    report_error(E_INVALIDARG, IResponse::iid, u"NvlIOUtils.Response", u"bad block header");
    // The reporter's own source would be the NI-488 one; finding the Response source afterwards
    // shows that forward left the pending object alone.
    EXPECT_EQ(kReporter.forward(E_INVALIDARG, IIO::iid, help::kEnter), E_INVALIDARG);
    ErrorFields f = taken();
    EXPECT_EQ(f.description, u"bad block header");
    EXPECT_EQ(f.source, u"NvlIOUtils.Response");

    // Nothing pending: our own information with the code's text.
    clear_error_info();
    EXPECT_EQ(kReporter.forward(NVLIO_E_TIMEOUT, IIO::iid, help::kEnter), NVLIO_E_TIMEOUT);
    f = taken();
    EXPECT_EQ(f.description, u"Timeout occurred");
    EXPECT_EQ(f.help_context, 44u);

    // A success code passes through and reports nothing. The check relies on taken() above having
    // emptied the thread first.
    EXPECT_EQ(kReporter.forward(S_FALSE, IIO::iid, help::kEnter), S_FALSE);
    EXPECT_FALSE(take_error_info());
}

// The supported interfaces are a plain list: this object implements neither IIO nor IIOGpib, yet
// must answer for both.
class Supporting : public Object<Supporting, DispatchImpl<IIOManager>, SupportsErrorInfo<IIO, IIOGpib>> {
public:
    HRESULT CreateIO(const Bstr&, IIO**) override { return E_NOTIMPL; }
    HRESULT FindInstruments(const Bstr&, IIOCollection**) override { return E_NOTIMPL; }
};

TEST(IOErrors, SupportsErrorInfoForTheListedInterfaces) {
    auto obj = make_object<Supporting>();
    auto sei = obj.try_query<ISupportErrorInfo>();
    ASSERT_TRUE(sei);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IIO::iid), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IIOGpib::iid), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IComponentInfo::iid), S_FALSE);
}

TEST(IOErrors, ProgIdOfAnUnknownClassFallsBack) {
    // Looked up in the registry too: one that cannot be opened, so no test leaves a file.
    setenv("ZETA_REGISTRY", "/proc/zeta-no-such-dir/registry.db", 1);
    const Guid unknown = Guid::literal("{AFF8D8E1-0000-0000-0000-000000000001}");
    EXPECT_EQ(progid_of_class(unknown, u"Fallback.Class.1"), u"Fallback.Class.1");
    EXPECT_FALSE(take_error_info());
    // The environment belongs to the whole process, so later tests would otherwise inherit the
    // unusable path.
    unsetenv("ZETA_REGISTRY");
}

}  // namespace
