// The spreadsheet host as scripts see it: created by program identifier, called
// through IDispatch by name (and by the numbers the host utilities use), with the
// values, constants and Booleans the toolbar relies on, and errors with their
// descriptions.
#include <cmath>

#include "platform/automation/connection_point.h"
#include "platform/automation/type_info.h"
#include "platform/office/interfaces.h"
#include "tests/office/office_fixture.h"

namespace zeta::office::testing {
namespace {

// Each test starts from a new host holding one new workbook, with that workbook's sheet in
// `sheet`. Tests use obj, get, put and call where a member is expected to work, and invoke where
// they look at the outcome themselves, since its Call carries both the result and the error
// description.
class OfficeSpreadsheet : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are cleared before the host is created because an installed add-in is still
        // known to a later host. AddInsAreListedAndInstalled shows this, and it also needs to
        // start from a count of 0.
        clear_host_settings();
        app = create_host(kSpreadsheetProgId);
        ASSERT_TRUE(app);
        book = obj(obj(app.get(), u"Workbooks").get(), u"Add");
        sheet = obj(app.get(), u"ActiveSheet");
        // A fatal failure in SetUp makes the test framework skip the test body, so the tests can
        // use book and sheet without checking them again.
        ASSERT_TRUE(book && sheet);
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, so app can still be null here.
        if (app) call(app.get(), u"Quit");
    }
    // Ranges are resolved on the sheet taken in SetUp, not on whichever sheet is active now, so a
    // test may add or activate other sheets and still reach the same cells. The returned pointer
    // owns its reference; in range(...).get() the temporary lives until the end of the full
    // expression.
    ComPtr<IDispatch> range(std::u16string_view a1) { return obj(sheet.get(), u"Range", {text(a1)}); }

    ComPtr<IDispatch> app, book, sheet;
};

TEST_F(OfficeSpreadsheet, AnswersTheNumbersTheHostUtilitiesCall) {
    struct Row {
        // A borrowed pointer: app, book, sheet and the locals sheets and oles hold the references
        // and must outlive the rows.
        IDispatch* object;
        std::u16string_view name;
        DISPID id;
    };
    auto sheets = obj(book.get(), u"Worksheets");
    auto oles = obj(sheet.get(), u"OLEObjects");
    // These numbers are a contract with callers that skip the name lookup, so renumbering a member
    // breaks them even though calls by name go on working. The last row is the standard number for
    // an enumerator, -4.
    const Row rows[] = {
        {book.get(), u"Worksheets", 0x1EE},    {book.get(), u"Application", 0x94}, {sheets.get(), u"Count", 0x76},
        {sheets.get(), u"Item", 0xAA},         {sheets.get(), u"Add", 0xB5},       {sheet.get(), u"OLEObjects", 0x31F},
        {sheet.get(), u"Visible", 0x22E},      {oles.get(), u"Add", 0xB5},         {oles.get(), u"Count", 0x76},
        {app.get(), u"ScreenUpdating", 0x17E}, {oles.get(), u"_NewEnum", -4},
    };
    for (const Row& r : rows) {
        // Reset for each row, so that a lookup which fails to write its result cannot pass with
        // the number left by the row before.
        DISPID id = 0;
        EXPECT_EQ(dispatch_id_of(r.object, r.name, &id), S_OK) << utf16_to_utf8(r.name);
        EXPECT_EQ(id, r.id) << utf16_to_utf8(r.name);
    }
    // The workbook answers its interface by identifier, and it is dual.
    ComPtr<IDispatch> wb;
    // The result is received as an IDispatch pointer, which is valid only because the interface
    // asked for derives from IDispatch.
    EXPECT_EQ(book->QueryInterface(Guid::literal("{000208DA-0000-0000-C000-000000000046}"), wb.put_void()), S_OK);
    ComPtr<IDispatch> oles_by_iid;
    EXPECT_EQ(oles->QueryInterface(Guid::literal("{000208A3-0000-0000-C000-000000000046}"), oles_by_iid.put_void()),
              S_OK);
}

TEST_F(OfficeSpreadsheet, OffersItsTypeInformation) {
    std::uint32_t count = 0;
    ASSERT_EQ(app->GetTypeInfoCount(&count), S_OK);
    // IDispatch allows only 0 or 1 here, and 1 promises that GetTypeInfo answers for index 0,
    // which the next call relies on.
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(app->GetTypeInfo(0, LOCALE_EN_US, info.put()), S_OK);
    ComPtr<ITypeLib> lib;
    std::uint32_t index = 0;
    // The library is reached from the type information, not loaded separately, so this also checks
    // that the two are linked.
    ASSERT_EQ(info->GetContainingTypeLib(lib.put(), &index), S_OK);
    Bstr name;
    // Index -1 asks for the documentation of the library itself instead of one of its types. The
    // null arguments are outputs the test does not want.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.utf8(), "ZetaOfficeLib");
}

TEST_F(OfficeSpreadsheet, SheetNamesFollowTheHostsRules) {
    struct Row {
        std::u16string name;
        bool ok;
    };
    // Order matters at the end: "TAKEN" is refused only because the row before it gave that name
    // to a sheet still in the workbook. The two long names sit on either side of the limit of 31
    // characters.
    const Row rows[] = {
        {u"Dec 20, 2000 16h 5m 8s", true},
        {std::u16string(31, u'x'), true},
        {std::u16string(32, u'x'), false},
        {u"", false},
        {u"a:b", false},
        {u"a\\b", false},
        {u"a/b", false},
        {u"a?b", false},
        {u"a*b", false},
        {u"a[b", false},
        {u"a]b", false},
        {u"Taken", true},
        {u"TAKEN", false},  // unique without regard to case
    };
    auto sheets = obj(book.get(), u"Worksheets");
    for (const Row& r : rows) {
        // Each row renames a sheet of its own, so a refused name cannot disturb the next row. The
        // thirteen rows leave fourteen sheets with the first one.
        auto s = obj(sheets.get(), u"Add");
        Call c = invoke(s.get(), u"Name", DISPATCH_PROPERTYPUT, {text(r.name)});
        EXPECT_EQ(c.ok(), r.ok) << utf16_to_utf8(r.name) << ": " << c.description;
        if (!r.ok) {
            // A refusal has to carry a text as well as a failure code, because the description is
            // what a script can show its user.
            EXPECT_FALSE(c.description.empty());
        } else {
            EXPECT_EQ(get(s.get(), u"Name").as_bstr().view(), r.name);
        }
    }
    // Item by number and by name, ignoring case.
    auto by_name = obj(sheets.get(), u"Item", {text(u"taken")});
    EXPECT_EQ(get(by_name.get(), u"Name").as_bstr().view(), u"Taken");
    EXPECT_FALSE(invoke(sheets.get(), u"Item", DISPATCH_PROPERTYGET, {text(u"nothing")}).ok());
    // With fourteen sheets in the workbook, 99 is past the end.
    EXPECT_FALSE(invoke(sheets.get(), u"Item", DISPATCH_PROPERTYGET, {integer(99)}).ok());
}

TEST_F(OfficeSpreadsheet, NewSheetsGoBeforeTheActiveOneAndBecomeActive) {
    auto sheets = obj(book.get(), u"Worksheets");
    // With no arguments the new sheet goes before the active one: the order becomes Sheet2,
    // Sheet1, so the index of the new sheet is 1 although its name counts up.
    auto s2 = obj(sheets.get(), u"Add");
    EXPECT_EQ(get(s2.get(), u"Name").as_bstr().view(), u"Sheet2");
    EXPECT_EQ(get(s2.get(), u"Index").as_i4(), 1);
    EXPECT_EQ(get(obj(app.get(), u"ActiveSheet").get(), u"Name").as_bstr().view(), u"Sheet2");
    // The arguments are positional, before and then after, so the first must be passed as missing
    // to reach the second. Placed after Sheet1, the order is Sheet2, Sheet1, new sheet, hence
    // index 3 of 3.
    auto after = obj(sheets.get(), u"Add", {Variant::missing(), Variant::dispatch(sheet.get())});
    EXPECT_EQ(get(after.get(), u"Index").as_i4(), 3);
    EXPECT_EQ(get(sheets.get(), u"Count").as_i4(), 3);
}

TEST_F(OfficeSpreadsheet, SheetVisibilityHasHiddenAndVeryHidden) {
    auto sheets = obj(book.get(), u"Worksheets");
    auto extra = obj(sheets.get(), u"Add");
    EXPECT_EQ(get(extra.get(), u"Visible").as_i4(), -1);
    // Hiding is allowed here because Sheet1 stays visible throughout. Ending on -1 shows that a
    // sheet can be brought back from the value 2.
    for (std::int32_t v : {0, 2, -1}) {
        put(extra.get(), u"Visible", integer(v));
        EXPECT_EQ(get(extra.get(), u"Visible").as_i4(), v);
    }
    // Hidden once more, which leaves Sheet1 as the one visible sheet. Both the check of the active
    // sheet and the refusal to hide Sheet1 below depend on this.
    put(extra.get(), u"Visible", integer(2));
    // The active sheet moved to a visible one.
    EXPECT_EQ(get(obj(app.get(), u"ActiveSheet").get(), u"Name").as_bstr().view(), u"Sheet1");
    // The last visible sheet cannot be hidden; a value the host does not know fails.
    EXPECT_FALSE(invoke(sheet.get(), u"Visible", DISPATCH_PROPERTYPUT, {integer(0)}).ok());
    EXPECT_FALSE(invoke(extra.get(), u"Visible", DISPATCH_PROPERTYPUT, {integer(3)}).ok());
}

TEST_F(OfficeSpreadsheet, RangeAddressesAreCheckedAndBoundedBySheet) {
    struct Row {
        std::u16string_view address;
        bool ok;
        // The first row and column of the range, counted from 1. Refused addresses carry zeros,
        // which are not compared.
        std::int32_t row, column;
    };
    // The limits are 1048576 rows and 16384 columns. XFD is the last column, 24 * 676 + 6 * 26 + 4
    // = 16384, so XFE is one too many. A whole column such as B:B starts at row 1, but a cell
    // paired with a bare column, as in A1:B, is refused, and so is an address with a sheet name in
    // it.
    const Row rows[] = {
        {u"A1", true, 1, 1},          {u"$B$3", true, 3, 2},          {u"c7", true, 7, 3},
        {u"A1:C5", true, 1, 1},       {u"XFD1048576", true, 1048576, 16384}, {u"B:B", true, 1, 2},
        {u"A1048577", false, 0, 0},   {u"XFE1", false, 0, 0},          {u"A0", false, 0, 0},
        {u"1A", false, 0, 0},         {u"", false, 0, 0},              {u"A1:", false, 0, 0},
        {u"AAAA1", false, 0, 0},      {u"A1:B", false, 0, 0},          {u"Sheet1!A1", false, 0, 0},
    };
    for (const Row& r : rows) {
        Call c = invoke(sheet.get(), u"Range", DISPATCH_PROPERTYGET, {text(r.address)});
        EXPECT_EQ(c.ok(), r.ok) << utf16_to_utf8(r.address);
        if (!c.ok()) {
            EXPECT_NE(c.description.find("address"), std::string::npos) << c.description;
            // A refused address yields no object, so there is no row or column to read.
            continue;
        }
        EXPECT_EQ(get(c.value.as_dispatch(), u"Row").as_i4(), r.row);
        EXPECT_EQ(get(c.value.as_dispatch(), u"Column").as_i4(), r.column);
    }
    // Cells beyond the last row or before the first fail.
    EXPECT_TRUE(invoke(sheet.get(), u"Cells", DISPATCH_PROPERTYGET, {integer(1048576), integer(1)}).ok());
    EXPECT_FALSE(invoke(sheet.get(), u"Cells", DISPATCH_PROPERTYGET, {integer(1048577), integer(1)}).ok());
    EXPECT_FALSE(invoke(sheet.get(), u"Cells", DISPATCH_PROPERTYGET, {integer(0), integer(1)}).ok());
    // The same bounds must hold when Cells is reached through the application, here one column
    // past the last.
    EXPECT_FALSE(invoke(app.get(), u"Cells", DISPATCH_PROPERTYGET, {integer(1), integer(16385)}).ok());
}

TEST_F(OfficeSpreadsheet, AddressForms) {
    struct Row {
        std::u16string_view range;
        // In order: whether the row is absolute, whether the column is absolute, and the reference
        // style. With true, false the dollar sign goes before the row only, AA$10. Left out, both
        // count as absolute, which gives $B$3.
        std::vector<Variant> args;
        std::u16string_view expected;
    };
    const Row rows[] = {
        {u"B3", {boolean(false), boolean(false), integer(1)}, u"B3"},
        {u"B3", {}, u"$B$3"},
        {u"A1:C5", {boolean(false), boolean(false), integer(1)}, u"A1:C5"},
        {u"AA10", {boolean(true), boolean(false), integer(1)}, u"AA$10"},
        {u"B3", {boolean(true), boolean(true), integer(-4150)}, u"R3C2"},
        {u"C:D", {boolean(false), boolean(false), integer(1)}, u"C:D"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(get(range(r.range).get(), u"Address", r.args).as_bstr().view(), r.expected) << utf16_to_utf8(r.range);
    }
    // Cells takes the row first and then the column. Column 28 is 26 + 2, so its letters are AB.
    auto cell = obj(sheet.get(), u"Cells", {integer(402), integer(28)});
    EXPECT_EQ(get(cell.get(), u"Address", {boolean(false), boolean(false), integer(1)}).as_bstr().view(), u"AB402");
    EXPECT_FALSE(invoke(cell.get(), u"Address", DISPATCH_PROPERTYGET, {boolean(false), boolean(false), integer(7)}).ok());
}

TEST_F(OfficeSpreadsheet, CellValuesKeepTheirKinds) {
    struct Row {
        Variant written;
        // The kind is checked apart from the value because it may change on the way: an integer
        // written comes back as a double, and so does text that looks like a number.
        VARTYPE read_vt;
        Variant read;
    };
    const Row rows[] = {
        {number(1.5e9), VT_R8, number(1.5e9)},
        {integer(-7), VT_R8, number(-7)},
        {text(u"Frequency (Hz)"), VT_BSTR, text(u"Frequency (Hz)")},
        {text(u"401"), VT_R8, number(401)},  // number-like text is taken as a number
        {boolean(true), VT_BOOL, Variant(true)},
        {boolean(false), VT_BOOL, Variant(false)},
        {Variant(), VT_EMPTY, Variant()},
    };
    // The rows all write to the same cell, so each one must fully replace the kind left by the one
    // before. The last row writes an empty value, which has to clear the cell.
    auto a1 = range(u"A1");
    for (const Row& r : rows) {
        put(a1.get(), u"Value", r.written);
        const Variant v = get(a1.get(), u"Value");
        EXPECT_EQ(v.vt(), r.read_vt) << debug_string(r.written);
        EXPECT_EQ(v, r.read) << debug_string(r.written);
    }
    // Read through a new range object, so that the emptiness is shown to be in the sheet and not
    // just in a1.
    EXPECT_EQ(get(range(u"A1").get(), u"Value").vt(), VT_EMPTY);
    // A date is a number of days shown as a date.
    put(a1.get(), u"Value", Variant::date(36880.5));
    // The value comes back as a plain number, and only the number format set by the write tells
    // that it was a date. The half is half a day, so the format includes the time.
    EXPECT_EQ(get(a1.get(), u"Value"), number(36880.5));
    EXPECT_EQ(get(a1.get(), u"NumberFormat").as_bstr().view(), u"m/d/yyyy h:mm");
    // Booleans of the host itself are -1 and 0.
    const Variant vis = get(app.get(), u"ScreenUpdating");
    EXPECT_EQ(vis.vt(), VT_BOOL);
    // A script sees True as -1, so a host answering 1 would fail scripts that compare with True.
    EXPECT_EQ(vis.as_bool(), -1);
}

TEST_F(OfficeSpreadsheet, BlocksAreWrittenAndReadInOneCall) {
    constexpr int n = 401;
    SafeArray block(VT_VARIANT, {SafeArrayBound{n, 1}, SafeArrayBound{1, 1}});
    // With n = 401 the value is 400 * (i - 1) / 400 = i - 1. Element 1 goes to B2 as 0, element 2
    // to B3 as 1 and element 401 to B402 as 400, which the checks below read back.
    for (int i = 1; i <= n; ++i) block.put({i, 1}, Variant(400.0 * (i - 1) / (n - 1)));
    auto target = obj(sheet.get(), u"Range", {text(u"B2"), text(u"B402")});
    put(target.get(), u"Value", Variant(block));
    EXPECT_EQ(get(range(u"B402").get(), u"Value"), number(400));
    EXPECT_EQ(get(range(u"B3").get(), u"Value"), number(1));
    const Variant back = get(target.get(), u"Value");
    ASSERT_TRUE(back.is_array());
    // A range of one column still reads back as a block of two dimensions, rows first, so callers
    // index it the same way whatever its shape.
    EXPECT_EQ(back.as_array()->dims(), 2u);
    EXPECT_EQ(back.as_array()->count(1), static_cast<std::uint32_t>(n));
    Variant last;
    // The block read back has lower bounds of 1, so the last row is at index n and not n - 1.
    back.as_array()->get({n, 1}, &last);
    EXPECT_EQ(last, number(400));
    // A block with an element that is no cell value changes nothing.
    SafeArray bad(VT_VARIANT, {SafeArrayBound{2, 1}, SafeArrayBound{1, 1}});
    // The good element comes first on purpose. If cells were written while the elements were being
    // checked, B2 would hold 5 by the time the second one is refused; it must still hold the 0 of
    // the earlier block.
    bad.put({1, 1}, number(5));
    bad.put({2, 1}, Variant::dispatch(sheet.get()));
    EXPECT_FALSE(invoke(target.get(), u"Value", DISPATCH_PROPERTYPUT, {Variant(bad)}).ok());
    EXPECT_EQ(get(range(u"B2").get(), u"Value"), number(0));
}

// Arrays of numbers are taken from their storage, the first dimension running
// fastest, whatever their lower bounds, clipped to the range; the cells around keep
// what they had.
TEST_F(OfficeSpreadsheet, NumberBlocksOfEitherPrecisionFillTheirRangeColumnByColumn) {
    struct Case {
        VARTYPE vt;
        std::int32_t lower1, lower2;
        const char16_t* target;
    };
    // The first two targets fit the block of 3 by 2 exactly, with lower bounds of 1 and of 0. The
    // third is larger than the block and has a negative bound, so the cells it has to spare must
    // stay as they were. The fourth is smaller and takes only the first two elements of the first
    // column.
    for (const Case& c : {Case{VT_R8, 1, 1, u"B2:C4"}, Case{VT_R4, 0, 0, u"B2:C4"}, Case{VT_R8, -2, 5, u"B2:D5"},
                          Case{VT_R4, 1, 1, u"B2:B3"}}) {
        SCOPED_TRACE(static_cast<int>(c.vt));
        // One value written to a range fills all its cells, so a cell changed by mistake later
        // shows up as something other than "x".
        put(range(u"A1:E6").get(), u"Value", text(u"x"));
        // Three rows, two columns: element (i, j) is 10 * row + column.
        SafeArray block(c.vt, {SafeArrayBound{3, c.lower1}, SafeArrayBound{2, c.lower2}});
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) {
                // Each value names its own place: the third row and second column give 32, so a
                // block read in the wrong order is noticed. These small whole numbers are exact in
                // single precision too, which lets both kinds be compared with the same doubles.
                const double v = 10.0 * (i + 1) + (j + 1);
                // Indexes run from the lower bounds of the case. With bounds -2 and 5 the first
                // element is at {-2, 5}.
                block.put({c.lower1 + i, c.lower2 + j}, c.vt == VT_R4 ? Variant(static_cast<float>(v)) : Variant(v));
            }
        auto target = range(c.target);
        put(target.get(), u"Value", Variant(std::move(block)));
        const Variant back = get(range(u"A1:E6").get(), u"Value");
        ASSERT_TRUE(back.is_array());
        // The last sheet row and column that the block reaches: the range cuts it off at B3 in the
        // last case, and elsewhere the block itself ends at C4. The target is compared as a view
        // so that its text is compared and not its address.
        const std::int32_t last_row = c.target == std::u16string_view(u"B2:B3") ? 3 : 4;
        const std::int32_t last_col = c.target == std::u16string_view(u"B2:B3") ? 2 : 3;
        for (std::int32_t r = 1; r <= 6; ++r)
            for (std::int32_t col = 1; col <= 5; ++col) {
                Variant cell;
                ASSERT_TRUE(succeeded(back.as_array()->get({r, col}, &cell)));
                // The block starts at B2, one row and one column in, so cell (r, col) holds
                // element (r - 1, col - 1). C4 is r = 4, col = 3 and must read 10 * 3 + 2 = 32.
                if (r >= 2 && r <= last_row && col >= 2 && col <= last_col)
                    EXPECT_EQ(cell, number(10.0 * (r - 1) + (col - 1))) << r << "," << col;
                else
                    EXPECT_EQ(cell, text(u"x")) << r << "," << col;
            }
    }
}

// A block written over a column that already has cells in it and below it: the cells
// inside take the numbers and keep their formats, the missing ones are made, and the
// cells below stay at their rows with what they had; so for a format over the block
// and for a single cell made above the others.
TEST_F(OfficeSpreadsheet, BlocksMergeWithTheCellsAlreadyInTheirColumn) {
    // B3 and B5 lie inside the block to come, B9 and B20 below it, and the cells of column C
    // beside and below it. They are put first, so the block has to merge with them.
    put(range(u"B3").get(), u"Value", text(u"inside"));
    put(range(u"B5").get(), u"NumberFormat", text(u"0.0"));  // a cell with a format and no value
    put(range(u"B9").get(), u"Value", text(u"below"));
    put(range(u"B20").get(), u"Value", number(7));
    put(range(u"C4").get(), u"Value", text(u"next column"));
    put(range(u"C20").get(), u"Value", text(u"far below"));
    SafeArray block(VT_R8, {SafeArrayBound{6, 1}, SafeArrayBound{1, 1}});
    for (int i = 0; i < 6; ++i) block.put({i + 1, 1}, Variant(100.0 + i));
    put(range(u"B2:B7").get(), u"Value", Variant(std::move(block)));
    // Written after the block, this cell has to go in front of the cells the column already has
    // without moving them.
    put(range(u"B1").get(), u"Value", text(u"made above"));
    // Only B9 has a value among these three, so the format has to reach cells that hold nothing.
    put(range(u"B8:B10").get(), u"NumberFormat", text(u"0.000"));
    put(range(u"C10:C12").get(), u"NumberFormat", text(u"0.00"));  // between two cells, none inside

    const Variant back = get(range(u"B1:C21").get(), u"Value");
    ASSERT_TRUE(back.is_array());
    // Takes sheet coordinates. The block read starts at B1, so rows agree, while column 2 of the
    // sheet is column 1 of the block. A failed read is reported with EXPECT because ASSERT cannot
    // be used in a lambda that returns a value.
    auto at = [&](std::int32_t row, std::int32_t col) {
        Variant v;
        EXPECT_TRUE(succeeded(back.as_array()->get({row, col - 1}, &v)));
        return v;
    };
    EXPECT_EQ(at(1, 2), text(u"made above"));
    // B2 to B7 hold 100 to 105, so the text that was in B3 is now 101.
    for (int r = 2; r <= 7; ++r) EXPECT_EQ(at(r, 2), number(100.0 + (r - 2))) << r;
    // B8 was given a format but no value, so it must still read as empty.
    EXPECT_TRUE(at(8, 2).is_empty());
    EXPECT_EQ(at(9, 2), text(u"below"));
    for (int r = 10; r <= 19; ++r) EXPECT_TRUE(at(r, 2).is_empty()) << r;
    EXPECT_EQ(at(20, 2), number(7));
    EXPECT_TRUE(at(21, 2).is_empty());
    EXPECT_EQ(at(4, 3), text(u"next column"));
    EXPECT_EQ(at(20, 3), text(u"far below"));
    // A range with mixed formats has no single format to return, as FormatsWidthsAndPositions
    // shows. Asking for B8:B10 at once therefore also checks that its cells agree.
    auto format = [&](std::u16string_view a1) { return get(range(a1).get(), u"NumberFormat").as_bstr().str(); };
    // B5 received 103 from the block and keeps the format it had before. Its neighbours B4 and B7
    // must not pick that format up.
    EXPECT_EQ(format(u"B5"), u"0.0");
    EXPECT_EQ(format(u"B4"), u"General");
    EXPECT_EQ(format(u"B7"), u"General");
    EXPECT_EQ(format(u"B8:B10"), u"0.000");
    EXPECT_EQ(format(u"B11"), u"General");
    EXPECT_EQ(format(u"C10:C12"), u"0.00");
    EXPECT_EQ(format(u"C9"), u"General");
    EXPECT_EQ(format(u"C13:C20"), u"General");
    // The same cells are read one at a time as well, so finding a single cell and reading a block
    // have to agree.
    EXPECT_EQ(get(range(u"B9").get(), u"Value"), text(u"below"));
    EXPECT_EQ(get(range(u"B20").get(), u"Value"), number(7));
}

TEST_F(OfficeSpreadsheet, FormatsWidthsAndPositions) {
    auto column = obj(sheet.get(), u"Columns", {integer(3)});
    EXPECT_EQ(get(column.get(), u"ColumnWidth"), number(8.43));
    put(column.get(), u"ColumnWidth", number(8.43 * 3));
    put(column.get(), u"HorizontalAlignment", integer(xlHAlignCenter));
    // The alignment was given to the column, and a cell in it that was never written must show it,
    // while the next column must not.
    EXPECT_EQ(get(range(u"C7").get(), u"HorizontalAlignment").as_i4(), xlHAlignCenter);
    EXPECT_EQ(get(range(u"B7").get(), u"HorizontalAlignment").as_i4(), xlHAlignGeneral);
    EXPECT_EQ(get(range(u"B7").get(), u"NumberFormat").as_bstr().view(), u"General");
    auto block = range(u"A2:A5");
    put(block.get(), u"NumberFormat", text(u"0.00E+00"));
    EXPECT_EQ(get(block.get(), u"NumberFormat").as_bstr().view(), u"0.00E+00");
    // A1 still has the General format and A2:A5 the new one, so there is no common answer and Null
    // is returned instead of the format of the first cell.
    EXPECT_EQ(get(range(u"A1:A5").get(), u"NumberFormat").vt(), VT_NULL);  // mixed
    EXPECT_FALSE(invoke(block.get(), u"HorizontalAlignment", DISPATCH_PROPERTYPUT, {integer(99)}).ok());
    EXPECT_FALSE(invoke(column.get(), u"ColumnWidth", DISPATCH_PROPERTYPUT, {number(300)}).ok());
    // Positions in points: rows of 15, default columns of 48.
    EXPECT_EQ(get(range(u"B3").get(), u"Top"), number(30));
    // Two rows above B3 give 2 * 15 = 30, and the one default column before it gives 48.
    EXPECT_EQ(get(range(u"B3").get(), u"Left"), number(48));
    const double wide_left = get(range(u"D1").get(), u"Left").as_r8();
    // Columns A and B give 96, and the tripled column C must add more than 2.5 default widths, so
    // the sum has to exceed 216. This is a lower bound, not an exact position.
    EXPECT_GT(wide_left, 96 + 48 * 2.5);
}

TEST_F(OfficeSpreadsheet, CharactersKeepFontRuns) {
    auto header = range(u"B1");
    put(header.get(), u"Value", text(u"Trace1 (dBmV)"));
    // Characters takes a start counted from 1 and a length. In "Trace1 (dBmV)" the m is number 11;
    // in the Symbol font that letter is drawn as the Greek mu.
    auto chars = obj(header.get(), u"Characters", {integer(11), integer(1)});
    EXPECT_EQ(get(chars.get(), u"Text").as_bstr().view(), u"m");
    auto font = obj(chars.get(), u"Font");
    put(font.get(), u"Name", text(u"Symbol"));
    put(font.get(), u"FontStyle", text(u"Regular"));
    EXPECT_EQ(get(font.get(), u"Name").as_bstr().view(), u"Symbol");
    // Number 10, the B just before, must keep the default font, which shows that the run covers
    // one character and not the whole cell.
    auto before = obj(obj(header.get(), u"Characters", {integer(10), integer(1)}).get(), u"Font");
    EXPECT_EQ(get(before.get(), u"Name").as_bstr().view(), u"Calibri");
    EXPECT_FALSE(invoke(font.get(), u"FontStyle", DISPATCH_PROPERTYPUT, {text(u"Wavy")}).ok());
    EXPECT_FALSE(invoke(header.get(), u"Characters", DISPATCH_PROPERTYGET, {integer(0), integer(1)}).ok());
}

TEST_F(OfficeSpreadsheet, ApplicationMembersAndTheirConstants) {
    struct Row {
        std::u16string_view name;
        Variant initial;
        std::vector<Variant> accepted;
        std::vector<Variant> refused;
    };
    // The lists are applied in order to one host, and the initial value is read before the first
    // write of its row. StatusBar takes either a text or False, which stands for no text of the
    // caller's; True is refused.
    const Row rows[] = {
        {u"Cursor", integer(-4143), {integer(2), integer(-4143)}, {integer(5)}},
        {u"WindowState", integer(-4143), {integer(-4137), integer(-4140), integer(-4143)}, {integer(0)}},
        {u"DisplayStatusBar", Variant(true), {Variant(false), Variant(true)}, {}},
        {u"ScreenUpdating", Variant(true), {Variant(false), Variant(true)}, {}},
        {u"Visible", Variant(false), {Variant(true)}, {}},
        {u"StatusBar", Variant(false), {text(u"Reading trace 1"), Variant(false)}, {Variant(true)}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(get(app.get(), r.name), r.initial) << utf16_to_utf8(r.name);
        for (const Variant& v : r.accepted) {
            put(app.get(), r.name, v);
            EXPECT_EQ(get(app.get(), r.name), v) << utf16_to_utf8(r.name);
        }
        for (const Variant& v : r.refused) {
            // Goes through invoke because the failure itself is under test, and it must come with
            // a description.
            Call c = invoke(app.get(), r.name, DISPATCH_PROPERTYPUT, {v});
            EXPECT_FALSE(c.ok()) << utf16_to_utf8(r.name);
            EXPECT_FALSE(c.description.empty());
        }
    }
    // A 96 pixels-per-inch screen image measures 480 by 360 points.
    EXPECT_EQ(get(app.get(), u"InchesToPoints", {number(640.0 / 96)}), number(480));
    call(app.get(), u"Help", {text(u"/opt/zeta/Zetaxltool.hlp"), integer(0)});
    EXPECT_EQ(get(app.get(), u"LastHelpFile").as_bstr().view(), u"/opt/zeta/Zetaxltool.hlp");
    EXPECT_EQ(get(obj(app.get(), u"Application").get(), u"Name"), get(app.get(), u"Name"));
    EXPECT_EQ(get(obj(book.get(), u"Application").get(), u"Name"), get(app.get(), u"Name"));
}

TEST_F(OfficeSpreadsheet, ActiveCellAndSelectionFollowSelect) {
    auto active = obj(app.get(), u"ActiveCell");
    EXPECT_EQ(get(active.get(), u"Address").as_bstr().view(), u"$A$1");
    call(range(u"C4").get(), u"Select");
    // ActiveCell is fetched anew after Select. The test does not say whether the object taken
    // earlier follows the selection.
    EXPECT_EQ(get(obj(app.get(), u"ActiveCell").get(), u"Address").as_bstr().view(), u"$C$4");
    EXPECT_EQ(get(obj(app.get(), u"Selection").get(), u"Address").as_bstr().view(), u"$C$4");
    // Through the application: cells and ranges of the active sheet.
    put(obj(app.get(), u"Cells", {integer(2), integer(2)}).get(), u"Value", number(3));
    EXPECT_EQ(get(obj(app.get(), u"Range", {text(u"B2")}).get(), u"Value"), number(3));
}

TEST_F(OfficeSpreadsheet, CommandBarControlsByPosition) {
    auto bars = obj(app.get(), u"CommandBars");
    auto bar = obj(bars.get(), u"Add", {text(u"Omni/Zeta Spectrum Analyzer")});
    auto controls = obj(bar.get(), u"Controls");
    for (int i = 0; i < 8; ++i) call(controls.get(), u"Add");
    // Passing a name to CommandBars gives the bar directly, without a call to Item. The changes
    // below are made through this object and read back partly through bar, so both must refer to
    // the same controls.
    auto found = obj(app.get(), u"CommandBars", {text(u"Omni/Zeta Spectrum Analyzer")});
    auto five = obj(found.get(), u"Controls", {integer(5)});
    EXPECT_EQ(get(five.get(), u"Enabled"), Variant(true));
    put(five.get(), u"Enabled", Variant(false));
    put(five.get(), u"TooltipText", text(u"Get Data"));
    put(obj(found.get(), u"Controls", {integer(3)}).get(), u"Visible", Variant(false));
    auto again = obj(obj(bar.get(), u"Controls").get(), u"Item", {integer(5)});
    EXPECT_EQ(get(again.get(), u"Enabled"), Variant(false));
    EXPECT_EQ(get(again.get(), u"TooltipText").as_bstr().view(), u"Get Data");
    EXPECT_EQ(get(obj(found.get(), u"Controls", {integer(3)}).get(), u"Visible"), Variant(false));
    // Eight controls were added, so position 9 is one past the end.
    EXPECT_FALSE(invoke(controls.get(), u"Item", DISPATCH_PROPERTYGET, {integer(9)}).ok());
    EXPECT_FALSE(invoke(bars.get(), u"Item", DISPATCH_PROPERTYGET, {text(u"No Such Bar")}).ok());
}

TEST_F(OfficeSpreadsheet, AddInsAreListedAndInstalled) {
    TempDir dir;
    const std::string file = dir.file("Zeta.XLA");
    // The bytes are no real add-in; adding one needs the file to exist, as the refusal of
    // missing.xla at the end shows, and this content is accepted.
    write_file(file, {1, 2, 3});
    auto addins = obj(app.get(), u"AddIns");
    EXPECT_EQ(get(addins.get(), u"Count").as_i4(), 0);
    auto addin = obj(addins.get(), u"Add", {text(utf8_to_utf16(file)), Variant(true)});
    EXPECT_EQ(get(addin.get(), u"Name").as_bstr().utf8(), "Zeta.XLA");
    EXPECT_EQ(get(addin.get(), u"Path").as_bstr().utf8(), dir.path().string());
    // Adding only lists the file; installing it is a separate step.
    EXPECT_EQ(get(addin.get(), u"Installed"), Variant(false));
    put(addin.get(), u"Installed", Variant(true));
    EXPECT_EQ(get(obj(app.get(), u"AddIns", {integer(1)}).get(), u"Installed"), Variant(true));
    obj(addins.get(), u"Add", {text(utf8_to_utf16(file))});
    EXPECT_EQ(get(addins.get(), u"Count").as_i4(), 1);  // the same file is listed once
    // A later start of the host finds it installed (what the installer relies on).
    auto later = create_host(kSpreadsheetProgId);
    auto kept = obj(later.get(), u"AddIns", {text(u"zeta.xla")});
    EXPECT_EQ(get(kept.get(), u"Installed"), Variant(true));
    EXPECT_EQ(get(kept.get(), u"Path").as_bstr().utf8(), dir.path().string());
    EXPECT_FALSE(invoke(addins.get(), u"Add", DISPATCH_METHOD, {text(utf8_to_utf16(dir.file("missing.xla")))}).ok());
}

// A sink for the application's workbook events.
class EventSink final : public Object<EventSink, IDispatch> {
public:
    HRESULT GetTypeInfoCount(std::uint32_t* n) override { return *n = 0, S_OK; }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Events arrive with their number already known, so no name ever has to be looked up here.
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, const Guid&, LCID, std::uint16_t, DispParams* params, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        std::string name;
        if (params && params->cArgs == 1) {
            Variant n;
            // This calls back into the host while it is still raising the event, so the workbook
            // must be able to answer its Name at that moment, even the one being deactivated. An
            // event without exactly one argument is logged with an empty name.
            dispatch_call(params->rgvarg[0].as_dispatch(), u"Name", DISPATCH_PROPERTYGET, {}, &n);
            name = n.as_bstr().utf8();
        }
        // An unexpected event is recorded with a question mark instead of being dropped, so it
        // makes the comparison of the log fail.
        log.push_back((id == DISPID_WorkbookActivate ? "activate " : id == DISPID_WorkbookDeactivate ? "deactivate " : "? ") + name);
        return S_OK;
    }
    std::vector<std::string> log;
};

TEST_F(OfficeSpreadsheet, WorkbookActivationEventsReachConnectedSinks) {
    auto container = ComPtr<IDispatch>(app).query<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(DIID_SpreadsheetAppEvents, point.put()), S_OK);
    auto sink = make_object<EventSink>();
    std::uint32_t cookie = 0;
    // Connected after SetUp has made Book1, so the activation of that first workbook is not in the
    // log.
    ASSERT_EQ(point->Advise(sink.get(), &cookie), S_OK);
    // Adding Book2 gives the first pair of entries and activating Book1 the second. Closing Book2
    // then adds nothing, because it is no longer the active workbook.
    auto second = obj(obj(app.get(), u"Workbooks").get(), u"Add");
    call(book.get(), u"Activate");
    call(second.get(), u"Close");
    // Disconnected before the host quits in TearDown, so that nothing raised there reaches the
    // sink.
    point->Unadvise(cookie);
    EXPECT_EQ(sink->log, (std::vector<std::string>{"deactivate Book1", "activate Book2", "deactivate Book2",
                                                   "activate Book1"}));
    EXPECT_EQ(get(obj(app.get(), u"Workbooks").get(), u"Count").as_i4(), 1);
}

TEST_F(OfficeSpreadsheet, ChartMembersKeepWhatTheyAreGiven) {
    put(range(u"A1:B3").get(), u"Value", number(1));
    auto chart = obj(obj(app.get(), u"Charts").get(), u"Add");
    EXPECT_EQ(get(obj(app.get(), u"ActiveChart").get(), u"Name"), get(chart.get(), u"Name"));
    put(chart.get(), u"ChartType", integer(75));
    // Three columns give two series, although only A1:B3 was filled and the third column is empty.
    // The request for series 3 further down is refused for that reason.
    call(chart.get(), u"SetSourceData", {Variant::dispatch(range(u"A1:C3").get()), integer(2)});
    EXPECT_EQ(get(obj(chart.get(), u"SeriesCollection").get(), u"Count").as_i4(), 2);
    // Title and axis titles exist once their Has... is set.
    EXPECT_FALSE(invoke(chart.get(), u"ChartTitle", DISPATCH_PROPERTYGET, {}).ok());
    put(chart.get(), u"HasTitle", Variant(true));
    put(obj(chart.get(), u"ChartTitle").get(), u"Text", text(u"Omni/Zeta Spectrum Analyzer (ZETA-R)"));
    put(chart.get(), u"HasLegend", Variant(false));
    // The axis is chosen by the first argument; the second may be left out, as the next line does.
    auto x = obj(chart.get(), u"Axes", {integer(1), integer(1)});
    auto y = obj(chart.get(), u"Axes", {integer(2)});

    struct Row {
        IDispatch* object;
        std::u16string_view name;
        Variant value;
    };
    // The rows are applied in order and their values stay for the checks that follow. The maximum
    // of 1e-30 must come back unrounded, and it leaves room for the minimum of -120 set after it.
    const Row rows[] = {
        {x.get(), u"HasTitle", Variant(true)},           {x.get(), u"HasMajorGridlines", Variant(true)},
        {x.get(), u"HasMinorGridlines", Variant(false)}, {x.get(), u"MinimumScaleIsAuto", Variant(true)},
        {x.get(), u"MaximumScaleIsAuto", Variant(true)}, {x.get(), u"MinorUnitIsAuto", Variant(true)},
        {x.get(), u"MajorUnitIsAuto", Variant(true)},    {x.get(), u"Crosses", integer(-4114)},
        {x.get(), u"CrossesAt", number(-1e9)},           {x.get(), u"ReversePlotOrder", Variant(false)},
        {x.get(), u"ScaleType", integer(-4132)},         {y.get(), u"MaximumScale", number(1e-30)},
        {y.get(), u"MinimumScale", number(-120)},        {y.get(), u"HasTitle", Variant(true)},
        {y.get(), u"HasMajorGridlines", Variant(true)},  {chart.get(), u"HasLegend", Variant(false)},
    };
    for (const Row& r : rows) {
        put(r.object, r.name, r.value);
        EXPECT_EQ(get(r.object, r.name), r.value) << utf16_to_utf8(r.name);
    }
    // Setting a minimum by hand has to switch the automatic one off, though nothing here wrote
    // this member for y.
    EXPECT_EQ(get(y.get(), u"MinimumScaleIsAuto"), Variant(false));
    // Some of these are refused only because of the rows above: y now has a minimum of -120, so a
    // maximum of -200 would lie below it.
    const Row refused[] = {
        {chart.get(), u"ChartType", integer(4)},  {x.get(), u"Crosses", integer(7)},
        {x.get(), u"ScaleType", integer(-4000)},  {y.get(), u"ScaleType", integer(-4133)},  // minimum below 0
        {y.get(), u"MaximumScale", number(-200)},
    };
    for (const Row& r : refused) {
        Call c = invoke(r.object, r.name, DISPATCH_PROPERTYPUT, {r.value});
        EXPECT_FALSE(c.ok()) << utf16_to_utf8(r.name);
        EXPECT_FALSE(c.description.empty()) << utf16_to_utf8(r.name);
    }
    // Titles are written through their characters too, the recorder's way.
    put(obj(obj(chart.get(), u"ChartTitle").get(), u"Characters").get(), u"Text", text(u"Omni/Zeta (ZETA-T)"));
    EXPECT_EQ(get(obj(chart.get(), u"ChartTitle").get(), u"Text").as_bstr().view(), u"Omni/Zeta (ZETA-T)");
    // In "Omni/Zeta (ZETA-T)" the characters 12 to 17 are ZETA-T, so only these are replaced and
    // the brackets around them stay.
    put(obj(obj(chart.get(), u"ChartTitle").get(), u"Characters", {integer(12), integer(6)}).get(), u"Text",
        text(u"ZETA-R"));
    EXPECT_EQ(get(obj(chart.get(), u"ChartTitle").get(), u"Text").as_bstr().view(), u"Omni/Zeta (ZETA-R)");
    // Symbol characters in an axis title.
    auto title = obj(y.get(), u"AxisTitle");
    put(title.get(), u"Text", text(u"dBmV"));
    auto mu = obj(obj(title.get(), u"Characters", {integer(3), integer(1)}).get(), u"Font");
    put(mu.get(), u"Name", text(u"Symbol"));
    put(mu.get(), u"FontStyle", text(u"Bold"));
    EXPECT_EQ(get(mu.get(), u"FontStyle").as_bstr().view(), u"Bold");
    call(chart.get(), u"ApplyDataLabels", {integer(-4142), Variant(false)});

    // Moved into the sheet it becomes "Chart 1", a shape that moves and a chart object
    // that activates; its parts format through the selection.
    auto moved = obj(chart.get(), u"Location", {integer(2), text(u"Sheet1")});
    // The chart is moved and not copied, so no chart sheet is left behind.
    EXPECT_EQ(get(obj(book.get(), u"Charts").get(), u"Count").as_i4(), 0);
    auto shape = obj(sheet.get(), u"Shapes", {text(u"Chart 1")});
    // The host chooses where the chart lands, so the move is checked against the position read
    // before it.
    const double left = get(shape.get(), u"Left").as_r8();
    call(shape.get(), u"IncrementLeft", {number(200)});
    EXPECT_EQ(get(shape.get(), u"Left").as_r8(), left + 200);
    call(obj(sheet.get(), u"ChartObjects", {text(u"Chart 1")}).get(), u"Activate");
    auto active = obj(app.get(), u"ActiveChart");
    EXPECT_EQ(get(active.get(), u"Name").as_bstr().view(), u"Chart 1");
    call(obj(active.get(), u"SeriesCollection", {integer(1)}).get(), u"Select");
    auto border = obj(obj(app.get(), u"Selection").get(), u"Border");
    put(border.get(), u"ColorIndex", integer(6));
    put(border.get(), u"Weight", integer(2));
    put(border.get(), u"LineStyle", integer(1));
    // Read through the series and not through the selection, which shows that the selection handed
    // out the series itself.
    EXPECT_EQ(get(obj(obj(active.get(), u"SeriesCollection", {integer(1)}).get(), u"Border").get(), u"ColorIndex").as_i4(), 6);
    // The selection moves on to the plot area, but border was taken from the series and is still
    // used in the refusals below.
    call(obj(active.get(), u"PlotArea").get(), u"Select");
    auto interior = obj(obj(app.get(), u"Selection").get(), u"Interior");
    put(interior.get(), u"ColorIndex", integer(1));
    put(interior.get(), u"Pattern", integer(1));
    EXPECT_FALSE(invoke(border.get(), u"ColorIndex", DISPATCH_PROPERTYPUT, {integer(57)}).ok());
    EXPECT_FALSE(invoke(border.get(), u"Weight", DISPATCH_PROPERTYPUT, {integer(3)}).ok());
    EXPECT_FALSE(invoke(active.get(), u"SeriesCollection", DISPATCH_METHOD, {integer(3)}).ok());
    EXPECT_FALSE(invoke(moved.get(), u"Location", DISPATCH_METHOD, {integer(2), text(u"No Sheet")}).ok());
    // The chart stays with its data: another sheet is refused.
    obj(obj(book.get(), u"Worksheets").get(), u"Add");
    Call other = invoke(moved.get(), u"Location", DISPATCH_METHOD, {integer(2), text(u"Sheet2")});
    EXPECT_FALSE(other.ok());
    EXPECT_NE(other.description.find("Sheet1"), std::string::npos) << other.description;
}

TEST_F(OfficeSpreadsheet, ChartSheetsAreNotSavedSilently) {
    TempDir dir;
    obj(obj(app.get(), u"Charts").get(), u"Add");
    Call c = invoke(book.get(), u"SaveAs", DISPATCH_METHOD, {text(utf8_to_utf16(dir.file("chart.xlsx")))});
    EXPECT_FALSE(c.ok());
    // The error must mention Location, the member that moves a chart into a sheet, so that the
    // user learns a way out.
    EXPECT_NE(c.description.find("Location"), std::string::npos) << c.description;
    // The refusal has to come before anything is written, so no partial file may be left.
    EXPECT_FALSE(fs::exists(dir.file("chart.xlsx")));
}

TEST_F(OfficeSpreadsheet, ClosedWorkbooksFailWithAnError) {
    // The cell and the control are taken before the workbook closes, because the test is about
    // references that outlive it. They must answer with an error instead of reaching into a
    // workbook that is gone.
    auto cell = range(u"A1");
    auto ole = obj(obj(sheet.get(), u"OLEObjects").get(), u"Add", {text(u"ZetaOfficeTest.Control")});
    // The argument False closes the workbook without saving it.
    call(book.get(), u"Close", {Variant(false)});
    Call c = invoke(cell.get(), u"Value", DISPATCH_PROPERTYPUT, {number(1)});
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.description, "The object has been deleted");
    EXPECT_FALSE(invoke(sheet.get(), u"Name", DISPATCH_PROPERTYPUT, {text(u"x")}).ok());
    for (auto name : {u"progID", u"Object", u"Visible"}) EXPECT_FALSE(invoke(ole.get(), name, DISPATCH_PROPERTYGET, {}).ok());
    // Having no active workbook is not an error: the value is an object reference that is null,
    // which a script can test for. Members that need an active sheet, such as Range, fail instead.
    EXPECT_EQ(get(app.get(), u"ActiveWorkbook").vt(), VT_DISPATCH);
    EXPECT_EQ(get(app.get(), u"ActiveWorkbook").as_dispatch(), nullptr);
    EXPECT_FALSE(invoke(app.get(), u"Range", DISPATCH_PROPERTYGET, {text(u"A1")}).ok());
}

}  // namespace
}  // namespace zeta::office::testing
