// Member tables of the office hosts' interfaces: names, dispatch identifiers and
// parameters, from which IDispatch by name and the type library are answered.
#include "platform/office/interfaces.h"

namespace zeta::office {

using namespace automation;

namespace {

// Shorthands for the common shapes of members; T is the interface being described.
#define PG(id, N) .propget(id, u"" #N, &T::get_##N)
// Adjacent literals join, so u"" #N turns the member's name into one char16_t string: PP(3, Text)
// publishes u"Text" and binds &T::put_Text. The published name and the accessor therefore come
// from one token and cannot drift apart. Macros ignore the namespace around them, so they stay
// usable in the functions below, and each such function has to declare its own T first.
#define PP(id, N) .propput(id, u"" #N, &T::put_##N)
// One property, two entries under the same identifier: PGP(4, Caption) becomes .propget(4,
// u"Caption", &T::get_Caption) .propput(4, u"Caption", &T::put_Caption). IDispatch tells the two
// apart by the invocation flags, not by the identifier. N is macro-expanded here before PG and PP
// see it, so a member name that is also a macro would be replaced.
#define PGP(id, N) PG(id, N) PP(id, N)
// For Boolean properties. In automation a VARIANT_BOOL is a 16-bit integer, so an accessor's
// signature alone does not tell it from a short; VT_BOOL is stated for both directions so that the
// property is described as a Boolean. The {} fills the description's place, which comes before the
// parameter list.
#define PGB(id, N)                                                             \
    .propget(id, u"" #N, &T::get_##N, {}, {out_retval(u"RHS", VT_BOOL)})       \
        .propput(id, u"" #N, &T::put_##N, {}, {in(u"RHS", VT_BOOL)})
// For getters that take an optional index ahead of the result, so that a script may write either
// Controls or Controls(1). The accessor must have both parameters, in this order. No put entry is
// made.
#define PG_INDEXED(id, N) .propget(id, u"" #N, &T::get_##N, {}, {opt(u"Index"), out_retval(u"RHS")})
// The members that collection interfaces share, under shared identifiers; a table adds its own
// members after it. DISPID_NEWENUM is the identifier automation clients ask for when they run a
// For Each loop. The member's own name starts with an underscore, hence the double one in
// get__NewEnum. hidden() has to stay directly behind _NewEnum: placed after Count or Item it would
// follow the wrong member.
#define COLLECTION                                                                         \
    .propget(DISPID_Count, u"Count", &T::get_Count)                                        \
        .propget(DISPID_Item, u"Item", &T::get_Item, {}, {in(u"Index"), out_retval(u"RHS")}) \
        .propget(DISPID_NEWENUM, u"_NewEnum", &T::get__NewEnum)                             \
        .hidden()

}  // namespace

// ---- both hosts ----

const InterfaceTable<ICommandBarControl>& dispatch_table(dispatch_tag<ICommandBarControl>) {
    using T = ICommandBarControl;
    // The chain runs once, at the first call, and the language guards that initialization against
    // concurrent callers; later calls return the same object, so references to it stay good until
    // static objects are destroyed at exit. The macros expand to further calls on the builder,
    // which is why no commas or semicolons stand between them. The other tables here are built the
    // same way.
    static const InterfaceTable<T> table = describe_interface<T>(u"CommandBarControl", u"A control of a command bar")
        PGB(1, Enabled) PGB(2, Visible) PGP(3, TooltipText) PGP(4, Caption) PG(5, Index);
    return table;
}

// The dispatch_tag parameter carries no data: its type alone picks the overload, so generic code
// can ask for the table of an interface it knows only as a template argument. A new interface
// needs an overload of its own.
const InterfaceTable<ICommandBarControls>& dispatch_table(dispatch_tag<ICommandBarControls>) {
    using T = ICommandBarControls;
    // The optional parameters are listed in the order of the C++ method's arguments. Automation
    // callers may pass arguments by position or by name, so both the order and the spelling of
    // these names are part of what scripts depend on.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"CommandBarControls", u"The controls of a command bar, by position") COLLECTION
            .method(DISPID_Add, u"Add", &T::Add, u"Appends a button",
                    {opt(u"Type"), opt(u"Id"), opt(u"Parameter"), opt(u"Before"), opt(u"Temporary"),
                     out_retval(u"RHS")});
    return table;
}

const InterfaceTable<ICommandBar>& dispatch_table(dispatch_tag<ICommandBar>) {
    using T = ICommandBar;
    // Identifiers belong to one interface: Visible is 3 here but 2 on a single control. Clients
    // that bind early keep the numbers they were built with, so an existing member should keep its
    // identifier and a new one should take an unused number.
    static const InterfaceTable<T> table = describe_interface<T>(u"CommandBar", u"A command bar")
        PG(1, Name) PG_INDEXED(2, Controls) PGB(3, Visible) PGB(4, Enabled)
            .method(5, u"Delete", &T::Delete, u"Removes the bar");
    return table;
}

const InterfaceTable<ICommandBars>& dispatch_table(dispatch_tag<ICommandBars>) {
    using T = ICommandBars;
    // Add differs from the one on CommandBarControls although both use DISPID_Add: the first
    // argument by position is the bar's name here, and the control's type there.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"CommandBars", u"The application's command bars, by name or position") COLLECTION
            .method(DISPID_Add, u"Add", &T::Add, u"Adds a command bar",
                    {opt(u"Name"), opt(u"Position"), opt(u"MenuBar"), opt(u"Temporary"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IAddIn>& dispatch_table(dispatch_tag<IAddIn>) {
    using T = IAddIn;
    // Installed is the one property here that can be set; Name, Path and FullName have getters
    // only, so an attempt to assign them finds no put entry.
    static const InterfaceTable<T> table = describe_interface<T>(u"AddIn", u"An add-in of the application")
        PG(1, Name) PG(2, Path) PG(3, FullName) PGB(4, Installed);
    return table;
}

const InterfaceTable<IAddIns>& dispatch_table(dispatch_tag<IAddIns>) {
    using T = IAddIns;
    // FileName is required and comes first; once a parameter is optional, those after it must be
    // optional too, apart from the result, which stands last.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"AddIns", u"The application's add-ins") COLLECTION
            .method(DISPID_Add, u"Add", &T::Add, u"Adds an add-in file to the list",
                    {in(u"FileName"), opt(u"CopyFileOrInstall"), out_retval(u"RHS")});
    return table;
}

// ---- spreadsheet host ----

const InterfaceTable<IFont>& dispatch_table(dispatch_tag<IFont>) {
    using T = IFont;
    // Bold and Italic go through PGP rather than PGB, so the table states no VT_BOOL for them.
    static const InterfaceTable<T> table = describe_interface<T>(u"Font", u"A font")
        PGP(1, Name) PGP(2, FontStyle) PGP(3, Bold) PGP(4, Italic);
    return table;
}

const InterfaceTable<ICharacters>& dispatch_table(dispatch_tag<ICharacters>) {
    using T = ICharacters;
    // Font and Count can be read only, while Text can also be assigned. The Font returned here is
    // described by the table above, so formatting part of a text goes through the same members as
    // formatting a whole one.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Characters", u"Characters of a text") PG(1, Font) PGP(2, Text) PG(3, Count);
    return table;
}

const InterfaceTable<IRange>& dispatch_table(dispatch_tag<IRange>) {
    using T = IRange;
    // Value sits on DISPID_VALUE, automation's default member, so a script that uses a range
    // without naming a member reads or assigns its value. Its get and put are written out with the
    // shared identifier. Cells and Item both take a row and a column, but Cells lets both be left
    // out while Item requires the row.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Range", u"A cell or a block of cells")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PG(1, Worksheet) PG(2, Row) PG(3, Column) PG(4, Count)
            .propget(5, u"Address", &T::get_Address, u"The range's reference",
                     {opt(u"RowAbsolute"), opt(u"ColumnAbsolute"), opt(u"ReferenceStyle"), opt(u"External"),
                      opt(u"RelativeTo"), out_retval(u"RHS")})
            .propget(DISPID_VALUE, u"Value", &T::get_Value)
            .propput(DISPID_VALUE, u"Value", &T::put_Value)
            PGP(6, ColumnWidth) PGP(7, HorizontalAlignment) PGP(8, NumberFormat)
            PG(9, Top) PG(10, Left) PG(11, Width) PG(12, Height)
            .propget(13, u"Characters", &T::get_Characters, {}, {opt(u"Start"), opt(u"Length"), out_retval(u"RHS")})
            PG(14, Font)
            .propget(15, u"Cells", &T::get_Cells, {}, {opt(u"RowIndex"), opt(u"ColumnIndex"), out_retval(u"RHS")})
            .propget(DISPID_Item, u"Item", &T::get_Item, {}, {in(u"RowIndex"), opt(u"ColumnIndex"), out_retval(u"RHS")})
            PG_INDEXED(16, Columns) PG(17, EntireColumn)
            .method(18, u"Select", &T::Select, {}, {out_retval(u"RHS")})
            .method(19, u"Activate", &T::Activate, {}, {out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IBorder>& dispatch_table(dispatch_tag<IBorder>) {
    using T = IBorder;
    // The same three properties serve wherever a line is formatted; LineState keeps them as
    // color_index, style and weight. All are numeric codes, hence PGP.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Border", u"A line's format") PGP(1, ColorIndex) PGP(2, Weight) PGP(3, LineStyle);
    return table;
}

const InterfaceTable<IInterior>& dispatch_table(dispatch_tag<IInterior>) {
    using T = IInterior;
    // PatternColorIndex and ColorIndex are separate properties with separate identifiers, matching
    // the two color fields that FillState keeps beside the pattern.
    static const InterfaceTable<T> table = describe_interface<T>(u"Interior", u"An area's fill")
        PGP(1, ColorIndex) PGP(2, PatternColorIndex) PGP(3, Pattern);
    return table;
}

const InterfaceTable<IChartPart>& dispatch_table(dispatch_tag<IChartPart>) {
    using T = IChartPart;
    // One interface stands for several kinds of chart part, so Border and Interior are offered on
    // all of them, grid lines included. Select is described with a result, so the C++ method takes
    // a result pointer even though a script may ignore it.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"ChartPart", u"A series, grid lines or the plot area of a chart")
            PG(1, Name) PG(2, Border) PG(3, Interior)
            .method(4, u"Select", &T::Select, {}, {out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IChartTitle>& dispatch_table(dispatch_tag<IChartTitle>) {
    using T = IChartTitle;
    // Text and Caption are two entries with their own accessors, not one member under two names; a
    // change to how titles are set has to consider both put_Text and put_Caption.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"ChartTitle", u"A chart's or an axis's title")
            PGP(1, Text) PGP(2, Caption)
            .propget(3, u"Characters", &T::get_Characters, {}, {opt(u"Start"), opt(u"Length"), out_retval(u"RHS")})
            PG(4, Font);
    return table;
}

const InterfaceTable<IAxis>& dispatch_table(dispatch_tag<IAxis>) {
    using T = IAxis;
    // Mind the order of the numbers: for grid lines the major member comes first (4, then 5), but
    // for the automatic units the minor one does (10, then 11). The flags ending in IsAuto are
    // Booleans and use PGB, while the scale limits beside them hold values and use PGP.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Axis", u"An axis of a chart")
            PG(1, Type) PGB(2, HasTitle) PG(3, AxisTitle) PGB(4, HasMajorGridlines) PGB(5, HasMinorGridlines)
            PG(6, MajorGridlines) PG(7, MinorGridlines) PGB(8, MinimumScaleIsAuto) PGB(9, MaximumScaleIsAuto)
            PGB(10, MinorUnitIsAuto) PGB(11, MajorUnitIsAuto) PGP(12, MinimumScale) PGP(13, MaximumScale)
            PGP(14, Crosses) PGP(15, CrossesAt) PGB(16, ReversePlotOrder) PGP(17, ScaleType)
            .method(18, u"Select", &T::Select, {}, {out_retval(u"RHS")});
    return table;
}

const InterfaceTable<ISeriesCollection>& dispatch_table(dispatch_tag<ISeriesCollection>) {
    using T = ISeriesCollection;
    // Nothing is added to the shared collection members, so a script can count, fetch and
    // enumerate series here but finds no Add.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"SeriesCollection", u"The series of a chart") COLLECTION;
    return table;
}

const InterfaceTable<IChart>& dispatch_table(dispatch_tag<IChart>) {
    using T = IChart;
    // Axes and SeriesCollection are methods, not properties, although scripts use them like
    // indexed properties; moving them to PG_INDEXED would change their kind in the type library.
    // HasTitle can be set whereas ChartTitle can only be read, so a title is switched on through
    // the first and edited through the object the second returns.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Chart", u"A chart")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PG(1, Name) PGP(2, ChartType)
            .method(3, u"SetSourceData", &T::SetSourceData, u"Series from a range", {in(u"Source"), opt(u"PlotBy")})
            PGB(4, HasTitle) PG(5, ChartTitle) PGB(6, HasLegend)
            .method(7, u"Axes", &T::Axes, {}, {opt(u"Type"), opt(u"AxisGroup"), out_retval(u"RHS")})
            .method(8, u"ApplyDataLabels", &T::ApplyDataLabels, {},
                    {opt(u"Type"), opt(u"LegendKey"), opt(u"AutoText"), opt(u"HasLeaderLines")})
            .method(9, u"Location", &T::Location, u"Moves the chart to a new sheet or into a worksheet",
                    {in(u"Where"), opt(u"Name"), out_retval(u"RHS")})
            .method(10, u"SeriesCollection", &T::SeriesCollection, {}, {opt(u"Index"), out_retval(u"RHS")})
            PG(11, PlotArea)
            .method(12, u"Select", &T::Select, {}, {opt(u"Replace"), out_retval(u"RHS")})
            .method(13, u"Activate", &T::Activate, {}, {out_retval(u"RHS")});
    return table;
}

const InterfaceTable<ICharts>& dispatch_table(dispatch_tag<ICharts>) {
    using T = ICharts;
    // Add takes Before, After and Count. The Add of Worksheets has a fourth argument, Type, ahead
    // of its result, so the two signatures are not interchangeable.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Charts", u"The chart sheets of a workbook") COLLECTION
            .method(DISPID_Add, u"Add", &T::Add, u"A new chart sheet",
                    {opt(u"Before"), opt(u"After"), opt(u"Count"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IChartObject>& dispatch_table(dispatch_tag<IChartObject>) {
    using T = IChartObject;
    // Position and size have identifiers 5 to 8 here but 3 to 6 on Shape, where 7 and 8 are the
    // increment methods. Code that holds a number must therefore also know which interface it came
    // from: 3 is Activate here and Left there.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"ChartObject", u"A chart embedded in a worksheet")
            PGP(1, Name) PG(2, Chart)
            .method(3, u"Activate", &T::Activate, {}, {out_retval(u"RHS")})
            .method(4, u"Select", &T::Select, {}, {opt(u"Replace"), out_retval(u"RHS")})
            PGP(5, Left) PGP(6, Top) PGP(7, Width) PGP(8, Height);
    return table;
}

const InterfaceTable<IChartObjects>& dispatch_table(dispatch_tag<IChartObjects>) {
    using T = IChartObjects;
    // These are the charts placed within a worksheet; chart sheets are reached through Charts
    // instead. There is no Add among these members.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"ChartObjects", u"The embedded charts of a worksheet") COLLECTION;
    return table;
}

const InterfaceTable<ISheetShape>& dispatch_table(dispatch_tag<ISheetShape>) {
    using T = ISheetShape;
    // IncrementLeft and IncrementTop take a required distance and describe no result, unlike the
    // Select and Activate methods of ChartObject.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Shape", u"A picture, chart or control on a worksheet")
            PGP(1, Name) PG(2, Type) PGP(3, Left) PGP(4, Top) PGP(5, Width) PGP(6, Height)
            .method(7, u"IncrementLeft", &T::IncrementLeft, {}, {in(u"Increment")})
            .method(8, u"IncrementTop", &T::IncrementTop, {}, {in(u"Increment")});
    return table;
}

const InterfaceTable<ISheetShapes>& dispatch_table(dispatch_tag<ISheetShapes>) {
    using T = ISheetShapes;
    // All seven arguments of AddPicture are required, and the two flags are stated as VT_BOOL for
    // the reason given at PGB. The word processor's AddPicture differs: only its FileName is
    // required, its flags carry no stated type, and it ends with an Anchor.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Shapes", u"The shapes of a worksheet, by name or position") COLLECTION
            .method(1, u"AddPicture", &T::AddPicture, u"Places a picture file on the sheet",
                    {in(u"Filename"), in(u"LinkToFile", VT_BOOL), in(u"SaveWithDocument", VT_BOOL), in(u"Left"),
                     in(u"Top"), in(u"Width"), in(u"Height"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IOLEObject>& dispatch_table(dispatch_tag<IOLEObject>) {
    using T = IOLEObject;
    // progID keeps its lower-case p because the macro publishes the token as written and looks for
    // get_progID; the word processor's OLEFormat spells it ProgID. The two Visible entries are
    // what PGB(DISPID_Visible, Visible) would expand to. Object, Activate and Visible use named
    // identifiers rather than numbers local to this table.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"OLEObject", u"A control embedded in a worksheet")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PGP(1, Name) PG(2, progID)
            .propget(DISPID_OLEObject_Object, u"Object", &T::get_Object)
            .method(DISPID_OLEObject_Activate, u"Activate", &T::Activate, {}, {out_retval(u"RHS")})
            .propget(DISPID_Visible, u"Visible", &T::get_Visible, {}, {out_retval(u"RHS", VT_BOOL)})
            .propput(DISPID_Visible, u"Visible", &T::put_Visible, {}, {in(u"RHS", VT_BOOL)});
    return table;
}

const InterfaceTable<IOLEObjects>& dispatch_table(dispatch_tag<IOLEObjects>) {
    using T = IOLEObjects;
    // Each argument is optional, so a caller that passes them by position must leave gaps to reach
    // the later ones: Left is the eighth here, but the second in the word processor's
    // AddOLEControl. Passing them by name avoids the counting.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"OLEObjects", u"The controls embedded in a worksheet") COLLECTION
            .method(DISPID_Add, u"Add", &T::Add, u"Embeds a new control of a class",
                    {opt(u"ClassType"), opt(u"Filename"), opt(u"Link"), opt(u"DisplayAsIcon"), opt(u"IconFileName"),
                     opt(u"IconIndex"), opt(u"IconLabel"), opt(u"Left"), opt(u"Top"), opt(u"Width"), opt(u"Height"),
                     out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IWorksheet>& dispatch_table(dispatch_tag<IWorksheet>) {
    using T = IWorksheet;
    // Visible states no VT_BOOL, unlike Visible in the application tables: SheetState keeps a
    // sheet's visibility as a 32-bit code such as xlSheetVisible, not as a Boolean. Name uses
    // 0x6E, as on the workbook and the spreadsheet application, but only here does that identifier
    // also have a put entry. ChartObjects and OLEObjects are methods with an optional index.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Worksheet", u"A worksheet")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PG(1, Parent)
            .propget(0x6E, u"Name", &T::get_Name)
            .propput(0x6E, u"Name", &T::put_Name)
            PG(2, Index)
            .propget(DISPID_Visible, u"Visible", &T::get_Visible)
            .propput(DISPID_Visible, u"Visible", &T::put_Visible)
            .method(3, u"Activate", &T::Activate)
            .method(4, u"Select", &T::Select, {}, {opt(u"Replace")})
            .propget(5, u"Cells", &T::get_Cells, {}, {opt(u"RowIndex"), opt(u"ColumnIndex"), out_retval(u"RHS")})
            .propget(6, u"Range", &T::get_Range, {}, {in(u"Cell1"), opt(u"Cell2"), out_retval(u"RHS")})
            PG_INDEXED(7, Columns) PG_INDEXED(8, Shapes)
            .method(9, u"ChartObjects", &T::ChartObjects, {}, {opt(u"Index"), out_retval(u"RHS")})
            .method(DISPID_OLEObjects, u"OLEObjects", &T::OLEObjects, {}, {opt(u"Index"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IWorksheets>& dispatch_table(dispatch_tag<IWorksheets>) {
    using T = IWorksheets;
    // Application follows COLLECTION rather than preceding it, so that hidden() inside the macro
    // still applies to _NewEnum and not to it.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Worksheets", u"The sheets of a workbook") COLLECTION
            .propget(DISPID_Application, u"Application", &T::get_Application)
            .method(DISPID_Add, u"Add", &T::Add, u"A new worksheet",
                    {opt(u"Before"), opt(u"After"), opt(u"Count"), opt(u"Type"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IWorkbook>& dispatch_table(dispatch_tag<IWorkbook>) {
    using T = IWorkbook;
    // Name, FullName and Path can only be read; SaveAs, with its required Filename, is the member
    // here that takes a new file name outright, while Close accepts one as an option. Saved can be
    // assigned as well as read, so a script can change the flag without calling Save. Worksheets
    // uses a shared identifier, but Sheets and Charts use numbers of this table.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Workbook", u"A workbook")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            .propget(0x6E, u"Name", &T::get_Name)
            PG(1, FullName) PG(2, Path)
            .method(3, u"Activate", &T::Activate)
            .propget(DISPID_Worksheets, u"Worksheets", &T::get_Worksheets, {}, {opt(u"Index"), out_retval(u"RHS")})
            PG_INDEXED(4, Sheets) PG_INDEXED(5, Charts) PG(6, ActiveSheet) PG(7, ActiveChart)
            .method(8, u"Save", &T::Save)
            .method(9, u"SaveAs", &T::SaveAs, {}, {in(u"Filename")})
            .method(10, u"Close", &T::Close, {}, {opt(u"SaveChanges"), opt(u"Filename")})
            PGB(11, Saved);
    return table;
}

const InterfaceTable<IWorkbooks>& dispatch_table(dispatch_tag<IWorkbooks>) {
    using T = IWorkbooks;
    // Close here takes no arguments and acts on the whole collection; closing one workbook, with
    // the choice of saving it, is the Close of Workbook.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Workbooks", u"The open workbooks") COLLECTION
            .propget(DISPID_Application, u"Application", &T::get_Application)
            .method(DISPID_Add, u"Add", &T::Add, u"A new workbook", {opt(u"Template"), out_retval(u"RHS")})
            .method(1, u"Open", &T::Open, u"Opens a workbook file", {in(u"Filename"), out_retval(u"RHS")})
            .method(2, u"Close", &T::Close, u"Closes every workbook without saving");
    return table;
}

const InterfaceTable<ISpreadsheetApplication>& dispatch_table(dispatch_tag<ISpreadsheetApplication>) {
    using T = ISpreadsheetApplication;
    // StatusBar uses PGP while DisplayStatusBar uses PGB: AppState keeps the first as a Variant
    // that starts as False and the second as a plain bool. hidden() is repeated after LastHelpFile
    // and LastHelpContext because it is written once per member. ActiveCell, Selection and the
    // other getters for what is current have no put entries; a script changes them through the
    // Activate and Select methods of the objects concerned.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"_SpreadsheetApplication", u"The spreadsheet application")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            .propget(0x6E, u"Name", &T::get_Name)
            PG(1, ActiveWorkbook) PG(2, ActiveSheet) PG(3, ActiveCell) PG(4, ActiveChart) PG(5, Selection)
            .propget(6, u"Cells", &T::get_Cells, {}, {opt(u"RowIndex"), opt(u"ColumnIndex"), out_retval(u"RHS")})
            .propget(7, u"Range", &T::get_Range, {}, {in(u"Cell1"), opt(u"Cell2"), out_retval(u"RHS")})
            PG_INDEXED(8, Charts) PG_INDEXED(9, Workbooks) PG_INDEXED(10, Worksheets) PG_INDEXED(11, AddIns)
            PG_INDEXED(12, CommandBars) PGP(13, Cursor) PGB(14, DisplayStatusBar) PGP(15, StatusBar)
            .propget(DISPID_ScreenUpdating, u"ScreenUpdating", &T::get_ScreenUpdating, {}, {out_retval(u"RHS", VT_BOOL)})
            .propput(DISPID_ScreenUpdating, u"ScreenUpdating", &T::put_ScreenUpdating, {}, {in(u"RHS", VT_BOOL)})
            .method(16, u"Help", &T::Help, u"Shows a help file at a context", {opt(u"HelpFile"), opt(u"HelpContextID")})
            .method(17, u"InchesToPoints", &T::InchesToPoints, {}, {in(u"Inches"), out_retval(u"RHS")})
            .propget(DISPID_Visible, u"Visible", &T::get_Visible, {}, {out_retval(u"RHS", VT_BOOL)})
            .propput(DISPID_Visible, u"Visible", &T::put_Visible, {}, {in(u"RHS", VT_BOOL)})
            PGP(18, WindowState) PG(19, LastHelpFile).hidden() PG(20, LastHelpContext).hidden()
            .method(21, u"Quit", &T::Quit);
    return table;
}

// Events run the other way: the client implements this interface and the host calls it through
// IDispatch::Invoke. There is no C++ interface with accessors to point at, so the table is typed
// on plain IDispatch and has a named function instead of a dispatch_tag overload.
const InterfaceTable<IDispatch>& spreadsheet_app_events_table() {
    // declare() records a name, an identifier and parameters without a member pointer, and the
    // interface's identifier is passed explicitly. The type name u"Workbook" matches the name
    // under which IWorkbook is described above; renaming one means renaming the other.
    static const InterfaceTable<IDispatch> table =
        describe_dispinterface(u"SpreadsheetAppEvents", DIID_SpreadsheetAppEvents,
                               u"Events of the spreadsheet application")
            .declare(DISPID_WorkbookActivate, u"WorkbookActivate", MemberKind::Method, u"A workbook became active",
                     {in(u"Wb", VT_DISPATCH).type(u"Workbook")})
            .declare(DISPID_WorkbookDeactivate, u"WorkbookDeactivate", MemberKind::Method,
                     u"A workbook stopped being active", {in(u"Wb", VT_DISPATCH).type(u"Workbook")});
    return table;
}

// ---- word-processor host ----

const InterfaceTable<IOLEFormat>& dispatch_table(dispatch_tag<IOLEFormat>) {
    using T = IOLEFormat;
    // Object, ProgID and ClassType are getters only. In the spreadsheet the corresponding Object
    // and progID are members of OLEObject itself; here a script goes from the shape through
    // OLEFormat first.
    static const InterfaceTable<T> table = describe_interface<T>(u"OLEFormat", u"What a control shape holds")
        PG(1, Object) PG(2, ProgID) PG(3, ClassType);
    return table;
}

const InterfaceTable<IDocumentShape>& dispatch_table(dispatch_tag<IDocumentShape>) {
    using T = IDocumentShape;
    // Width and Height are read-only here, in contrast to the spreadsheet's Shape, and there is no
    // position to read or set.
    static const InterfaceTable<T> table = describe_interface<T>(u"DocumentShape", u"A picture or control of a document")
        PG(1, Name) PG(2, Type) PG(3, OLEFormat) PG(4, Width) PG(5, Height);
    return table;
}

const InterfaceTable<IDocumentShapes>& dispatch_table(dispatch_tag<IDocumentShapes>) {
    using T = IDocumentShapes;
    // AddPicture and AddOLEControl take the local numbers 1 and 2 beside the shared collection
    // identifiers, so a further method must avoid both sets.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"DocumentShapes", u"The shapes of a document") COLLECTION
            .method(1, u"AddPicture", &T::AddPicture, u"Adds a picture file to the document",
                    {in(u"FileName"), opt(u"LinkToFile"), opt(u"SaveWithDocument"), opt(u"Left"), opt(u"Top"),
                     opt(u"Width"), opt(u"Height"), opt(u"Anchor"), out_retval(u"RHS")})
            .method(2, u"AddOLEControl", &T::AddOLEControl, u"Embeds a new control of a class",
                    {opt(u"ClassType"), opt(u"Left"), opt(u"Top"), opt(u"Width"), opt(u"Height"), opt(u"Anchor"),
                     out_retval(u"RHS")});
    return table;
}

const InterfaceTable<IDocument>& dispatch_table(dispatch_tag<IDocument>) {
    using T = IDocument;
    // Name has the local number 1 here, not the 0x6E that the spreadsheet's Workbook uses, so the
    // two hosts' objects cannot be driven by one set of stored numbers. Close offers SaveChanges
    // but, unlike the workbook's, no file name.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Document", u"A document")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PG(1, Name) PG(2, FullName) PG(3, Path) PG_INDEXED(4, Shapes)
            .method(5, u"Activate", &T::Activate)
            .method(6, u"Save", &T::Save)
            .method(7, u"SaveAs", &T::SaveAs, {}, {in(u"FileName")})
            .method(8, u"Close", &T::Close, {}, {opt(u"SaveChanges")})
            PGB(9, Saved);
    return table;
}

const InterfaceTable<IDocuments>& dispatch_table(dispatch_tag<IDocuments>) {
    using T = IDocuments;
    // Unlike Workbooks, this collection has no Close of its own; documents are closed one at a
    // time. Open has number 1 in both.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"Documents", u"The open documents") COLLECTION
            .propget(DISPID_Application, u"Application", &T::get_Application)
            .method(DISPID_Add, u"Add", &T::Add, u"A new document",
                    {opt(u"Template"), opt(u"NewTemplate"), opt(u"DocumentType"), opt(u"Visible"), out_retval(u"RHS")})
            .method(1, u"Open", &T::Open, u"Opens a document file", {in(u"FileName"), out_retval(u"RHS")});
    return table;
}

const InterfaceTable<ITemplate>& dispatch_table(dispatch_tag<ITemplate>) {
    using T = ITemplate;
    // Saved can be assigned, yet there is no Save method here, unlike on Document.
    static const InterfaceTable<T> table = describe_interface<T>(u"Template", u"A loaded template")
        PG(1, Name) PG(2, Path) PG(3, FullName) PGB(4, Saved);
    return table;
}

const InterfaceTable<ITemplates>& dispatch_table(dispatch_tag<ITemplates>) {
    using T = ITemplates;
    // Only the shared collection members are offered, so a script can look templates up but cannot
    // add one through this interface.
    static const InterfaceTable<T> table = describe_interface<T>(u"Templates", u"The loaded templates") COLLECTION;
    return table;
}

const InterfaceTable<ISystem>& dispatch_table(dispatch_tag<ISystem>) {
    using T = ISystem;
    // The cursor is a property of this separate object in the word processor, reached through the
    // application's System, whereas the spreadsheet application has Cursor directly.
    static const InterfaceTable<T> table = describe_interface<T>(u"System", u"The system") PGP(1, Cursor);
    return table;
}

const InterfaceTable<IDocumentApplication>& dispatch_table(dispatch_tag<IDocumentApplication>) {
    using T = IDocumentApplication;
    // Visible is written out with the shared DISPID_Visible, as in the spreadsheet's table, while
    // most other members use local numbers that differ between the hosts: StatusBar is 9 here and
    // 15 there, and Quit is 11 here and 21 there. A client that works with both hosts should look
    // members up by name.
    static const InterfaceTable<T> table =
        describe_interface<T>(u"_DocumentApplication", u"The word-processor application")
            .propget(DISPID_Application, u"Application", &T::get_Application)
            PG(1, Name) PG(2, ActiveDocument) PG_INDEXED(3, Documents) PG_INDEXED(4, AddIns)
            PG_INDEXED(5, Templates) PG_INDEXED(6, CommandBars) PG(7, System) PGB(8, DisplayStatusBar)
            PGP(9, StatusBar)
            .propget(DISPID_Visible, u"Visible", &T::get_Visible, {}, {out_retval(u"RHS", VT_BOOL)})
            .propput(DISPID_Visible, u"Visible", &T::put_Visible, {}, {in(u"RHS", VT_BOOL)})
            PGP(10, WindowState)
            .method(11, u"Quit", &T::Quit);
    return table;
}

}  // namespace zeta::office
