/*
 * Opens, creates, edits and saves an xlsx package, copying the parts it does not change as raw
 * archive entries. load() reads the sheet list, the active tab and the embedded controls. The
 * editing methods just record what is wanted in Impl; save_as() has build() turn those records
 * into new and rewritten parts and then swaps in a fresh Impl that knows little more than the path
 * and the sheet handles. The next access through state() reads the saved file again, so the
 * methods go through state() and not through impl_ directly.
 */
#include "platform/office/package/workbook_package.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/office/package/control_store.h"
#include "platform/office/package/drawing_part.h"
#include "platform/office/package/package_open.h"
#include "platform/office/package/sheet_generator.h"
#include "platform/office/package/styles_merge.h"
#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package {

using namespace detail;

namespace {

const std::string kContentTypesPart = "[Content_Types].xml";
constexpr std::string_view kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr std::string_view kDrawingType = "application/vnd.openxmlformats-officedocument.drawing+xml";
constexpr std::string_view kChartType = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
constexpr std::string_view kStylesType = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
const std::string kRelWorksheet = std::string(kRelTypeBase) + "worksheet";
const std::string kRelDrawing = std::string(kRelTypeBase) + "drawing";
const std::string kRelChart = std::string(kRelTypeBase) + "chart";
const std::string kRelImage = std::string(kRelTypeBase) + "image";
const std::string kRelStyles = std::string(kRelTypeBase) + "styles";

// Makes the keys of visibility_changes. The parameter is an unsigned char because std::tolower is
// undefined for negative values, and the bytes of a UTF-8 name can be negative as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

/// Sheet names compare without regard to (ASCII) case, as lower() makes them.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

/// One <sheet> of the workbook part.
struct SheetEntry {
    std::string name;
    SheetVisibility visibility = SheetVisibility::visible;
    // build() finds the element of a replaced sheet by this id, because the sheet's name may
    // change in the same save.
    std::string rel_id;
    // Path in the archive, resolved from the relationship's target. owned links a handle to its
    // sheet through this path.
    std::string part;
    // Set for a chart sheet, which takes no pictures here and is left out of the worksheet count
    // in the document properties.
    bool chart = false;
};

// A missing or unknown state counts as visible.
SheetVisibility visibility_of(std::string_view state) {
    if (state == "hidden") return SheetVisibility::hidden;
    if (state == "veryHidden") return SheetVisibility::very_hidden;
    return SheetVisibility::visible;
}

void set_state(pugi::xml_node sheet, SheetVisibility v) {
    // Removed first, so that visible is expressed by the attribute's absence and a repeated call
    // does not leave two state attributes.
    sheet.remove_attribute("state");
    if (v == SheetVisibility::hidden) sheet.append_attribute("state") = "hidden";
    if (v == SheetVisibility::very_hidden) sheet.append_attribute("state") = "veryHidden";
}

/// Sets or clears tabSelected on the first sheet view of a sheet part by editing
/// that one start tag, so the rest of the part stays as it was.
std::string with_tab_selected(const std::string& xml, bool selected) {
    // The character required behind the name keeps the enclosing sheetViews element from matching,
    // and the optional group accepts a namespace prefix.
    static const std::regex view_start(R"(<([A-Za-z_][\w.-]*:)?sheetView[\s/>])");
    std::smatch m;
    if (!std::regex_search(xml, m, view_start)) return xml;
    std::size_t begin = static_cast<std::size_t>(m.position(0));
    std::size_t end = xml.find('>', begin);
    if (end == std::string::npos) return xml;
    // The closing bracket stays outside the cut. A self-closing tag therefore ends in its slash
    // here, and an attribute inserted right behind the name still comes before that slash.
    std::string tag = xml.substr(begin, end - begin);
    static const std::regex attr(R"(\s+tabSelected\s*=\s*("[^"]*"|'[^']*'))");
    // An old value goes in either case, so selecting a sheet that is already selected does not
    // write the attribute twice.
    tag = std::regex_replace(tag, attr, "");
    if (selected) {
        // The match ends one character behind the element name. For x:sheetView followed by a
        // space it is 13 long with the opening bracket, so 12 is the offset just behind the name.
        // Removing the old attribute does not move that offset, as attributes come after the name.
        std::size_t name_end = static_cast<std::size_t>(m.length(0)) - 1;
        tag.insert(name_end, " tabSelected=\"1\"");
    }
    return xml.substr(0, begin) + tag + xml.substr(end);
}

/// The highest n of parts named prefix<n>suffix.
int highest_number(const std::vector<std::string>& names, const std::string& prefix, const std::string& suffix_start) {
    // Stays 0 when no name fits, so the caller's next number is 1. With "." as suffix_start the
    // extension does not matter: image1.png and image2.jpeg give 2, and the next picture becomes
    // number 3 whatever its type.
    int best = 0;
    for (const std::string& n : names) {
        if (n.size() < prefix.size() || !same_name(std::string_view(n).substr(0, prefix.size()), prefix)) continue;
        std::size_t i = prefix.size(), j = i;
        while (j < n.size() && std::isdigit(static_cast<unsigned char>(n[j]))) ++j;
        // Passes over names without digits and names that go on differently behind them, such as
        // sheet1a.xml. A name that ends too early yields a shorter piece, which same_name()
        // rejects by its length.
        if (j == i || !same_name(std::string_view(n).substr(j, std::min(suffix_start.size(), n.size() - j)), suffix_start)) continue;
        best = std::max(best, std::atoi(n.substr(i, j - i).c_str()));
    }
    return best;
}

}  // namespace

// ---- sheet names ------------------------------------------------------------------

PackageStatus check_sheet_name(const std::string& name) {
    if (name.empty()) return {PackageError::invalid_sheet_name, "an empty name"};
    if (utf8_length(name) > kMaxSheetNameLength)
        return {PackageError::invalid_sheet_name, "\"" + name + "\" is longer than 31 characters"};
    // Testing single bytes is enough for UTF-8, where the bytes of a multi-byte character are all
    // outside the ASCII range.
    for (char c : name)
        if (std::string_view(":\\/?*[]").find(c) != std::string_view::npos)
            return {PackageError::invalid_sheet_name, "\"" + name + "\" holds one of : \\ / ? * [ ]"};
    return {};
}

// A pixel is 1/96 inch and a point 1/72 inch, so a column of 64 pixels is 48 points wide.
double column_width_to_points(double width_chars) noexcept { return column_width_pixels(width_chars) * 72.0 / 96.0; }

// ---- the package --------------------------------------------------------------------

struct WorkbookPackage::Impl {
    // Empty for a workbook from create() until save_as() gives it a name; save() refuses to run
    // before that.
    std::string path;
    std::unique_ptr<ZipReader> zip;
    std::string workbook_part;
    std::vector<SheetEntry> sheets;   // every <sheet>, the controls sheet included
    // Index into sheets, counting the controls sheet. load() keeps it in range, and other methods
    // use it without a check.
    int active_tab = 0;
    std::vector<EmbeddedControl> controls;
    // Makes the next save write the controls sheet even when the new list is empty, so that
    // removed controls disappear from the file.
    bool controls_dirty = false;

    struct Pending {
        SheetHandle handle;
        NewSheet spec;
    };
    std::vector<Pending> pending;
    std::map<std::string, SheetVisibility> visibility_changes;  // by lower-case name
    std::optional<std::string> activate;                        // an existing sheet
    std::map<std::string, std::vector<Picture>> pictures;       // existing sheet -> pictures
    // Starts at 1, because 0 means "no handle" in current_name() and name_taken().
    SheetHandle next_handle = 1;
    std::optional<SheetHandle> first_handle;   // a new workbook's first sheet

    void load(std::unique_ptr<ZipReader> archive, const std::string& what);
    bool is_control_sheet(const SheetEntry& s) const { return s.name == kControlSheetName; }
    const SheetEntry* find_existing(const std::string& name) const {
        for (const SheetEntry& s : sheets)
            if (same_name(s.name, name)) return &s;
        return nullptr;
    }
    /// The name a sheet shows now (a replacement may rename an owned sheet).
    std::string current_name(const SheetEntry& s, SheetHandle* handle = nullptr) const {
        // Leaves *handle alone when the sheet has no handle, so callers set it to 0 beforehand.
        for (const auto& [h, part] : owned)
            if (part == s.part) {
                if (handle) *handle = h;
                auto r = replacements.find(h);
                if (r != replacements.end()) return r->second.name;
            }
        return s.name;
    }
    bool name_taken(const std::string& name, SheetHandle except = 0) const {
        for (const SheetEntry& s : sheets) {
            SheetHandle h = 0;
            std::string n = current_name(s, &h);
            // except lets a sheet be updated under the name it already has. The test for 0 is
            // needed because except is 0 by default, as is h for a sheet without a handle; without
            // it those sheets would be skipped and their names reported as free.
            if (h != 0 && h == except) continue;
            if (same_name(n, name)) return true;
        }
        for (const Pending& p : pending)
            if (p.handle != except && same_name(p.spec.name, name)) return true;
        return false;
    }
    /// Sheets this object wrote (handle -> sheet part) and their new contents.
    std::map<SheetHandle, std::string> owned;
    // Holds the whole new contents of an owned sheet. A second update before the save overwrites
    // the first.
    std::map<SheetHandle, NewSheet> replacements;
    void build(std::map<SheetHandle, std::string>* new_parts, ZipWriter& out) const;
    /// Entries of the archive that build copies as they are whatever the new sheets
    /// hold (sheets, drawings, charts and pictures that stay), in archive order; none
    /// where a save rewrites sheets the workbook has.
    std::vector<std::int64_t> surely_untouched() const;
    /// Parts read when the workbook was opened and read again by a save (the
    /// workbook part and its relationships), inflated once.
    mutable std::map<std::string, std::string> read_texts;
    // The reference stays good while more parts are read, as inserting into a std::map does not
    // move its elements; load() ends its life by clearing the map.
    const std::string& text_of(const std::string& part) const {
        auto it = read_texts.find(part);
        if (it == read_texts.end()) it = read_texts.emplace(part, zip->read(part)).first;
        return it->second;
    }
    /// Set after a save: the file is read back when next needed.
    bool deferred = false;
    // state() has no status to report through, so a failed deferred reading is kept here and
    // save_as() passes it on.
    PackageStatus load_error;
};

// Reports trouble through fail(), which does not come back, so it has to run inside guarded().
// When it succeeds there is at least one sheet, each sheet's part exists in the archive and
// active_tab is a valid index.
void WorkbookPackage::Impl::load(std::unique_ptr<ZipReader> archive, const std::string& what) {
    auto opened = check_package(std::move(archive), PackageKind::workbook, what);
    zip = std::move(opened.zip);
    workbook_part = opened.main_part;
    // The cached texts belong to the archive that was just replaced.
    read_texts.clear();
    pugi::xml_document wb;
    parse_part(wb, text_of(workbook_part), workbook_part);
    pugi::xml_node root = wb.document_element();
    if (local_name(root.name()) != "workbook") fail(PackageError::malformed_part, workbook_part + ": not a workbook part");
    pugi::xml_node sheets_node = child(root, "sheets");
    if (!sheets_node) fail(PackageError::malformed_part, workbook_part + ": no sheets");
    std::string rels_part = rels_path_for(workbook_part);
    if (!zip->has(rels_part)) fail(PackageError::missing_part, rels_part);
    Relationships rels(text_of(rels_part), rels_part);

    sheets.clear();
    // Built once for the loop, which looks up one relationship per sheet; rel points into this
    // map.
    const auto rel_map = rels.by_id();
    for (pugi::xml_node s : children(sheets_node, "sheet")) {
        SheetEntry e;
        e.name = s.attribute("name").value();
        e.visibility = visibility_of(s.attribute("state").value());
        e.rel_id = rel_attribute(s, "id").value();
        if (e.name.empty() || e.rel_id.empty()) fail(PackageError::malformed_part, workbook_part + ": a sheet without name or relationship");
        auto found = rel_map.find(e.rel_id);
        const Relationships::Rel* rel = found == rel_map.end() ? nullptr : &found->second;
        if (!rel) fail(PackageError::missing_part, workbook_part + ": no relationship " + e.rel_id + " for sheet " + e.name);
        e.part = resolve_target(workbook_part, rel->target);
        // Compares just the last ten characters, so the base address in front of the word does not
        // matter.
        e.chart = rel->type.size() >= 10 && rel->type.compare(rel->type.size() - 10, 10, "chartsheet") == 0;
        if (!zip->has(e.part)) fail(PackageError::missing_part, e.part + " (sheet " + e.name + ")");
        sheets.push_back(std::move(e));
    }
    if (sheets.empty()) fail(PackageError::malformed_part, workbook_part + ": no sheets");
    active_tab = 0;
    if (pugi::xml_node views = child(root, "bookViews"))
        if (pugi::xml_node v = child(views, "workbookView")) active_tab = v.attribute("activeTab").as_int(0);
    // A stored activeTab of 5 in a workbook of three sheets falls back to 0. That index is valid
    // because an empty list was refused above.
    if (active_tab < 0 || active_tab >= static_cast<int>(sheets.size())) active_tab = 0;

    controls.clear();
    controls_dirty = false;
    for (const SheetEntry& s : sheets) {
        if (!is_control_sheet(s)) continue;
        std::vector<std::string> shared;
        bool shared_loaded = false;
        // Reads the shared strings when a control cell first asks for one, so a workbook whose
        // controls sheet uses none does not pay for parsing them.
        auto shared_string = [&](int i) -> std::string {
            if (!shared_loaded) {
                // Set before the search, so a workbook without a shared strings part is searched
                // once; the index test below then fails for each request.
                shared_loaded = true;
                if (auto r = rels.find_type("sharedStrings")) {
                    std::string sp = resolve_target(workbook_part, r->target);
                    pugi::xml_document sst;
                    parse_part(sst, zip->read(sp), sp);
                    for (pugi::xml_node si : children(sst.document_element(), "si")) {
                        std::string t;
                        // Rich text spreads a string over several runs, each with its own t
                        // element. Runs "Ab" and "cd" give "Abcd".
                        for (pugi::xpath_node n : si.select_nodes(".//*[local-name()='t']")) t += n.node().text().get();
                        shared.push_back(std::move(t));
                    }
                }
            }
            if (i < 0 || static_cast<std::size_t>(i) >= shared.size())
                fail(PackageError::malformed_part, "shared string " + std::to_string(i) + " missing");
            return shared[static_cast<std::size_t>(i)];
        };
        controls = read_control_sheet(zip->read(s.part), s.part, shared_string);
    }
}

WorkbookPackage::WorkbookPackage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and Impl is defined in
// this source file.
WorkbookPackage::~WorkbookPackage() = default;

std::unique_ptr<WorkbookPackage> WorkbookPackage::open(const std::string& path, PackageStatus& status) {
    auto impl = std::make_unique<Impl>();
    // The object is made after load() has succeeded, so a caller holds either a readable workbook
    // or nullptr with the reason in status.
    bool ok = guarded(status, [&] {
        impl->load(ZipReader::open_file(path), path);
        impl->path = path;
    });
    if (!ok) return nullptr;
    return std::unique_ptr<WorkbookPackage>(new WorkbookPackage(std::move(impl)));
}

std::unique_ptr<WorkbookPackage> WorkbookPackage::create(const std::string& first_sheet_name) {
    // A new workbook is the generator's own empty workbook, read like any other.
    auto impl = std::make_unique<Impl>();
    std::string dir = (std::filesystem::temp_directory_path() / "zeta-book-XXXXXX").string();
    // mkdtemp() overwrites the six X characters in place, so dir holds the real directory name
    // from here on.
    if (!::mkdtemp(dir.data())) return nullptr;
    std::string file = dir + "/new.xlsx";
    bool ok = false;
    {
        lxw_workbook_options options{};
        options.tmpdir = dir.data();
        lxw_workbook* wb = workbook_new_opt(file.c_str(), &options);
        // A name that breaks the rules is replaced without an error; the caller finds the sheet
        // through first_sheet_handle().
        std::string name = check_sheet_name(first_sheet_name).ok() ? first_sheet_name : "Sheet1";
        if (wb && workbook_add_worksheet(wb, name.c_str())) ok = workbook_close(wb) == LXW_NO_ERROR;
    }
    PackageStatus st;
    // The archive is read into memory, which allows the directory to be removed below while the
    // package stays in use. impl->path is left empty, so save() asks for a name first.
    if (ok) ok = guarded(st, [&] { impl->load(std::make_unique<ZipReader>(read_whole_file(file), "new workbook"), "new workbook"); });
    if (ok) {
        // Registered as owned, so that update_sheet() can fill the first sheet like one this
        // object wrote itself.
        impl->first_handle = impl->next_handle++;
        impl->owned[*impl->first_handle] = impl->sheets.front().part;
    }
    // The error_code form does not throw, so leftovers that cannot be deleted do not spoil a
    // workbook that was read successfully.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ok) return nullptr;
    return std::unique_ptr<WorkbookPackage>(new WorkbookPackage(std::move(impl)));
}

const std::string& WorkbookPackage::path() const noexcept { return state().path; }

std::optional<SheetHandle> WorkbookPackage::first_sheet_handle() const noexcept { return state().first_handle; }

std::vector<SheetInfo> WorkbookPackage::sheets() const {
    std::vector<SheetInfo> out;
    for (const SheetEntry& s : state().sheets) {
        if (state().is_control_sheet(s)) continue;
        // Starts from the file's value; a replacement overrides it, and a visibility set by name
        // overrides both.
        SheetVisibility v = s.visibility;
        SheetHandle h = 0;
        std::string name = state().current_name(s, &h);
        // For a sheet without a handle h is still 0, which is not a key of replacements.
        auto r = state().replacements.find(h);
        if (r != state().replacements.end()) v = r->second.visibility;
        auto ch = state().visibility_changes.find(lower(s.name));
        if (ch != state().visibility_changes.end()) v = ch->second;
        out.push_back({name, v, 0, s.chart});
    }
    for (const Impl::Pending& p : state().pending) {
        SheetVisibility v = p.spec.visibility;
        auto ch = state().visibility_changes.find(lower(p.spec.name));
        if (ch != state().visibility_changes.end()) v = ch->second;
        SheetInfo info{p.spec.name, v, 0, false};
        // Pending sheets go in one after the other, and a position counts those already inserted.
        // With A, B, C in the file, X at 2 gives A, X, B, C, and then Y at 2 gives A, Y, X, B, C.
        // A position outside the list appends.
        if (p.spec.position >= 1 && static_cast<std::size_t>(p.spec.position) <= out.size())
            out.insert(out.begin() + (p.spec.position - 1), info);
        else
            out.push_back(info);
    }
    // Numbered at the end, because the insertions above shift the sheets behind them.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].position = static_cast<int>(i + 1);
    return out;
}

std::string WorkbookPackage::active_sheet() const {
    if (state().activate) return *state().activate;
    // Searched from the back, so the sheet added last wins, as it does in build(), where later
    // sheets overwrite active_name.
    for (auto it = state().pending.rbegin(); it != state().pending.rend(); ++it)
        if (it->spec.activate && it->spec.visibility == SheetVisibility::visible) return it->spec.name;
    // The list is empty when the deferred reading after a save failed.
    if (state().sheets.empty()) return {};
    return state().sheets[static_cast<std::size_t>(state().active_tab)].name;
}

std::optional<SheetHandle> WorkbookPackage::add_sheet(const NewSheet& sheet, PackageStatus& status) {
    std::optional<SheetHandle> handle;
    guarded(status, [&] {
        PackageStatus name_ok = check_sheet_name(sheet.name);
        if (!name_ok.ok()) fail(name_ok.error, name_ok.detail);
        if (state().name_taken(sheet.name) || same_name(sheet.name, kControlSheetName))
            fail(PackageError::sheet_name_taken, sheet.name);
        // Checked now for its failure alone, so that a bad picture is refused by this call and not
        // in the middle of a save.
        for (const Picture& p : sheet.pictures) checked_picture_format(p);
        // Taken after the checks, so a refused sheet uses up no handle and leaves nothing behind.
        SheetHandle h = state().next_handle++;
        state().pending.push_back({h, sheet});
        // active_sheet() looks at activate first, so an earlier choice of an existing sheet has to
        // be cleared for the new sheet to count.
        if (sheet.activate && sheet.visibility == SheetVisibility::visible) state().activate.reset();
        handle = h;
    });
    return handle;
}

bool WorkbookPackage::update_sheet(SheetHandle handle, const NewSheet& sheet, PackageStatus& status) {
    return guarded(status, [&] {
        auto it = std::find_if(state().pending.begin(), state().pending.end(),
                               [&](const Impl::Pending& p) { return p.handle == handle; });
        // A handle names either a sheet still waiting to be written, whose spec is simply
        // exchanged, or one already in the file. save_as() moves a handle from the first group to
        // the second, so a caller may keep using it across saves.
        bool owned = state().owned.count(handle) != 0;
        if (it == state().pending.end() && !owned) fail(PackageError::no_such_sheet, "sheet handle " + std::to_string(handle));
        PackageStatus name_ok = check_sheet_name(sheet.name);
        if (!name_ok.ok()) fail(name_ok.error, name_ok.detail);
        if (state().name_taken(sheet.name, handle) || same_name(sheet.name, kControlSheetName))
            fail(PackageError::sheet_name_taken, sheet.name);
        for (const Picture& p : sheet.pictures) checked_picture_format(p);
        if (it != state().pending.end())
            it->spec = sheet;
        else
            state().replacements[handle] = sheet;
        if (sheet.activate && sheet.visibility == SheetVisibility::visible) state().activate.reset();
    });
}

bool WorkbookPackage::add_picture(const std::string& sheet, const Picture& picture, PackageStatus& status) {
    return guarded(status, [&] {
        checked_picture_format(picture);
        for (Impl::Pending& p : state().pending)
            if (same_name(p.spec.name, sheet)) {
                p.spec.pictures.push_back(picture);
                return;
            }
        const SheetEntry* e = state().find_existing(sheet);
        if (!e || state().is_control_sheet(*e)) fail(PackageError::no_such_sheet, sheet);
        if (e->chart) fail(PackageError::invalid_argument, sheet + " is a chart sheet");
        // Keyed by the name as the file spells it, so pictures added under "data" and "Data"
        // gather in one list, in the order of the calls.
        state().pictures[e->name].push_back(picture);
    });
}

bool WorkbookPackage::set_visibility(const std::string& sheet, SheetVisibility visibility, PackageStatus& status) {
    return guarded(status, [&] {
        bool known = false;
        for (Impl::Pending& p : state().pending)
            if (same_name(p.spec.name, sheet)) {
                p.spec.visibility = visibility;
                known = true;
            }
        const SheetEntry* e = state().find_existing(sheet);
        if (!known && (!e || state().is_control_sheet(*e))) fail(PackageError::no_such_sheet, sheet);
        if (visibility != SheetVisibility::visible) {
            // The hosts keep at least one sheet visible.
            int visible = 0;
            // sheets() already takes pending sheets and earlier changes into account and leaves
            // out the controls sheet. With A visible and B hidden, hiding A counts 0 others and is
            // refused.
            for (const SheetInfo& s : sheets())
                if (s.visibility == SheetVisibility::visible && !same_name(s.name, sheet)) ++visible;
            if (visible == 0) fail(PackageError::invalid_argument, "the last visible sheet cannot be hidden");
        }
        // A pending sheet carries its visibility in its own spec; this map is for sheets the file
        // has.
        if (e) state().visibility_changes[lower(sheet)] = visibility;
    });
}

bool WorkbookPackage::set_active_sheet(const std::string& sheet, PackageStatus& status) {
    return guarded(status, [&] {
        for (Impl::Pending& p : state().pending) {
            bool me = same_name(p.spec.name, sheet);
            if (me && p.spec.visibility != SheetVisibility::visible) fail(PackageError::invalid_argument, sheet + " is hidden");
            // Clears the flag on the other pending sheets as well. That matters even when the
            // wanted sheet is an existing one, because build() lets a flagged pending sheet
            // override activate.
            p.spec.activate = me;
        }
        bool pending_hit = std::any_of(state().pending.begin(), state().pending.end(),
                                       [&](const Impl::Pending& p) { return p.spec.activate; });
        if (pending_hit) {
            // The flag on the pending sheet now carries the choice, and a value left in activate
            // would hide it from active_sheet().
            state().activate.reset();
            return;
        }
        const SheetEntry* e = state().find_existing(sheet);
        if (!e || state().is_control_sheet(*e)) fail(PackageError::no_such_sheet, sheet);
        state().activate = e->name;
    });
}

const std::vector<EmbeddedControl>& WorkbookPackage::controls() const noexcept { return state().controls; }

void WorkbookPackage::set_controls(std::vector<EmbeddedControl> controls) {
    state().controls = std::move(controls);
    state().controls_dirty = true;
}

bool WorkbookPackage::save(PackageStatus& status) {
    if (state().path.empty()) {
        status = {PackageError::write_failed, "a new workbook has no file name yet"};
        return false;
    }
    return save_as(state().path, status);
}

bool WorkbookPackage::save_as(const std::string& path, PackageStatus& status) {
    return guarded(status, [&] {
        Impl& st = state();
        if (!st.load_error.ok()) fail(st.load_error.error, st.load_error.detail);
        std::map<SheetHandle, std::string> new_parts;
        ZipWriter out;
        // Comes before write_file_atomically(), because build() and the copying thread take raw
        // entries from this archive.
        st.zip->check_unchanged();
        write_file_atomically(path, [&](const ByteSink& sink) {
            // The parts no save of this kind touches go out first, on another thread,
            // while the new ones are made; the writer checks that they stayed as they were.
            WrittenAhead ahead;
            // The thread below uses this list, ahead and sink by reference, so it has to be joined
            // before this function is left by any way.
            std::vector<std::int64_t> untouched = st.surely_untouched();
            // Room at the start for the new content types, which readers that sniff a
            // file's kind expect first: the old one's size and a little (they look for
            // the next entry within a few kilobytes of where the first one's data ends).
            std::uint64_t reserve = 0;
            if (auto ct = st.zip->has_raw() ? st.zip->index_of(kContentTypesPart) : std::nullopt) {
                const std::string record = st.zip->raw_record(*ct);
                std::uint64_t packed = 0;
                // Offset 20 of a ZIP central directory record holds the compressed size, lowest
                // byte first, so the loop starts from the highest. The bytes D2 04 00 00 give
                // 1234.
                for (int i = 3; i >= 0; --i) packed = (packed << 8) | static_cast<unsigned char>(record[20 + i]);
                // A local ZIP header has 30 fixed bytes, followed by the name. With the 19
                // characters of this name and 400 packed bytes the room comes to 30 + 19 + 400 +
                // 512 = 961.
                reserve = 30 + kContentTypesPart.size() + packed + 512;
                // The untouched bytes land at the same place within a page as where
                // they come from, so the kernel copies them page by page.
                if (!untouched.empty()) {
                    const std::uint64_t from = st.zip->raw_entry(untouched.front()).begin;
                    // Adds what is missing to reach the source's offset within a 4096-byte page.
                    // For from 10000 and reserve 961 it adds 847, and the result 1808 equals 10000
                    // % 4096.
                    reserve += (from + 4096 - reserve % 4096) % 4096;
                }
            }
            std::exception_ptr copy_error;
            std::thread copying;
            if (!untouched.empty())
                copying = std::thread([&] {
                    // An exception that leaves a thread's function ends the program, so it is kept
                    // and thrown again on the saving thread after the join.
                    try {
                        ZipWriter::write_ahead(*st.zip, untouched, sink, ahead, kContentTypesPart, reserve);
                    } catch (...) {
                        copy_error = std::current_exception();
                    }
                });
            try {
                st.build(&new_parts, out);
            } catch (...) {
                // Destroying a std::thread that is still joinable ends the program, so the thread
                // is awaited before the exception travels on.
                if (copying.joinable()) copying.join();
                throw;
            }
            // finish_into() uses ahead and the sink, both of which the thread may be writing until
            // it has ended.
            if (copying.joinable()) copying.join();
            if (copy_error) std::rethrow_exception(copy_error);
            if (!out.finish_into(sink, untouched.empty() ? nullptr : &ahead)) {
                // The new content types outgrew its room: the archive is written again
                // from the start, in one go.
                sink.restart();
                out.finish_into(sink);
            }
        });
        // The old file, replaced now, is freed by another thread.
        st.zip->close_in_background();
        // The saved file is the new base, read back when next needed: a save costs what
        // it writes, not a second reading of the whole workbook.
        auto fresh = std::make_unique<Impl>();
        fresh->deferred = true;
        fresh->path = path;
        // Carried over so that handles given out earlier are not given out again.
        fresh->next_handle = st.next_handle;
        fresh->owned = st.owned;
        // Sheets that were pending have a part now and can be updated through their handle.
        // Replaced sheets kept their part, so their old entries still hold. Pending sheets,
        // pictures and the other records start out empty.
        fresh->owned.merge(new_parts);
        fresh->first_handle = st.first_handle;
        // Has to be the last step: st refers to the old Impl, which this assignment destroys.
        impl_ = std::move(fresh);
    });
}

std::vector<std::int64_t> WorkbookPackage::Impl::surely_untouched() const {
    // Must agree with build(). The bytes of the entries listed here may be written before build()
    // has decided anything, so a part it might replace or drop has to be left out. Replaced sheets
    // and added pictures can touch drawings and media as well, which is why they rule out the
    // whole list.
    std::vector<std::int64_t> out;
    if (!zip || !zip->has_raw() || !replacements.empty() || !pictures.empty() || sheets.empty()) return out;
    std::set<std::string> rewritten;   // sheets whose selection or contents may change
    // The sheet active so far loses its tabSelected when another takes over, so it is left out
    // even if that may not happen.
    rewritten.insert(sheets[static_cast<std::size_t>(active_tab)].part);
    if (activate)
        if (const SheetEntry* e = find_existing(*activate)) rewritten.insert(e->part);
    if (const SheetEntry* e = find_existing(kControlSheetName)) rewritten.insert(e->part);
    const std::string dir = directory_of(workbook_part).empty() ? std::string() : directory_of(workbook_part) + "/";
    const std::string kept[] = {dir + "worksheets/", dir + "chartsheets/", dir + "drawings/", dir + "charts/", dir + "media/"};
    const std::vector<std::string>& names = zip->names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        // build() reads the package relationships but does not change them.
        bool keep = n == "_rels/.rels";
        for (const std::string& k : kept)
            if (n.compare(0, k.size(), k) == 0) keep = true;
        // The index is the entry's place in the archive, so the list comes out in archive order.
        if (keep && !rewritten.count(n)) out.push_back(static_cast<std::int64_t>(i));
    }
    return out;
}

WorkbookPackage::Impl& WorkbookPackage::state() const {
    if (impl_->deferred) {
        // Cleared before the attempt, so a failed reading is not repeated at each access. The Impl
        // then has no sheets, and save_as() reports the stored error.
        impl_->deferred = false;
        guarded(impl_->load_error, [&] { impl_->load(ZipReader::open_file(impl_->path), impl_->path); });
    }
    return *impl_;
}

}  // namespace zeta::office::package

// ---- the graft ----------------------------------------------------------------------

namespace zeta::office::package {
namespace {

// Its one font, two fills and one border match the numbers of defaults StylesMerger::merge()
// passes over, so a generated sheet's default format lands on entry 0 of each list.
constexpr const char* kMinimalStyles =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

// Children of a worksheet that come after <drawing>.
constexpr const char* kAfterDrawing[] = {"legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects",
                                         "controls", "webPublishItems", "tableParts", "extLst"};

/// Adds <drawing r:id="id"/> to a worksheet at its place.
void insert_drawing_element(pugi::xml_document& sheet, const std::string& id) {
    pugi::xml_node root = sheet.document_element();
    // A part may bind the relationships namespace to another prefix or to none; in the latter case
    // it is declared on the root, since the id attribute below would be unbound without it.
    std::string r = prefix_for_namespace(root, kRelNs);
    if (r.empty()) {
        r = "r";
        root.append_attribute("xmlns:r") = std::string(kRelNs).c_str();
    }
    pugi::xml_node before;
    // Stops at the first child that has to follow the drawing: the break leaves the inner loop,
    // and the test of before ends the outer one. Without such a child the element goes to the end.
    for (pugi::xml_node c = root.first_child(); c && !before; c = c.next_sibling())
        for (const char* n : kAfterDrawing)
            if (c.type() == pugi::node_element && local_name(c.name()) == n) {
                before = c;
                break;
            }
    std::string name = prefix_of(root.name()) + "drawing";
    pugi::xml_node d = before ? root.insert_child_before(name.c_str(), before) : root.append_child(name.c_str());
    d.append_attribute((r + ":id").c_str()) = id.c_str();
}

/// Column widths of a worksheet part in pixels, for anchoring pictures on it.
std::function<double(int)> column_pixels_of(pugi::xml_node sheet_root) {
    std::map<int, double> widths;
    double def = kDefaultColumnWidth;
    // Widths are brought to plain character counts here, as column_width_pixels() gets them in
    // that form: a stored 9.14 becomes 8.43.
    if (pugi::xml_node f = child(sheet_root, "sheetFormatPr"))
        if (pugi::xml_attribute a = f.attribute("defaultColWidth")) def = a.as_double(def) - 0.71;
    if (pugi::xml_node cols = child(sheet_root, "cols"))
        for (pugi::xml_node c : children(cols, "col")) {
            int lo = c.attribute("min").as_int(), hi = c.attribute("max").as_int();
            // Stored widths carry the padding the hosts add to the character count.
            double w = c.attribute("width").as_double(def + 0.71) - 0.71;
            // A hidden column takes up no room, so a picture's anchor has to pass over it.
            if (c.attribute("hidden").as_bool()) w = 0;
            // The column numbers come from the file. The limit keeps a wild max value from filling
            // the map with millions of entries.
            for (int i = lo; i <= std::min(hi, lo + 16384); ++i) widths[i] = w;
        }
    // Captures copies, so the function can outlive the XML it was made from. Its argument counts
    // columns from 0 while the map counts from 1: column B is 1 here and key 2 there.
    return [widths, def](int col0) {
        auto it = widths.find(col0 + 1);
        return column_width_pixels(it == widths.end() ? def : it->second);
    };
}

double row_pixels_of(pugi::xml_node sheet_root) {
    // One height stands for all rows; heights set on single rows are not looked at.
    double pt = kDefaultRowHeight;
    if (pugi::xml_node f = child(sheet_root, "sheetFormatPr")) pt = f.attribute("defaultRowHeight").as_double(pt);
    return points_to_pixels(pt);
}

/// Adds the new worksheets' names to the extended properties' list of parts when the
/// list has the shape the hosts write (worksheets counted first); else leaves it.
std::string update_app_properties(const std::string& text, const std::vector<std::string>& new_names, int worksheets) {
    pugi::xml_document doc;
    parse_part(doc, text, "docProps/app.xml");
    pugi::xml_node root = doc.document_element();
    pugi::xml_node pairs = child(child(root, "HeadingPairs"), "vector");
    pugi::xml_node titles = child(child(root, "TitlesOfParts"), "vector");
    if (!pairs || !titles) return text;
    std::vector<pugi::xml_node> variants = children(pairs, "variant");
    // The variants come in pairs, a heading and its number, so the second one holds the count of
    // the first group.
    if (variants.size() < 2) return text;
    pugi::xml_node count = variants[1].first_child();
    while (count && count.type() != pugi::node_element) count = count.next_sibling();
    // A count that differs from the workbook's own means the list is not built as expected, and
    // the text is returned unchanged.
    if (!count || count.text().as_int(-1) != worksheets) return text;
    std::vector<pugi::xml_node> names = children(titles, "lpstr");
    if (static_cast<int>(names.size()) < worksheets) return text;
    std::string lp = prefix_of(titles.name()) + "lpstr";
    // With two worksheets and the titles A, B, Print_Area, a new C goes behind B. The count
    // becomes 3 and the vector's size 4. Without worksheets the first new name goes to the front
    // and the rest follow it.
    pugi::xml_node after = worksheets > 0 ? names[static_cast<std::size_t>(worksheets - 1)] : pugi::xml_node();
    for (const std::string& n : new_names) {
        pugi::xml_node e = after ? titles.insert_child_after(lp.c_str(), after) : titles.prepend_child(lp.c_str());
        e.text().set(n.c_str());
        after = e;
    }
    count.text().set(worksheets + static_cast<int>(new_names.size()));
    titles.attribute("size").set_value(titles.attribute("size").as_int() + static_cast<int>(new_names.size()));
    return serialize(doc);
}

}  // namespace

// Collects its results in replaced, added and dropped and hands them to out at the very end. It
// works on parsed copies and leaves the recorded changes alone, so after a failed save they are
// still there for another try. Grafting comes first, then pictures, controls, the active sheet and
// the document properties, because the later steps build on what the earlier ones put into these
// lists.
void WorkbookPackage::Impl::build(std::map<SheetHandle, std::string>* new_parts, ZipWriter& out) const {
    zip->check_unchanged();
    ContentTypes types(zip->read("[Content_Types].xml"));
    pugi::xml_document wb;
    parse_part(wb, text_of(workbook_part), workbook_part);
    pugi::xml_node root = wb.document_element();
    pugi::xml_node sheets_node = child(root, "sheets");
    const std::string wb_rels_part = rels_path_for(workbook_part);
    Relationships wb_rels(text_of(wb_rels_part), wb_rels_part);

    std::map<std::string, std::string> replaced;           // existing part -> new content
    std::vector<std::pair<std::string, std::string>> added; // new part -> content
    std::vector<std::string> names = zip->names();
    const std::string dir = directory_of(workbook_part).empty() ? std::string() : directory_of(workbook_part) + "/";
    // Recording the name makes the next call see it, so two new charts of one save get different
    // numbers. Names of parts about to be dropped still count and are not given out again.
    auto allocate = [&](const std::string& prefix, const std::string& ext) {
        std::string n = prefix + std::to_string(highest_number(names, prefix, ".") + 1) + "." + ext;
        names.push_back(n);
        return n;
    };
    // Prefers the text already made in this save. A sheet that gained a drawing and is then
    // deselected would otherwise lose the drawing.
    auto current_text = [&](const std::string& part) {
        auto it = replaced.find(part);
        return it != replaced.end() ? it->second : zip->read(part);
    };

    // Styles: the workbook's own, or a minimal set for a workbook without any.
    std::string styles_part;
    std::optional<StylesMerger> styles;
    if (auto r = wb_rels.find_type("styles")) {
        styles_part = resolve_target(workbook_part, r->target);
        styles.emplace(zip->read(styles_part));
    }
    bool styles_new = false;

    std::string r_prefix = prefix_for_namespace(root, kRelNs);
    if (r_prefix.empty()) {
        r_prefix = "r";
        root.append_attribute("xmlns:r") = std::string(kRelNs).c_str();
    }
    const std::string sheet_tag = prefix_of(sheets_node.name()) + "sheet";
    // Sheet ids have to be unique but need not follow the tab order, so new ones continue from the
    // highest in use.
    int max_sheet_id = 0;
    for (pugi::xml_node s : children(sheets_node, "sheet")) max_sheet_id = std::max(max_sheet_id, s.attribute("sheetId").as_int());

    // Visibility of existing sheets; the controls sheet stays out of sight.
    for (pugi::xml_node s : children(sheets_node, "sheet")) {
        std::string n = s.attribute("name").value();
        auto ch = visibility_changes.find(lower(n));
        if (ch != visibility_changes.end()) set_state(s, ch->second);
        if (n == kControlSheetName) set_state(s, SheetVisibility::very_hidden);
    }

    // Which sheet ends up active.
    std::string active_name = sheets[static_cast<std::size_t>(active_tab)].name;
    if (activate) active_name = *activate;
    for (const auto& [h, spec] : replacements)
        if (spec.activate && spec.visibility == SheetVisibility::visible) active_name = spec.name;
    for (const Pending& p : pending)
        if (p.spec.activate && p.spec.visibility == SheetVisibility::visible) active_name = p.spec.name;

    // localSheetId is a sheet's index from 0. When a sheet is inserted at index 1, names local to
    // sheet 1 move to 2 and those of sheet 0 stay; otherwise a print area would end up on its
    // neighbour.
    auto shift_defined_names = [&](int from_index) {
        if (pugi::xml_node dn = child(root, "definedNames"))
            for (pugi::xml_node d : children(dn, "definedName"))
                if (pugi::xml_attribute a = d.attribute("localSheetId"))
                    if (a.as_int() >= from_index) a.set_value(a.as_int() + 1);
    };

    std::vector<std::string> new_worksheet_names;
    std::set<std::string> dropped;   // parts of sheets being replaced that go away
    // The choice matters at the end, where replaced is looked up by the names the archive has. A
    // new part put there would not be written.
    auto put = [&](const std::string& part, std::string text) {
        if (zip->has(part))
            replaced[part] = std::move(text);
        else
            added.emplace_back(part, std::move(text));
    };
    // Grafts one generated sheet: a new one, or the new contents of a sheet this
    // package wrote before (existing: its entry), which keeps its part, relationship
    // and sheet id while its old drawing, charts and pictures go.
    auto graft = [&](const NewSheet& spec, const SheetEntry* existing) -> std::string {
        ScratchParts parts = generate_sheet(spec);
        // Made when the first sheet needs it and kept for the following ones, so that they share
        // one set of formats.
        if (!styles) {
            styles_part = dir + "styles.xml";
            styles.emplace(kMinimalStyles);
            styles_new = true;
        }
        // Index is the scratch cell format, value the workbook's. Rows, cells and columns below
        // are rewritten with it before the sheet is stored.
        std::vector<int> xf_map = styles->merge(parts["xl/styles.xml"]);
        auto remap_attr = [&](pugi::xml_node n, const char* attr) {
            pugi::xml_attribute a = n.attribute(attr);
            if (!a) return;
            std::size_t i = static_cast<std::size_t>(a.as_int());
            if (i < xf_map.size()) a.set_value(xf_map[i]);
        };

        // Declared outside the block because the nodes in shared are handles into this document
        // and are used further down.
        pugi::xml_document sst;
        std::vector<pugi::xml_node> shared;
        if (parts.count("xl/sharedStrings.xml")) {
            parse_part(sst, parts["xl/sharedStrings.xml"], "scratch shared strings");
            shared = children(sst.document_element(), "si");
        }

        pugi::xml_document sheet;
        parse_part(sheet, parts["xl/worksheets/sheet1.xml"], "scratch sheet");
        pugi::xml_node sroot = sheet.document_element();
        // Strings go into the cells themselves: the workbook's shared strings stay as
        // they are, however many there are.
        for (pugi::xml_node row : children(child(sroot, "sheetData"), "row")) {
            remap_attr(row, "s");
            for (pugi::xml_node c : children(row, "c")) {
                remap_attr(c, "s");
                if (std::string_view(c.attribute("t").value()) != "s") continue;
                pugi::xml_node v = child(c, "v");
                // A cell without a usable value gives -1, which becomes a huge size_t and fails
                // the test below.
                std::size_t i = static_cast<std::size_t>(v.text().as_int(-1));
                if (i >= shared.size()) fail(PackageError::generator_failed, "scratch shared string missing");
                c.remove_child(v);
                // A cell of type s with value 3 becomes an inlineStr cell holding the contents of
                // the fourth shared string, rich text runs included.
                c.attribute("t").set_value("inlineStr");
                pugi::xml_node is = c.append_child("is");
                for (pugi::xml_node k = shared[i].first_child(); k; k = k.next_sibling()) is.append_copy(k);
            }
        }
        if (pugi::xml_node cols = child(sroot, "cols"))
            for (pugi::xml_node c : children(cols, "col")) remap_attr(c, "style");
        if (pugi::xml_node views = child(sroot, "sheetViews"))
            if (pugi::xml_node v = child(views, "sheetView")) {
                // The generator knows nothing of the other sheets, so its own selection is dropped
                // and the attribute set again for the sheet that will be active.
                v.remove_attribute("tabSelected");
                if (same_name(spec.name, active_name)) v.prepend_attribute("tabSelected") = "1";
            }

        // Follows the old sheet's relationships two steps, to the drawing and on to its charts and
        // pictures, and marks what it meets as dropped. The content type overrides go too, since
        // they would name parts that no longer exist.
        if (existing) {
            std::string old_rels = rels_path_for(existing->part);
            if (zip->has(old_rels)) {
                dropped.insert(old_rels);
                Relationships r(zip->read(old_rels), old_rels);
                for (const Relationships::Rel& d : r.all()) {
                    // An external target is an address outside the package, so there is no part to
                    // drop.
                    if (d.external) continue;
                    std::string dp = resolve_target(existing->part, d.target);
                    dropped.insert(dp);
                    types.remove_override(dp);
                    std::string drp = rels_path_for(dp);
                    if (!zip->has(drp)) continue;
                    dropped.insert(drp);
                    for (const Relationships::Rel& c : Relationships(zip->read(drp), drp).all()) {
                        if (c.external) continue;
                        std::string cp = resolve_target(dp, c.target);
                        dropped.insert(cp);
                        types.remove_override(cp);
                        if (zip->has(rels_path_for(cp))) dropped.insert(rels_path_for(cp));
                    }
                }
            }
        }
        const std::string sheet_part = existing ? existing->part : allocate(dir + "worksheets/sheet", "xml");
        const std::string scratch_sheet = "xl/worksheets/sheet1.xml";
        const std::string scratch_rels = rels_path_for(scratch_sheet);
        Relationships sheet_rels(parts.count(scratch_rels) ? parts[scratch_rels] : std::string(), scratch_rels);

        // The drawing with the charts, and the pictures the generator cannot place.
        std::optional<pugi::xml_document> drawing_doc;
        std::optional<Relationships> drawing_rels;
        std::string drawing_rel_id;
        if (auto dr = sheet_rels.find_type("drawing")) {
            std::string scratch_drawing = resolve_target(scratch_sheet, dr->target);
            drawing_doc.emplace();
            parse_part(*drawing_doc, parts[scratch_drawing], "scratch drawing");
            std::string sdr = rels_path_for(scratch_drawing);
            drawing_rels.emplace(parts.count(sdr) ? parts[sdr] : std::string(), sdr);
            drawing_rel_id = dr->id;
        }
        // Charts and pictures of a sheet share one drawing, so a single part is allocated when
        // either is present.
        const std::string drawing_part = (drawing_doc || !spec.pictures.empty()) ? allocate(dir + "drawings/drawing", "xml") : std::string();
        if (drawing_doc) {
            // Charts renumbered after the workbook's own.
            Relationships renamed("", "drawing rels");
            for (const Relationships::Rel& r : drawing_rels->all()) {
                std::string scratch_chart = resolve_target("xl/drawings/drawing1.xml", r.target);
                std::string chart_part = allocate(dir + "charts/chart", "xml");
                added.emplace_back(chart_part, parts[scratch_chart]);
                types.set_override(chart_part, kChartType);
                std::string nid = renamed.add(r.type, relative_target(drawing_part, chart_part));
                // New ids can equal old ones. If rId1 became rId2 unmarked, the turn of the old
                // rId2 would catch it again and both charts would show the same part. The mark
                // keeps renamed ids from matching; the loop below takes it off.
                for (pugi::xpath_node n : drawing_doc->select_nodes("//*[local-name()='chart']")) {
                    pugi::xml_attribute a = rel_attribute(n.node(), "id");
                    if (a && r.id == a.value()) a.set_value(("\x01" + nid).c_str());  // marked: renamed
                }
            }
            for (pugi::xpath_node n : drawing_doc->select_nodes("//*[local-name()='chart']")) {
                pugi::xml_attribute a = rel_attribute(n.node(), "id");
                if (a && a.value()[0] == '\x01') {
                    const std::string id = a.value() + 1;  // a copy: set_value must not read its own buffer
                    a.set_value(id.c_str());
                }
            }
            // The scratch relationships are replaced as a whole, so from here on drawing_rels
            // holds chart links, and the pictures added below continue their numbering.
            drawing_rels.emplace(renamed.text(), "drawing rels");
            std::size_t k = 0;
            for (pugi::xpath_node n : drawing_doc->select_nodes("//*[local-name()='graphicFrame']/*[local-name()='nvGraphicFramePr']/*[local-name()='cNvPr']"))
                if (k < spec.charts.size() && !spec.charts[k].name.empty())
                    n.node().attribute("name").set_value(spec.charts[k++].name.c_str());
        }
        if (!spec.pictures.empty()) {
            if (!drawing_doc) {
                drawing_doc.emplace();
                parse_part(*drawing_doc, empty_drawing_xml(), "drawing");
                drawing_rels.emplace("", "drawing rels");
                // The target given here is not kept: the loop that fills fixed puts in the path of
                // drawing_part. What counts is the id, which the sheet's drawing element refers
                // to.
                drawing_rel_id = sheet_rels.add(kRelDrawing, "drawing");
                insert_drawing_element(sheet, drawing_rel_id);
            }
            auto cols = column_pixels_of(sroot);
            for (const Picture& pic : spec.pictures) {
                Picture placed = pic;
                placed.format = checked_picture_format(pic);
                std::string ext(picture_extension(placed.format));
                std::string media = allocate(dir + "media/image", ext);
                added.emplace_back(media, std::string(pic.data.begin(), pic.data.end()));
                // Pictures get their content type through the file extension, where charts,
                // drawings and sheets get an override for their own part name.
                types.ensure_default(ext, picture_content_type(placed.format));
                std::string id = drawing_rels->add(kRelImage, relative_target(drawing_part, media));
                double w, h;
                picture_size(placed, w, h);
                append_picture_anchor(*drawing_doc, placed, w, h, id, cols, row_pixels_of(sroot));
            }
        }
        if (drawing_doc) {
            added.emplace_back(drawing_part, serialize(*drawing_doc));
            added.emplace_back(rels_path_for(drawing_part), drawing_rels->text());
            types.set_override(drawing_part, kDrawingType);
            // Point the sheet's relationship at the renumbered drawing.
            Relationships fixed("", "sheet rels");
            for (const Relationships::Rel& r : sheet_rels.all()) {
                std::string id = fixed.add(r.type, r.id == drawing_rel_id ? relative_target(sheet_part, drawing_part) : r.target);
                // The sheet's XML refers to these ids, so each relationship must come out under
                // the id it had. A different one would link the sheet to the wrong part, and the
                // save stops.
                if (id != r.id) fail(PackageError::generator_failed, "scratch sheet relationships out of order");
            }
            sheet_rels = std::move(fixed);
            // For a replaced sheet this path was marked as dropped above. The final loop looks at
            // dropped before replaced, so the new relationships would be lost with the mark in
            // place.
            dropped.erase(rels_path_for(sheet_part));
            put(rels_path_for(sheet_part), sheet_rels.text());
        }
        put(sheet_part, serialize(sheet));
        types.set_override(sheet_part, kWorksheetType);
        if (existing) {
            // The entry keeps its tab position, sheet id and relationship; just the name and the
            // state follow the new spec.
            for (pugi::xml_node s : children(sheets_node, "sheet"))
                if (existing->rel_id == rel_attribute(s, "id").value()) {
                    s.attribute("name").set_value(spec.name.c_str());
                    set_state(s, spec.visibility);
                }
            return sheet_part;
        }

        // The sheet in the workbook part, at its tab position.
        std::vector<pugi::xml_node> nodes = children(sheets_node, "sheet");
        pugi::xml_node before;
        // Counts every sheet element, as localSheetId does, while spec.position counts from 1 and
        // leaves out the controls sheet. With A, controls, B in the file, position 2 means B and
        // before_index is 2.
        int before_index = static_cast<int>(nodes.size());
        if (spec.position >= 1) {
            int listed = 0;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                if (std::string_view(nodes[i].attribute("name").value()) == kControlSheetName) continue;
                if (++listed == spec.position) {
                    before = nodes[i];
                    before_index = static_cast<int>(i);
                    break;
                }
            }
        }
        pugi::xml_node s = before ? sheets_node.insert_child_before(sheet_tag.c_str(), before)
                                  : sheets_node.append_child(sheet_tag.c_str());
        // An appended sheet leaves the indices of the others as they are, so there is nothing to
        // shift.
        if (before) shift_defined_names(before_index);
        s.append_attribute("name") = spec.name.c_str();
        s.append_attribute("sheetId") = ++max_sheet_id;
        set_state(s, spec.visibility);
        std::string rid = wb_rels.add(kRelWorksheet, relative_target(workbook_part, sheet_part));
        s.append_attribute((r_prefix + ":id").c_str()) = rid.c_str();
        new_worksheet_names.push_back(spec.name);

        return sheet_part;
    };
    // A handle without a matching sheet stops the save, so an update is not lost in silence.
    for (const auto& [handle, spec] : replacements) {
        auto owned_it = owned.find(handle);
        const SheetEntry* e = nullptr;
        for (const SheetEntry& s : sheets)
            if (owned_it != owned.end() && s.part == owned_it->second) e = &s;
        if (!e) fail(PackageError::no_such_sheet, "sheet handle " + std::to_string(handle));
        graft(spec, e);
    }
    // Goes in the order the sheets were added, as sheets() does, so that positions counting
    // earlier new sheets come out the same.
    for (const Pending& p : pending) {
        std::string part = graft(p.spec, nullptr);
        // Tells save_as() where the sheet went, which makes its handle usable after the save.
        if (new_parts) (*new_parts)[p.handle] = part;
    }

    // Pictures on sheets the workbook had.
    for (const auto& [sheet_name, pics] : pictures) {
        const SheetEntry* e = find_existing(sheet_name);
        if (!e) continue;
        pugi::xml_document sheet;
        parse_part(sheet, current_text(e->part), e->part);
        pugi::xml_node sroot = sheet.document_element();
        std::string srels_part = rels_path_for(e->part);
        Relationships srels(zip->has(srels_part) ? zip->read(srels_part) : std::string(), srels_part);
        pugi::xml_document drawing;
        std::string drawing_part;
        bool drawing_is_new = false;
        pugi::xml_node del = child(sroot, "drawing");
        // A drawing element whose relationship is missing is treated like no drawing at all.
        std::optional<Relationships::Rel> dr = del ? srels.find_id(rel_attribute(del, "id").value()) : std::nullopt;
        if (dr) {
            drawing_part = resolve_target(e->part, dr->target);
            // The existing drawing is extended, so what it already shows stays and the new anchors
            // are added to it.
            parse_part(drawing, current_text(drawing_part), drawing_part);
        } else {
            drawing_is_new = true;
            drawing_part = allocate(dir + "drawings/drawing", "xml");
            parse_part(drawing, empty_drawing_xml(), drawing_part);
            std::string id = srels.add(kRelDrawing, relative_target(e->part, drawing_part));
            insert_drawing_element(sheet, id);
            // The sheet part itself is rewritten just in this branch; when it has a drawing, its
            // link to it is already right.
            replaced[e->part] = serialize(sheet);
            types.set_override(drawing_part, kDrawingType);
        }
        std::string drels_part = rels_path_for(drawing_part);
        Relationships drels(!drawing_is_new && zip->has(drels_part) ? zip->read(drels_part) : std::string(), drels_part);
        auto cols = column_pixels_of(sroot);
        for (const Picture& pic : pics) {
            Picture placed = pic;
            placed.format = checked_picture_format(pic);
            std::string ext(picture_extension(placed.format));
            std::string media = allocate(dir + "media/image", ext);
            added.emplace_back(media, std::string(pic.data.begin(), pic.data.end()));
            types.ensure_default(ext, picture_content_type(placed.format));
            std::string id = drels.add(kRelImage, relative_target(drawing_part, media));
            double w, h;
            picture_size(placed, w, h);
            append_picture_anchor(drawing, placed, w, h, id, cols, row_pixels_of(sroot));
        }
        put(drawing_part, serialize(drawing));
        put(drels_part, drels.text());
        // The sheet's relationships changed only if a drawing was linked to it; otherwise the old
        // ones are copied raw.
        if (drawing_is_new) put(srels_part, srels.text());
    }

    // Embedded controls' bags.
    if (controls_dirty || (!controls.empty() && !find_existing(kControlSheetName))) {
        std::string xml = control_sheet_xml(controls);
        if (const SheetEntry* e = find_existing(kControlSheetName)) {
            replaced[e->part] = xml;
        } else {
            std::string part = allocate(dir + "worksheets/sheet", "xml");
            added.emplace_back(part, xml);
            types.set_override(part, kWorksheetType);
            // Appended at the end, so no sheet index moves and local names need no shift.
            pugi::xml_node s = sheets_node.append_child(sheet_tag.c_str());
            s.append_attribute("name") = kControlSheetName;
            s.append_attribute("sheetId") = ++max_sheet_id;
            set_state(s, SheetVisibility::very_hidden);
            std::string rid = wb_rels.add(kRelWorksheet, relative_target(workbook_part, part));
            s.append_attribute((r_prefix + ":id").c_str()) = rid.c_str();
        }
    }

    // The active sheet: the workbook's view, and the selection handed from the sheet
    // that had it.
    int active_index = 0, index = 0;
    // Looked up after all insertions, because a sheet added in front moves the index. The controls
    // sheet counts here, as activeTab counts it too.
    for (pugi::xml_node s : children(sheets_node, "sheet")) {
        if (same_name(s.attribute("name").value(), active_name)) active_index = index;
        ++index;
    }
    pugi::xml_node views = child(root, "bookViews");
    if (!views) {
        std::string name = prefix_of(root.name()) + "bookViews";
        // The schema wants bookViews in front of sheets.
        views = root.insert_child_before(name.c_str(), sheets_node);
    }
    pugi::xml_node view = child(views, "workbookView");
    if (!view) view = views.append_child((prefix_of(root.name()) + "workbookView").c_str());
    // Index 0 is the default and is written by leaving the attribute out.
    view.remove_attribute("activeTab");
    if (active_index != 0) view.append_attribute("activeTab") = active_index;
    // firstSheet is the leftmost tab shown. With firstSheet 4 and active sheet 1 the active tab
    // would be scrolled out of sight, so it is lowered to 1.
    if (pugi::xml_attribute first = view.attribute("firstSheet"))
        if (first.as_int() > active_index) first.set_value(active_index);
    const SheetEntry& old_active = sheets[static_cast<std::size_t>(active_tab)];
    // Two sheets with tabSelected open as a group, where an edit goes to both, so the old one has
    // to give the selection up. A new or replaced sheet already got its own in graft.
    if (!same_name(old_active.name, active_name) && !old_active.chart)
        replaced[old_active.part] = with_tab_selected(current_text(old_active.part), false);
    if (const SheetEntry* e = find_existing(active_name))
        if (!same_name(old_active.name, active_name) && !e->chart)
            replaced[e->part] = with_tab_selected(current_text(e->part), true);

    // Document properties.
    Relationships root_rels(zip->read("_rels/.rels"), "_rels/.rels");
    if (auto app = root_rels.find_type("extended-properties")) {
        std::string part = resolve_target("", app->target);
        if (zip->has(part) && !new_worksheet_names.empty()) {
            int worksheets = 0;
            // Counts the worksheets from before this save, the controls sheet among them, to
            // compare with the number stored in the properties.
            for (const SheetEntry& s : sheets) worksheets += s.chart ? 0 : 1;
            std::string text = zip->read(part);
            std::string updated = update_app_properties(text, new_worksheet_names, worksheets);
            if (updated != text) replaced[part] = updated;
        }
    }
    if (auto core = root_rels.find_type("metadata/core-properties")) {
        std::string part = resolve_target("", core->target);
        if (zip->has(part)) replaced[part] = touch_core_properties(zip->read(part));
    }

    // Unchanged styles are not stored, and the final loop then copies the old part raw.
    if (styles && (styles->changed() || styles_new)) {
        if (styles_new) {
            added.emplace_back(styles_part, styles->text());
            types.set_override(styles_part, kStylesType);
            wb_rels.add(kRelStyles, relative_target(workbook_part, styles_part));
        } else {
            replaced[styles_part] = styles->text();
        }
    }
    // These three are turned into text last, since grafts, pictures, controls and new styles all
    // add to them.
    replaced[workbook_part] = serialize(wb);
    replaced[wb_rels_part] = wb_rels.text();
    replaced["[Content_Types].xml"] = types.text();

    for (const std::string& name : zip->names()) {
        // Goes through the old archive in its own order: dropped parts are left out, replaced ones
        // written anew and the rest copied raw. New parts follow behind them.
        if (dropped.count(name)) continue;
        auto it = replaced.find(name);
        if (it != replaced.end())
            out.add(name, it->second);
        else
            out.copy_raw(*zip, *zip->index_of(name), name);
    }
    for (auto& [name, text] : added) out.add(name, std::move(text));
}

}  // namespace zeta::office::package
