// The automation surface of the two office hosts: the spreadsheet application and
// the word-processor application, with their collections and objects, as scripts,
// the toolbar and the host utilities call them.
//
// Every interface is dual. Where callers reach a member by number or an interface by
// identifier (the host utilities' walk over workbooks and documents), the numbers
// are those callers use: Application 0x94, Count 0x76, Item 0xAA, Add 0xB5,
// Worksheets 0x1EE, OLEObjects 0x31F, ScreenUpdating 0x17E, Visible 0x22E, the
// OLE object's Object 0x80010419 and Activate 0x80010130, and the workbook,
// document, OLE object, shape and OLE format interface identifiers. The others are
// our own.
//
// Host Booleans are VARIANT_BOOL (-1 true, 0 false). Objects are handed out as
// IDispatch; a property that returns a collection takes an optional index and then
// returns that collection's Item, as the hosts' default members do.
#pragma once

#include <cstdint>

#include "platform/automation/dispatch.h"

namespace zeta::office {

using automation::Bstr;
using automation::DISPID;
using automation::Guid;
using automation::HRESULT;
using automation::IDispatch;
using automation::IUnknown;
using automation::Variant;
using VBool = std::int16_t;

// ---- constants the hosts use ----

inline constexpr std::int32_t xlDefault = -4143;   // Cursor, WindowState normal
// Cursor shapes of the spreadsheet host. They differ from the wdCursor values below: wait is 2
// here and 0 there, the I-beam 3 here and 1 there.
inline constexpr std::int32_t xlWait = 2;
inline constexpr std::int32_t xlNorthwestArrow = 1;
inline constexpr std::int32_t xlIBeam = 3;
// Window states. These are not a range like the wdWindowState values, so a check has to name each
// one. xlNormal has the same number as xlDefault.
inline constexpr std::int32_t xlMaximized = -4137;
inline constexpr std::int32_t xlMinimized = -4140;
inline constexpr std::int32_t xlNormal = -4143;
// Sheet visibility has three states. The first two match VARIANT_BOOL true (-1) and false (0), but
// 2 is a separate state, so the value must not be reduced to a Boolean.
inline constexpr std::int32_t xlSheetVisible = -1;
inline constexpr std::int32_t xlSheetHidden = 0;
inline constexpr std::int32_t xlSheetVeryHidden = 2;
// Reference styles: the cell in row 3, column 2 is $B$3 in the first and R3C2 in the second.
inline constexpr std::int32_t xlA1 = 1;
inline constexpr std::int32_t xlR1C1 = -4150;
// Horizontal alignment. General leaves the side to the kind of content, while the others fix it.
inline constexpr std::int32_t xlHAlignGeneral = 1;
inline constexpr std::int32_t xlHAlignLeft = -4131;
inline constexpr std::int32_t xlHAlignCenter = -4108;
inline constexpr std::int32_t xlHAlignRight = -4152;
inline constexpr std::int32_t xlXYScatterLinesNoMarkers = 75;
// Whether the series of a chart come from the columns or the rows of its source.
inline constexpr std::int32_t xlColumns = 2;
inline constexpr std::int32_t xlRows = 1;
// Axis type, and below it the axis group. Category and primary are both 1, so only the argument's
// position tells them apart in IChart::Axes(type, axis_group).
inline constexpr std::int32_t xlCategory = 1;
inline constexpr std::int32_t xlValue = 2;
inline constexpr std::int32_t xlPrimary = 1;
// Where one axis crosses the other. Automatic, maximum and minimum say it by themselves, while
// custom goes together with a number, as in IAxis::CrossesAt.
inline constexpr std::int32_t xlAxisCrossesAutomatic = -4105;
inline constexpr std::int32_t xlAxisCrossesCustom = -4114;
inline constexpr std::int32_t xlAxisCrossesMaximum = 2;
inline constexpr std::int32_t xlAxisCrossesMinimum = 4;
inline constexpr std::int32_t xlScaleLinear = -4132;
inline constexpr std::int32_t xlScaleLogarithmic = -4133;
// The number -4142 returns below as the line style, colour index and pattern for "none". Its
// meaning depends on the property it is given to.
inline constexpr std::int32_t xlDataLabelsShowNone = -4142;
// Destinations for IChart::Location: a sheet of its own, or an object on an existing sheet.
inline constexpr std::int32_t xlLocationAsNewSheet = 1;
inline constexpr std::int32_t xlLocationAsObject = 2;
// Border weights. Their numbers do not follow thickness, since medium is -4138 and lies below
// hairline at 1, so weights must not be compared by size.
inline constexpr std::int32_t xlHairline = 1;
inline constexpr std::int32_t xlThin = 2;
inline constexpr std::int32_t xlMedium = -4138;
inline constexpr std::int32_t xlThick = 4;
// Line styles, a separate set from the weights: 4 is dash-dot here but thick above.
inline constexpr std::int32_t xlContinuous = 1;
inline constexpr std::int32_t xlDash = -4115;
inline constexpr std::int32_t xlDot = -4118;
inline constexpr std::int32_t xlDashDot = 4;
inline constexpr std::int32_t xlDashDotDot = 5;
inline constexpr std::int32_t xlLineStyleNone = -4142;
// Special values for a colour index, beside the ordinary palette numbers.
inline constexpr std::int32_t xlColorIndexAutomatic = -4105;
inline constexpr std::int32_t xlColorIndexNone = -4142;
inline constexpr std::int32_t xlPatternSolid = 1;
inline constexpr std::int32_t xlPatternNone = -4142;
inline constexpr std::int32_t xlPatternAutomatic = -4105;
// Shape types. In the word processor, CDocumentShape::get_Type returns 12 for a control and 13 for
// a picture.
inline constexpr std::int32_t msoOLEControlObject = 12;
inline constexpr std::int32_t msoPicture = 13;
inline constexpr std::int32_t msoChart = 3;
// The word processor's cursor values. CSystem checks only the two ends of this range, so the
// values must stay consecutive.
inline constexpr std::int32_t wdCursorWait = 0;
inline constexpr std::int32_t wdCursorIBeam = 1;
inline constexpr std::int32_t wdCursorNormal = 2;
inline constexpr std::int32_t wdCursorNorthwestArrow = 3;
// Also consecutive, because the application's WindowState setter tests just the first and the
// last.
inline constexpr std::int32_t wdWindowStateNormal = 0;
inline constexpr std::int32_t wdWindowStateMaximize = 1;
inline constexpr std::int32_t wdWindowStateMinimize = 2;

// ---- dispatch identifiers callers rely on ----

inline constexpr DISPID DISPID_Application = 0x94;
inline constexpr DISPID DISPID_Count = 0x76;
inline constexpr DISPID DISPID_Item = 0xAA;
inline constexpr DISPID DISPID_Add = 0xB5;
inline constexpr DISPID DISPID_Worksheets = 0x1EE;
inline constexpr DISPID DISPID_OLEObjects = 0x31F;
inline constexpr DISPID DISPID_ScreenUpdating = 0x17E;
inline constexpr DISPID DISPID_Visible = 0x22E;
// A DISPID is a signed 32-bit number and this one has its top bit set, so the unsigned literal is
// cast: 0x80010419 becomes -2147417063. A comparison with the uncast value in a wider type would
// fail.
inline constexpr DISPID DISPID_OLEObject_Object = static_cast<DISPID>(0x80010419u);
inline constexpr DISPID DISPID_OLEObject_Activate = static_cast<DISPID>(0x80010130u);
inline constexpr DISPID DISPID_WorkbookActivate = 0x620;
inline constexpr DISPID DISPID_WorkbookDeactivate = 0x621;

// Opens a struct derived from IDispatch and leaves the brace open for the members. Each use needs
// the matching end macro with the same name.
#define ZETA_OFFICE_IFACE(Name, guid) \
    struct Name : IDispatch {          \
        ZETA_INTERFACE(guid, IDispatch);

// Closes the struct. The destructor is protected and not virtual, so nobody can delete an object
// through the interface; its lifetime goes by reference counts. The function declared last is
// chosen by its tag type and gives the interface's dispatch table.
#define ZETA_OFFICE_IFACE_END(Name)                                                     \
protected:                                                                              \
    ~Name() = default;                                                                  \
    }                                                                                   \
    ;                                                                                   \
    const automation::InterfaceTable<Name>& dispatch_table(automation::dispatch_tag<Name>);

// The three members of a collection. The double underscore is the get_ prefix followed by the name
// _NewEnum, which scripting languages use for For Each. Virtual functions fill the interface's
// slots in the order of declaration, so changing that order breaks callers that use the slots
// directly.
#define ZETA_COLLECTION_MEMBERS                                     \
    virtual HRESULT get_Count(std::int32_t* out) = 0;               \
    virtual HRESULT get_Item(Variant index, IDispatch** out) = 0;   \
    virtual HRESULT get__NewEnum(IUnknown** out) = 0;

// ---- both hosts ----

ZETA_OFFICE_IFACE(ICommandBarControl, "{C1064C34-9A06-4C8D-9F1A-A1A9EE76F2CC}")
virtual HRESULT get_Enabled(VBool* out) = 0;
// VBool arguments are 16-bit integers, not C++ bools. Callers should pass -1 for true, and
// implementations should test against zero and not against 1.
virtual HRESULT put_Enabled(VBool v) = 0;
virtual HRESULT get_Visible(VBool* out) = 0;
virtual HRESULT put_Visible(VBool v) = 0;
virtual HRESULT get_TooltipText(Bstr* out) = 0;
virtual HRESULT put_TooltipText(const Bstr& v) = 0;
virtual HRESULT get_Caption(Bstr* out) = 0;
virtual HRESULT put_Caption(const Bstr& v) = 0;
// Has no setter, so a caller can read a control's index but not move the control through it.
virtual HRESULT get_Index(std::int32_t* out) = 0;
ZETA_OFFICE_IFACE_END(ICommandBarControl)

ZETA_OFFICE_IFACE(ICommandBarControls, "{F571E5A7-41C6-48A4-B3B6-C66E5193352A}")
ZETA_COLLECTION_MEMBERS
/// Appends a button; Type, Id, Parameter, Before and Temporary are accepted and ignored.
virtual HRESULT Add(Variant type, Variant id, Variant parameter, Variant before, Variant temporary,
                    IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(ICommandBarControls)

ZETA_OFFICE_IFACE(ICommandBar, "{AAA58819-AD25-45A8-BB22-34C48F76870D}")
virtual HRESULT get_Name(Bstr* out) = 0;
// Without an index this returns the whole collection, and with one the single control.
virtual HRESULT get_Controls(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Visible(VBool* out) = 0;
virtual HRESULT put_Visible(VBool v) = 0;
virtual HRESULT get_Enabled(VBool* out) = 0;
virtual HRESULT put_Enabled(VBool v) = 0;
virtual HRESULT Delete() = 0;
ZETA_OFFICE_IFACE_END(ICommandBar)

ZETA_OFFICE_IFACE(ICommandBars, "{7B0C6F0E-4C37-4E43-9A5D-2E1C9D0B8A61}")
ZETA_COLLECTION_MEMBERS
/// A new bar (Name; Position, MenuBar and Temporary ignored); a taken name fails.
virtual HRESULT Add(Variant name, Variant position, Variant menu_bar, Variant temporary, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(ICommandBars)

ZETA_OFFICE_IFACE(IAddIn, "{5E2C7B91-0F7A-4B5E-8D0A-3C9B6F1E2A47}")
virtual HRESULT get_Name(Bstr* out) = 0;
// Path and Name are separate parts. In the word processor, sync_templates passes both on to the
// template made from an installed add-in.
virtual HRESULT get_Path(Bstr* out) = 0;
virtual HRESULT get_FullName(Bstr* out) = 0;
// In the word processor this decides whether the add-in shows up in Templates: sync_templates
// takes the installed ones and skips the rest.
virtual HRESULT get_Installed(VBool* out) = 0;
virtual HRESULT put_Installed(VBool v) = 0;
ZETA_OFFICE_IFACE_END(IAddIn)

ZETA_OFFICE_IFACE(IAddIns, "{0B8E4D2C-6A31-4F7B-9E15-D4C2A7B3E809}")
ZETA_COLLECTION_MEMBERS
/// Spreadsheet: Add(Filename, CopyFile); word processor: Add(FileName, Install).
virtual HRESULT Add(const Bstr& file_name, Variant second, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IAddIns)

// ---- spreadsheet host ----

ZETA_OFFICE_IFACE(IFont, "{3F9A1D56-7C2E-4B80-A1E4-95D7C3B2F016}")
virtual HRESULT get_Name(Variant* out) = 0;
// The font values are Variants, which can also hold null or another type, so callers must look at
// the type before reading text or a Boolean.
virtual HRESULT put_Name(Variant v) = 0;
virtual HRESULT get_FontStyle(Variant* out) = 0;
virtual HRESULT put_FontStyle(Variant v) = 0;
virtual HRESULT get_Bold(Variant* out) = 0;
virtual HRESULT put_Bold(Variant v) = 0;
virtual HRESULT get_Italic(Variant* out) = 0;
virtual HRESULT put_Italic(Variant v) = 0;
ZETA_OFFICE_IFACE_END(IFont)

ZETA_OFFICE_IFACE(ICharacters, "{8D4E2B17-3A6C-4F95-B0D8-71E9C5A4F3B2}")
virtual HRESULT get_Font(IDispatch** out) = 0;
virtual HRESULT get_Text(Bstr* out) = 0;
virtual HRESULT put_Text(const Bstr& v) = 0;
// A plain number, although the interface is not a collection: it has neither Item nor _NewEnum, so
// For Each does not work on it.
virtual HRESULT get_Count(std::int32_t* out) = 0;
ZETA_OFFICE_IFACE_END(ICharacters)

ZETA_OFFICE_IFACE(IRange, "{E6B1C3A8-2D4F-4E7B-9C05-8A3F1D6E2B94}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Worksheet(IDispatch** out) = 0;
// Row and Column are plain numbers, unlike most of the range's properties, and have no setters.
virtual HRESULT get_Row(std::int32_t* out) = 0;
virtual HRESULT get_Column(std::int32_t* out) = 0;
virtual HRESULT get_Count(std::int32_t* out) = 0;
// Each option is a Variant so that a script can leave it out; `reference_style` takes xlA1 or
// xlR1C1.
virtual HRESULT get_Address(Variant row_absolute, Variant column_absolute, Variant reference_style, Variant external,
                            Variant relative_to, Bstr* out) = 0;
// A cell may hold a number, text, a Boolean or nothing, which is why the value travels as a
// Variant in both directions.
virtual HRESULT get_Value(Variant* out) = 0;
virtual HRESULT put_Value(Variant v) = 0;
// The column width can be set here, whereas the Width further down is read-only; the two are
// separate properties.
virtual HRESULT get_ColumnWidth(Variant* out) = 0;
virtual HRESULT put_ColumnWidth(Variant v) = 0;
virtual HRESULT get_HorizontalAlignment(Variant* out) = 0;
virtual HRESULT put_HorizontalAlignment(Variant v) = 0;
virtual HRESULT get_NumberFormat(Variant* out) = 0;
virtual HRESULT put_NumberFormat(Variant v) = 0;
// Position and size come back as Variants, where the shapes use doubles, and none of the four has
// a setter.
virtual HRESULT get_Top(Variant* out) = 0;
virtual HRESULT get_Left(Variant* out) = 0;
virtual HRESULT get_Width(Variant* out) = 0;
virtual HRESULT get_Height(Variant* out) = 0;
virtual HRESULT get_Characters(Variant start, Variant length, IDispatch** out) = 0;
virtual HRESULT get_Font(IDispatch** out) = 0;
// Cells and Item take the same row and column arguments.
virtual HRESULT get_Cells(Variant row, Variant column, IDispatch** out) = 0;
virtual HRESULT get_Item(Variant row, Variant column, IDispatch** out) = 0;
virtual HRESULT get_Columns(Variant index, IDispatch** out) = 0;
virtual HRESULT get_EntireColumn(IDispatch** out) = 0;
// Select and Activate return a Variant through `out`; the worksheet's members of the same names
// return nothing.
virtual HRESULT Select(Variant* out) = 0;
virtual HRESULT Activate(Variant* out) = 0;
ZETA_OFFICE_IFACE_END(IRange)

ZETA_OFFICE_IFACE(IBorder, "{4A7C9E21-B3D5-4F68-8E0A-C2B6D9F1A375}")
virtual HRESULT get_ColorIndex(Variant* out) = 0;
// Accepts a Variant, so both palette numbers and the xlColorIndex constants can be passed.
virtual HRESULT put_ColorIndex(Variant v) = 0;
// One of the weights from xlHairline to xlThick; the dash pattern is set apart from it through
// LineStyle.
virtual HRESULT get_Weight(Variant* out) = 0;
virtual HRESULT put_Weight(Variant v) = 0;
virtual HRESULT get_LineStyle(Variant* out) = 0;
virtual HRESULT put_LineStyle(Variant v) = 0;
ZETA_OFFICE_IFACE_END(IBorder)

ZETA_OFFICE_IFACE(IInterior, "{9C2F5B83-6E1A-4D07-B4C9-3F8E7A2D1C56}")
virtual HRESULT get_ColorIndex(Variant* out) = 0;
virtual HRESULT put_ColorIndex(Variant v) = 0;
// A pattern has a colour of its own beside the fill's ColorIndex.
virtual HRESULT get_PatternColorIndex(Variant* out) = 0;
virtual HRESULT put_PatternColorIndex(Variant v) = 0;
virtual HRESULT get_Pattern(Variant* out) = 0;
virtual HRESULT put_Pattern(Variant v) = 0;
ZETA_OFFICE_IFACE_END(IInterior)

/// A formattable part of a chart: a series, grid lines, the plot area.
ZETA_OFFICE_IFACE(IChartPart, "{B5E8D1F4-2A9C-4C63-8F17-6D4A0E3B9C28}")
virtual HRESULT get_Name(Bstr* out) = 0;
// Border and Interior hand out separate objects, so a caller formats a series, grid lines or the
// plot area through the same two interfaces that are used for other parts.
virtual HRESULT get_Border(IDispatch** out) = 0;
virtual HRESULT get_Interior(IDispatch** out) = 0;
virtual HRESULT Select(Variant* out) = 0;
ZETA_OFFICE_IFACE_END(IChartPart)

/// A chart title or an axis title.
ZETA_OFFICE_IFACE(IChartTitle, "{2D7F4A96-C8E3-4B1A-9D52-E0B6F3C8A417}")
virtual HRESULT get_Text(Bstr* out) = 0;
virtual HRESULT put_Text(const Bstr& v) = 0;
// The title can be reached as Text and as Caption, both with the same type.
virtual HRESULT get_Caption(Bstr* out) = 0;
virtual HRESULT put_Caption(const Bstr& v) = 0;
virtual HRESULT get_Characters(Variant start, Variant length, IDispatch** out) = 0;
virtual HRESULT get_Font(IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IChartTitle)

ZETA_OFFICE_IFACE(IAxis, "{6F3B8C25-D9A4-4E71-B0E6-1C7D5A2F8B93}")
virtual HRESULT get_Type(std::int32_t* out) = 0;
// HasTitle says whether there is a title, and AxisTitle hands out the object for it. The grid
// lines below follow the same pairing.
virtual HRESULT get_HasTitle(VBool* out) = 0;
virtual HRESULT put_HasTitle(VBool v) = 0;
virtual HRESULT get_AxisTitle(IDispatch** out) = 0;
virtual HRESULT get_HasMajorGridlines(VBool* out) = 0;
virtual HRESULT put_HasMajorGridlines(VBool v) = 0;
virtual HRESULT get_HasMinorGridlines(VBool* out) = 0;
virtual HRESULT put_HasMinorGridlines(VBool v) = 0;
virtual HRESULT get_MajorGridlines(IDispatch** out) = 0;
virtual HRESULT get_MinorGridlines(IDispatch** out) = 0;
// Each of these flags tells whether the chart works out the value itself. The minimum and maximum
// scale also have a number of their own below; the major and minor unit have just the flag.
virtual HRESULT get_MinimumScaleIsAuto(VBool* out) = 0;
virtual HRESULT put_MinimumScaleIsAuto(VBool v) = 0;
virtual HRESULT get_MaximumScaleIsAuto(VBool* out) = 0;
virtual HRESULT put_MaximumScaleIsAuto(VBool v) = 0;
virtual HRESULT get_MinorUnitIsAuto(VBool* out) = 0;
virtual HRESULT put_MinorUnitIsAuto(VBool v) = 0;
virtual HRESULT get_MajorUnitIsAuto(VBool* out) = 0;
virtual HRESULT put_MajorUnitIsAuto(VBool v) = 0;
virtual HRESULT get_MinimumScale(double* out) = 0;
virtual HRESULT put_MinimumScale(double v) = 0;
virtual HRESULT get_MaximumScale(double* out) = 0;
virtual HRESULT put_MaximumScale(double v) = 0;
// Takes the xlAxisCrosses values; CrossesAt holds the number that belongs to xlAxisCrossesCustom.
virtual HRESULT get_Crosses(std::int32_t* out) = 0;
virtual HRESULT put_Crosses(std::int32_t v) = 0;
virtual HRESULT get_CrossesAt(double* out) = 0;
virtual HRESULT put_CrossesAt(double v) = 0;
virtual HRESULT get_ReversePlotOrder(VBool* out) = 0;
virtual HRESULT put_ReversePlotOrder(VBool v) = 0;
// Takes xlScaleLinear or xlScaleLogarithmic.
virtual HRESULT get_ScaleType(std::int32_t* out) = 0;
virtual HRESULT put_ScaleType(std::int32_t v) = 0;
virtual HRESULT Select(Variant* out) = 0;
ZETA_OFFICE_IFACE_END(IAxis)

ZETA_OFFICE_IFACE(ISeriesCollection, "{D0A6E4B7-5C1F-4B92-A83D-9E2C7F6B1A05}")
ZETA_COLLECTION_MEMBERS
ZETA_OFFICE_IFACE_END(ISeriesCollection)

ZETA_OFFICE_IFACE(IChart, "{7E1D9A3C-4B6F-4D28-95C0-B3F8E2A7D164}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT get_ChartType(std::int32_t* out) = 0;
virtual HRESULT put_ChartType(std::int32_t v) = 0;
// The source is a Variant because it carries an object, such as a range. `plot_by` takes xlRows or
// xlColumns.
virtual HRESULT SetSourceData(Variant source, Variant plot_by) = 0;
virtual HRESULT get_HasTitle(VBool* out) = 0;
virtual HRESULT put_HasTitle(VBool v) = 0;
virtual HRESULT get_ChartTitle(IDispatch** out) = 0;
virtual HRESULT get_HasLegend(VBool* out) = 0;
virtual HRESULT put_HasLegend(VBool v) = 0;
// A method with arguments, not a property: the type comes first and the axis group second.
virtual HRESULT Axes(Variant type, Variant axis_group, IDispatch** out) = 0;
virtual HRESULT ApplyDataLabels(Variant type, Variant legend_key, Variant auto_text, Variant has_leader_lines) = 0;
// `where` is a plain number and must be given, while the name is a Variant. The resulting object
// comes back through `out`.
virtual HRESULT Location(std::int32_t where, Variant name, IDispatch** out) = 0;
// A method in this interface, but with the same optional index as the collection properties.
virtual HRESULT SeriesCollection(Variant index, IDispatch** out) = 0;
virtual HRESULT get_PlotArea(IDispatch** out) = 0;
virtual HRESULT Select(Variant replace, Variant* out) = 0;
virtual HRESULT Activate(Variant* out) = 0;
ZETA_OFFICE_IFACE_END(IChart)

ZETA_OFFICE_IFACE(ICharts, "{A4C7F2E9-1B3D-4A85-B6E0-5D9C2F8A3B71}")
ZETA_COLLECTION_MEMBERS
/// A new chart sheet before the active sheet; it becomes the active chart.
virtual HRESULT Add(Variant before, Variant after, Variant count, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(ICharts)

ZETA_OFFICE_IFACE(IChartObject, "{3B8E5F1A-C2D7-4E96-A0B4-7F1C6D9E2A58}")
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT put_Name(const Bstr& v) = 0;
// The chart object is the frame on the sheet, with a name, position and size. Titles, axes and
// series belong to the chart that this returns.
virtual HRESULT get_Chart(IDispatch** out) = 0;
virtual HRESULT Activate(Variant* out) = 0;
virtual HRESULT Select(Variant replace, Variant* out) = 0;
// Position and size of the frame can be changed here, unlike those of a range.
virtual HRESULT get_Left(double* out) = 0;
virtual HRESULT put_Left(double v) = 0;
virtual HRESULT get_Top(double* out) = 0;
virtual HRESULT put_Top(double v) = 0;
virtual HRESULT get_Width(double* out) = 0;
virtual HRESULT put_Width(double v) = 0;
virtual HRESULT get_Height(double* out) = 0;
virtual HRESULT put_Height(double v) = 0;
ZETA_OFFICE_IFACE_END(IChartObject)

ZETA_OFFICE_IFACE(IChartObjects, "{C9D2A7E4-6F1B-4C38-85E9-0A4B3D7F2C16}")
ZETA_COLLECTION_MEMBERS
ZETA_OFFICE_IFACE_END(IChartObjects)

/// A shape of a sheet: a picture, an embedded chart or an embedded control.
ZETA_OFFICE_IFACE(ISheetShape, "{1E6A3C9F-D4B2-4F87-A5C0-8B2E7D1F6A39}")
virtual HRESULT get_Name(Bstr* out) = 0;
// Sheet shapes can be renamed, moved and resized; IDocumentShape offers none of these setters.
virtual HRESULT put_Name(const Bstr& v) = 0;
// One of the mso shape types, which tells a picture, a chart and a control apart.
virtual HRESULT get_Type(std::int32_t* out) = 0;
virtual HRESULT get_Left(double* out) = 0;
virtual HRESULT put_Left(double v) = 0;
virtual HRESULT get_Top(double* out) = 0;
virtual HRESULT put_Top(double v) = 0;
virtual HRESULT get_Width(double* out) = 0;
virtual HRESULT put_Width(double v) = 0;
virtual HRESULT get_Height(double* out) = 0;
virtual HRESULT put_Height(double v) = 0;
// Takes a distance, where put_Left takes a position.
virtual HRESULT IncrementLeft(double increment) = 0;
virtual HRESULT IncrementTop(double increment) = 0;
ZETA_OFFICE_IFACE_END(ISheetShape)

ZETA_OFFICE_IFACE(ISheetShapes, "{8F4C1B6E-A3D9-4E25-B7F0-2C5A9E8D3B14}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT AddPicture(const Bstr& file_name, VBool link_to_file, VBool save_with_document, double left,
                           double top, double width, double height, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(ISheetShapes)

ZETA_OFFICE_IFACE(IOLEObject, "{000208A2-0000-0000-C000-000000000046}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT put_Name(const Bstr& v) = 0;
virtual HRESULT get_progID(Bstr* out) = 0;
// Gives the embedded control itself, not this wrapper around it. Host utilities reach it by the
// number DISPID_OLEObject_Object, so that number must not change.
virtual HRESULT get_Object(IDispatch** out) = 0;
// Also called by number, through DISPID_OLEObject_Activate.
virtual HRESULT Activate(Variant* out) = 0;
virtual HRESULT get_Visible(VBool* out) = 0;
virtual HRESULT put_Visible(VBool v) = 0;
ZETA_OFFICE_IFACE_END(IOLEObject)

ZETA_OFFICE_IFACE(IOLEObjects, "{000208A3-0000-0000-C000-000000000046}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT Add(Variant class_type, Variant file_name, Variant link, Variant display_as_icon,
                    Variant icon_file_name, Variant icon_index, Variant icon_label, Variant left, Variant top,
                    Variant width, Variant height, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IOLEObjects)

ZETA_OFFICE_IFACE(IWorksheet, "{5C3A8E2D-B1F6-4D94-A7E3-0F9B6C1D4A82}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Parent(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT put_Name(const Bstr& v) = 0;
virtual HRESULT get_Index(std::int32_t* out) = 0;
// A 32-bit number and not a VBool, because a sheet has the three xlSheet visibility states.
virtual HRESULT get_Visible(std::int32_t* out) = 0;
virtual HRESULT put_Visible(std::int32_t v) = 0;
virtual HRESULT Activate() = 0;
virtual HRESULT Select(Variant replace) = 0;
virtual HRESULT get_Cells(Variant row, Variant column, IDispatch** out) = 0;
// Two Variants, so a range can be named by one argument or by two corner cells.
virtual HRESULT get_Range(Variant cell1, Variant cell2, IDispatch** out) = 0;
virtual HRESULT get_Columns(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Shapes(Variant index, IDispatch** out) = 0;
// ChartObjects and OLEObjects are methods, while Shapes is a property; all three take an optional
// index.
virtual HRESULT ChartObjects(Variant index, IDispatch** out) = 0;
virtual HRESULT OLEObjects(Variant index, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IWorksheet)

ZETA_OFFICE_IFACE(IWorksheets, "{E2F7B4C1-8A3D-4B69-9C15-D6A0E3F7B852}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT get_Application(IDispatch** out) = 0;
/// A new worksheet (before the active sheet unless Before or After says otherwise);
/// it becomes the active sheet.
virtual HRESULT Add(Variant before, Variant after, Variant count, Variant type, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IWorksheets)

ZETA_OFFICE_IFACE(IWorkbook, "{000208DA-0000-0000-C000-000000000046}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT get_FullName(Bstr* out) = 0;
virtual HRESULT get_Path(Bstr* out) = 0;
virtual HRESULT Activate() = 0;
// Worksheets, Sheets and Charts are three collections with their own numbering, so an index from
// one need not fit another.
virtual HRESULT get_Worksheets(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Sheets(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Charts(Variant index, IDispatch** out) = 0;
virtual HRESULT get_ActiveSheet(IDispatch** out) = 0;
// Separate from ActiveSheet, so a caller can ask for the chart without testing what kind of sheet
// is active.
virtual HRESULT get_ActiveChart(IDispatch** out) = 0;
virtual HRESULT Save() = 0;
virtual HRESULT SaveAs(const Bstr& file_name) = 0;
// Takes a file name too, which the word processor's Close does not.
virtual HRESULT Close(Variant save_changes, Variant file_name) = 0;
virtual HRESULT get_Saved(VBool* out) = 0;
virtual HRESULT put_Saved(VBool v) = 0;
ZETA_OFFICE_IFACE_END(IWorkbook)

ZETA_OFFICE_IFACE(IWorkbooks, "{4D9B2E6A-F3C1-4A78-B05D-8E1C7A3F9D26}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT Add(Variant template_, IDispatch** out) = 0;
virtual HRESULT Open(const Bstr& file_name, IDispatch** out) = 0;
// Closes at the level of the collection and takes no argument about saving.
virtual HRESULT Close() = 0;
ZETA_OFFICE_IFACE_END(IWorkbooks)

ZETA_OFFICE_IFACE(ISpreadsheetApplication, "{9A5E1C7B-2D4F-4B38-A6E9-C0F3D8B2E571}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
// This and the following members are shortcuts to what is active, so their answers change as the
// user or a script activates something else.
virtual HRESULT get_ActiveWorkbook(IDispatch** out) = 0;
virtual HRESULT get_ActiveSheet(IDispatch** out) = 0;
virtual HRESULT get_ActiveCell(IDispatch** out) = 0;
virtual HRESULT get_ActiveChart(IDispatch** out) = 0;
virtual HRESULT get_Selection(IDispatch** out) = 0;
virtual HRESULT get_Cells(Variant row, Variant column, IDispatch** out) = 0;
virtual HRESULT get_Range(Variant cell1, Variant cell2, IDispatch** out) = 0;
virtual HRESULT get_Charts(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Workbooks(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Worksheets(Variant index, IDispatch** out) = 0;
virtual HRESULT get_AddIns(Variant index, IDispatch** out) = 0;
virtual HRESULT get_CommandBars(Variant index, IDispatch** out) = 0;
virtual HRESULT get_Cursor(std::int32_t* out) = 0;
virtual HRESULT put_Cursor(std::int32_t v) = 0;
virtual HRESULT get_DisplayStatusBar(VBool* out) = 0;
virtual HRESULT put_DisplayStatusBar(VBool v) = 0;
// A Variant, where the word processor's status bar is a Bstr, so something other than text can be
// passed as well.
virtual HRESULT get_StatusBar(Variant* out) = 0;
virtual HRESULT put_StatusBar(Variant v) = 0;
virtual HRESULT get_ScreenUpdating(VBool* out) = 0;
virtual HRESULT put_ScreenUpdating(VBool v) = 0;
virtual HRESULT Help(Variant help_file, Variant help_context_id) = 0;
// A point is 1/72 inch, so 1.5 inches correspond to 108 points.
virtual HRESULT InchesToPoints(double inches, double* out) = 0;
virtual HRESULT get_Visible(VBool* out) = 0;
virtual HRESULT put_Visible(VBool v) = 0;
// Uses the xlNormal, xlMaximized and xlMinimized values, not the 0 to 2 of the word processor.
virtual HRESULT get_WindowState(std::int32_t* out) = 0;
virtual HRESULT put_WindowState(std::int32_t v) = 0;
/// The help file and context of the last Help call (there is no help viewer here).
virtual HRESULT get_LastHelpFile(Bstr* out) = 0;
virtual HRESULT get_LastHelpContext(std::int32_t* out) = 0;
virtual HRESULT Quit() = 0;
ZETA_OFFICE_IFACE_END(ISpreadsheetApplication)

/// Events of the spreadsheet application (dispatch-only; sinks are called by Invoke).
inline constexpr Guid DIID_SpreadsheetAppEvents = Guid::literal("{0F6B3D8A-C5E2-4A17-9B4D-E8A1C3F7B290}");
// The table is typed on IDispatch because the events have no interface struct with virtual
// functions of their own.
const automation::InterfaceTable<IDispatch>& spreadsheet_app_events_table();

// ---- word-processor host ----

ZETA_OFFICE_IFACE(IOLEFormat, "{00020933-0000-0000-C000-000000000046}")
virtual HRESULT get_Object(IDispatch** out) = 0;
virtual HRESULT get_ProgID(Bstr* out) = 0;
// Returns the same text as ProgID in this host.
virtual HRESULT get_ClassType(Bstr* out) = 0;
ZETA_OFFICE_IFACE_END(IOLEFormat)

ZETA_OFFICE_IFACE(IDocumentShape, "{000209A0-0000-0000-C000-000000000046}")
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT get_Type(std::int32_t* out) = 0;
// Fails for a picture, so callers should check Type for msoOLEControlObject first.
virtual HRESULT get_OLEFormat(IDispatch** out) = 0;
// In points and read-only. A picture's size is settled when it is added or read from the package.
virtual HRESULT get_Width(double* out) = 0;
virtual HRESULT get_Height(double* out) = 0;
ZETA_OFFICE_IFACE_END(IDocumentShape)

ZETA_OFFICE_IFACE(IDocumentShapes, "{0002099F-0000-0000-C000-000000000046}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT AddPicture(const Bstr& file_name, Variant link_to_file, Variant save_with_document, Variant left,
                           Variant top, Variant width, Variant height, Variant anchor, IDispatch** out) = 0;
// The class type is the program identifier and must be given. The other arguments can be passed
// but have no effect in this host.
virtual HRESULT AddOLEControl(Variant class_type, Variant left, Variant top, Variant width, Variant height,
                              Variant anchor, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IDocumentShapes)

ZETA_OFFICE_IFACE(IDocument, "{0002096B-0000-0000-C000-000000000046}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT get_FullName(Bstr* out) = 0;
// Empty until the document has been saved to a file or opened from one; otherwise the folder
// without the file name.
virtual HRESULT get_Path(Bstr* out) = 0;
virtual HRESULT get_Shapes(Variant index, IDispatch** out) = 0;
virtual HRESULT Activate() = 0;
// Fails for a document that has no file yet; such a document needs SaveAs once, and Save works
// from then on.
virtual HRESULT Save() = 0;
virtual HRESULT SaveAs(const Bstr& file_name) = 0;
// Pass -1 to save first. Leaving it out closes without saving, and no question is asked.
virtual HRESULT Close(Variant save_changes) = 0;
virtual HRESULT get_Saved(VBool* out) = 0;
// Changes just the flag: setting it to true writes nothing to disk.
virtual HRESULT put_Saved(VBool v) = 0;
ZETA_OFFICE_IFACE_END(IDocument)

ZETA_OFFICE_IFACE(IDocuments, "{B7E3A9D1-4C2F-4E86-9A05-1D8F6C3B7E42}")
ZETA_COLLECTION_MEMBERS
virtual HRESULT get_Application(IDispatch** out) = 0;
// A given template is refused with an error, while the other three arguments are ignored.
virtual HRESULT Add(Variant template_, Variant new_template, Variant document_type, Variant visible,
                    IDispatch** out) = 0;
// A document that is already open under the same path is refused, not returned, so callers should
// look through the collection first.
virtual HRESULT Open(const Bstr& file_name, IDispatch** out) = 0;
ZETA_OFFICE_IFACE_END(IDocuments)

ZETA_OFFICE_IFACE(ITemplate, "{6C1F8B4E-3A7D-4D52-B9E0-A2C5F7D1E836}")
virtual HRESULT get_Name(Bstr* out) = 0;
virtual HRESULT get_Path(Bstr* out) = 0;
virtual HRESULT get_FullName(Bstr* out) = 0;
// Kept in memory for the template and independent of the documents' own flags.
virtual HRESULT get_Saved(VBool* out) = 0;
virtual HRESULT put_Saved(VBool v) = 0;
ZETA_OFFICE_IFACE_END(ITemplate)

ZETA_OFFICE_IFACE(ITemplates, "{D3A8C5F2-7B1E-4F49-8C6D-0E9B4A2F7C15}")
ZETA_COLLECTION_MEMBERS
ZETA_OFFICE_IFACE_END(ITemplates)

ZETA_OFFICE_IFACE(ISystem, "{F1B6D3A9-8E2C-4A75-B4F1-3C7E0D9A6B28}")
virtual HRESULT get_Cursor(std::int32_t* out) = 0;
// Accepts 0 to 3 and refuses other numbers with E_INVALIDARG.
virtual HRESULT put_Cursor(std::int32_t v) = 0;
ZETA_OFFICE_IFACE_END(ISystem)

ZETA_OFFICE_IFACE(IDocumentApplication, "{2A9D4F7C-E1B3-4C86-A5D2-9F0E6B3C8A71}")
virtual HRESULT get_Application(IDispatch** out) = 0;
virtual HRESULT get_Name(Bstr* out) = 0;
// Fails when no document is open, so a script should look at the Count of Documents before it
// asks.
virtual HRESULT get_ActiveDocument(IDispatch** out) = 0;
virtual HRESULT get_Documents(Variant index, IDispatch** out) = 0;
virtual HRESULT get_AddIns(Variant index, IDispatch** out) = 0;
// Item 1 is the normal template, and the installed add-ins follow in the order of the add-in list.
virtual HRESULT get_Templates(Variant index, IDispatch** out) = 0;
virtual HRESULT get_CommandBars(Variant index, IDispatch** out) = 0;
virtual HRESULT get_System(IDispatch** out) = 0;
virtual HRESULT get_DisplayStatusBar(VBool* out) = 0;
virtual HRESULT put_DisplayStatusBar(VBool v) = 0;
virtual HRESULT get_StatusBar(Bstr* out) = 0;
virtual HRESULT put_StatusBar(const Bstr& v) = 0;
virtual HRESULT get_Visible(VBool* out) = 0;
virtual HRESULT put_Visible(VBool v) = 0;
// Uses the wdWindowState values; the setter refuses numbers outside 0 to 2.
virtual HRESULT get_WindowState(std::int32_t* out) = 0;
virtual HRESULT put_WindowState(std::int32_t v) = 0;
// Closes the open documents without saving them, so a script must save beforehand.
virtual HRESULT Quit() = 0;
ZETA_OFFICE_IFACE_END(IDocumentApplication)

// ---- classes and the type library ----

inline constexpr Guid CLSID_SpreadsheetApplication = Guid::literal("{3E7C2A91-5B8D-4F16-A0C4-D9E2B6F17A35}");
// Class identifiers name the two creatable applications, and the program identifiers below are
// their readable names for scripts. Changing either breaks callers that create the hosts by it.
inline constexpr Guid CLSID_DocumentApplication = Guid::literal("{8B4F1D6C-2E9A-4C73-B5D0-7A3E1F9C2B64}");
inline constexpr Guid LIBID_ZetaOfficeLib = Guid::literal("{C5A2E8F1-9D3B-4A67-8E14-B0F6D2C9A753}");
inline constexpr const char* kSpreadsheetProgId = "ZetaOffice.SpreadsheetApplication";
inline constexpr const char* kDocumentProgId = "ZetaOffice.DocumentApplication";

#undef ZETA_OFFICE_IFACE
#undef ZETA_OFFICE_IFACE_END
#undef ZETA_COLLECTION_MEMBERS

}  // namespace zeta::office
