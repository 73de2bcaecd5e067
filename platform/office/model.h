// Inside the office hosts: the state of applications, workbooks, sheets, charts and
// documents, and the helpers their automation objects share.
//
// State lives in plain structs held by shared_ptr; an automation object is a thin
// view that holds the state it shows (children hold their parents weakly). A view
// of something that was closed or removed fails with "The object has been deleted".
// So no reference cycle exists between views, and a script that keeps a sheet after
// closing its workbook gets an error, not a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/automation/object.h"
#include "platform/automation/ole.h"
#include "platform/automation/variant.h"
#include "platform/office/interfaces.h"
#include "platform/office/package/document_package.h"
#include "platform/office/package/workbook_package.h"

namespace zeta::office {

using automation::ComPtr;

inline constexpr std::u16string_view kOfficeSource = u"ZetaOffice";
inline constexpr int kMaxRows = package::kMaxRows;
inline constexpr int kMaxColumns = package::kMaxColumns;

/// Throws the failure a member reports (caught at the member's boundary).
[[noreturn]] void fail(HRESULT hr, const std::string& message);
[[noreturn]] void fail_deleted();

#define OFFICE_TRY ZETA_AUTOMATION_TRY
#define OFFICE_CATCH(Interface) ZETA_AUTOMATION_CATCH(Interface::iid, ::zeta::office::kOfficeSource)

// ---- values ----

inline VBool vbool(bool b) { return b ? automation::VARIANT_TRUE : automation::VARIANT_FALSE; }
/// True unless the argument was left out (missing, empty).
bool given(const Variant& v);
std::int32_t to_int(const Variant& v, const char* what);
double to_double(const Variant& v, const char* what);
bool to_boolean(const Variant& v, const char* what);
std::u16string to_text(const Variant& v, const char* what);

template <class I>
HRESULT hand_out(const ComPtr<I>& p, IDispatch** out) {
    if (!out) return automation::E_POINTER;
    *out = p ? static_cast<IDispatch*>(p.get()) : nullptr;
    if (*out) (*out)->AddRef();
    return automation::S_OK;
}
template <class I>
HRESULT hand_out(const ComPtr<I>& p, IUnknown** out) {
    if (!out) return automation::E_POINTER;
    *out = p ? static_cast<IUnknown*>(p.get()) : nullptr;
    if (*out) (*out)->AddRef();
    return automation::S_OK;
}

/// An IEnumVARIANT over the given objects (for _NewEnum).
ComPtr<IUnknown> make_enumerator(std::vector<Variant> items);

// ---- cell addresses ----

struct CellRect {
    int r1 = 1, c1 = 1, r2 = 1, c2 = 1;
    int rows() const { return r2 - r1 + 1; }
    int columns() const { return c2 - c1 + 1; }
    friend bool operator==(const CellRect&, const CellRect&) = default;
};

/// "A1", "$B$2", "A1:C3", "A:B", "2:5" (letters in either case); nothing for any
/// other text or a cell beyond the last row or column.
std::optional<CellRect> parse_a1(std::u16string_view text);
std::u16string column_letters(int column);
/// The reference of a range in A1 (style 1) or R1C1 (-4150) form; relative parts of
/// R1C1 count from relative_to (row, column).
std::u16string format_address(const CellRect& r, bool row_absolute, bool column_absolute, int style,
                              std::pair<int, int> relative_to = {1, 1});

// ---- text runs ----

struct Run {
    std::size_t start = 0;  ///< characters from 0
    std::size_t length = 0;
    std::optional<std::u16string> font_name;
    std::optional<std::u16string> font_style;
};

/// Runs as applied one after the other (later ones win) turned into the disjoint
/// runs of a text of text_length characters; characters without a font of their own
/// are left out.
std::vector<package::FontRun> normalize_runs(const std::vector<Run>& applied, std::size_t text_length);
/// The font name and style in force at character pos (defaults when none).
std::pair<std::u16string, std::u16string> font_at(const std::vector<Run>& applied, std::size_t pos);

inline constexpr std::u16string_view kDefaultFontName = u"Calibri";
inline constexpr std::u16string_view kDefaultFontStyle = u"Regular";

/// Where a Font object applies: a text with its runs, and the characters it covers.
struct FontTarget {
    std::function<std::vector<Run>*()> runs;  ///< null result: the owner is gone
    std::function<std::size_t()> text_length;
    std::size_t start = 0;
    std::optional<std::size_t> length;  ///< nullopt: to the end of the text
};
ComPtr<IFont> make_font(FontTarget target);
/// Characters of a text: get_text reads the whole text, set_text replaces it (Text
/// written on a part of the text replaces that part).
ComPtr<ICharacters> make_characters(FontTarget target, std::function<std::u16string()> get_text,
                                    std::function<void(std::u16string)> set_text);

// ---- both hosts: command bars, add-ins, embedding ----

struct ControlState {
    bool enabled = true;
    bool visible = true;
    std::u16string tooltip;
    std::u16string caption;
};
struct BarState {
    std::u16string name;
    bool visible = true;
    bool enabled = true;
    bool deleted = false;
    std::vector<std::shared_ptr<ControlState>> controls;
};
struct CommandBarsState {
    std::vector<std::shared_ptr<BarState>> bars;
};
ComPtr<ICommandBars> make_command_bars(std::shared_ptr<CommandBarsState> state);

struct AddInState {
    std::u16string name;  ///< file name
    std::u16string path;  ///< directory
    bool installed = false;
};
struct AddInsState {
    std::vector<std::shared_ptr<AddInState>> addins;
    bool word = false;  ///< Add's second argument installs (word processor) or copies (spreadsheet)
    std::function<void()> changed;  ///< called after any change (templates follow add-ins)
};
ComPtr<IAddIns> make_add_ins(std::shared_ptr<AddInsState> state);
/// The add-in list lives in the registry (HKEY_CURRENT_USER\Software\ZetaOffice\<host>\AddIns),
/// so that an add-in installed once is there for every later start of the host, as the
/// installer expects. Without a usable registry the list lives in memory only.
void load_add_ins(AddInsState& state, std::string_view host);
void store_add_ins(const AddInsState& state, std::string_view host);

/// What a site needs from its host: the container (the workbook or document), the
/// container's object for the control (OLE object item or shape) and the host's
/// frame window.
struct SiteLinks {
    std::function<ComPtr<automation::IOleContainer>()> container;
    std::function<ComPtr<IDispatch>()> extended_control;
    automation::WindowToken window = 0;
};
ComPtr<automation::IOleClientSite> make_site(SiteLinks links);
/// A new window token for a host frame.
automation::WindowToken next_window_token();

/// One embedded control: the live object, or, when its class could not be created
/// again, the bag it was saved with (kept so that a later save loses nothing).
struct ControlEntry {
    std::u16string progid;
    std::u16string name;
    ComPtr<IUnknown> object;
    ComPtr<automation::IOleClientSite> site;
    std::vector<std::uint8_t> dormant_bag;
    bool visible = true;
    ~ControlEntry();
};

/// Creates a control by program identifier, gives it the site and initialises it
/// (InitNew, or Load from bag when one is given). Throws with the registry's reason.
void create_control(ControlEntry& entry, const std::u16string& progid, const std::vector<std::uint8_t>* bag);
/// The contents form of the control's property bag (its dormant bag when it is not
/// live). Throws when the control cannot save itself.
std::vector<std::uint8_t> save_control_bag(const ControlEntry& entry);

// ---- picture files ----

/// Reads a picture file for a shape; throws with a clear message for a missing file
/// or a format that cannot be placed.
std::pair<std::vector<std::uint8_t>, package::PictureFormat> read_picture_file(const std::u16string& path);
std::string to_utf8(std::u16string_view s);
std::u16string to_u16(std::string_view s);
/// Absolute form of a file name (made absolute against the current directory).
std::string absolute_path(const std::u16string& name);

}  // namespace zeta::office
