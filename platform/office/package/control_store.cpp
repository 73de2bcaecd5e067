/*
 * Turns embedded controls into XML text and back, in two layouts: rows of a worksheet for
 * workbooks, and custom properties for documents. Both store a bag as base64 cut into chunks of
 * kControlChunkChars, next to its plain byte count. On the way back the chunks are joined in
 * order, decoded and measured against that count, so a lost or shortened chunk fails the read
 * instead of giving a damaged bag. The writers and readers share the layout name, the property
 * prefix and the numbering, so a change on one side needs the same change on the other.
 */
#include "platform/office/package/control_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {
namespace {
// A character's index is its 6-bit value; base64_encode indexes the array and base64_decode
// searches it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// read_control_sheet compares this text exactly, so changing it makes existing controls sheets
// unreadable.
constexpr const char* kLayout = "Zeta embedded controls 1";
constexpr const char* kPropPrefix = "ZetaControl.";
constexpr const char* kCustomNs = "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties";
constexpr const char* kVtNs = "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
constexpr const char* kPropFmtid = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";

// Reads the letters as a base-26 number without a zero digit and stops at the row number: "AB12"
// gives 1, then 1 * 26 + 2 = 28. A reference that does not start with a capital letter gives 0.
int column_number(std::string_view ref) {
    int c = 0;
    for (char ch : ref) {
        if (ch < 'A' || ch > 'Z') break;
        c = c * 26 + (ch - 'A' + 1);
    }
    return c;
}

// Accepts only digits up to an optional point: "1234.0" is cut to "1234". Empty text, a sign or
// trailing characters fail, so a missing count is an error and not a zero.
std::size_t parse_size(const std::string& s, const std::string& what) {
    std::size_t v = 0;
    std::string_view t = s;
    // A re-saving program may write the count as a real ("1234.0" never, "1234" mostly).
    auto dot = t.find('.');
    if (dot != std::string_view::npos) t = t.substr(0, dot);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) fail(PackageError::malformed_part, what + ": bad byte count");
    return v;
}

// Base64 cut at a group boundary still decodes without error, so only the stored byte count
// reveals a lost chunk.
void check_decoded(const EmbeddedControl& c, std::size_t size, const std::string& what) {
    if (c.bag.size() != size) fail(PackageError::malformed_part, what + ": the bag of " + c.name + " is incomplete");
}
}  // namespace

// Inverse of column_number. Subtracting 1 before each division makes up for the missing zero
// digit: 28 gives remainder 1 ("B"), then column 1 gives "A", so "AB". Zero and negative columns
// give an empty string.
std::string column_letters(int column) {
    std::string s;
    while (column > 0) {
        int r = (column - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + r));
        column = (column - 1) / 26;
    }
    return s;
}

std::string base64_encode(const std::vector<std::uint8_t>& b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    // One or two bytes are left over. They fill the high end of the group and "=" pads it to four
    // characters: the single byte 0x4D gives indexes 19 and 16, so "TQ==".
    if (i < b.size()) {
        std::uint32_t v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::uint8_t> base64_decode(const std::string& text, const std::string& what) {
    std::vector<std::uint8_t> out;
    // Old bits may run off the top of acc, because only its lowest bits, at most 12 of them, are
    // still needed. For "TQ==", 19 * 64 + 16 = 1232 holds 12 bits; shifting out the lower 4 leaves
    // 77, or 0x4D. Bits left at the end that make no whole byte are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    bool ended = false;
    for (char ch : text) {
        if (ch == '=') {
            ended = true;
            continue;
        }
        const char* p = std::strchr(kAlphabet, ch);
        // strchr also finds the terminating zero of the alphabet, so a zero character needs its
        // own test. Data after a "=" is refused, as padding can only stand at the end.
        if (!p || ch == 0 || ended) fail(PackageError::malformed_part, what + ": bad base64 data");
        acc = (acc << 6) | static_cast<std::uint32_t>(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// ---- workbooks ----------------------------------------------------------------

std::string control_sheet_xml(const std::vector<EmbeddedControl>& controls) {
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
    // Inline strings keep the sheet self-contained, with no entries needed in the workbook's
    // shared string table.
    auto cell = [&](int row, int col, const std::string& text) {
        x += "<c r=\"" + column_letters(col) + std::to_string(row) + "\" t=\"inlineStr\"><is><t>" + xml_escape(text) +
             "</t></is></c>";
    };
    x += "<row r=\"1\">";
    cell(1, 1, kLayout);
    x += "</row>";
    int row = 2;
    for (const EmbeddedControl& c : controls) {
        x += "<row r=\"" + std::to_string(row) + "\">";
        cell(row, 1, c.progid);
        cell(row, 2, c.sheet);
        cell(row, 3, c.name);
        // The count has no type attribute, which makes it a numeric cell; the reader takes it from
        // the "v" element.
        x += "<c r=\"D" + std::to_string(row) + "\"><v>" + std::to_string(c.bag.size()) + "</v></c>";
        std::string b64 = base64_encode(c.bag);
        int col = 5;
        // Chunks run from column E to the right. A bag of 50000 bytes becomes 66668 characters, so
        // E and F hold 30000 each and G holds 6668. An empty bag writes no chunk cell.
        for (std::size_t at = 0; at < b64.size(); at += kControlChunkChars) cell(row, col++, b64.substr(at, kControlChunkChars));
        x += "</row>";
        ++row;
    }
    x += "</sheetData></worksheet>";
    return x;
}

std::vector<EmbeddedControl> read_control_sheet(const std::string& sheet_xml, const std::string& part,
                                                const std::function<std::string(int)>& shared_string) {
    pugi::xml_document doc;
    parse_part(doc, sheet_xml, part);
    pugi::xml_node data = child(doc.document_element(), "sheetData");
    std::vector<EmbeddedControl> out;
    bool first = true;
    for (pugi::xml_node row : children(data, "row")) {
        std::map<int, std::string> cells;
        // A cell may leave out its reference; it then stands right after the cell before it.
        int next_col = 1;
        for (pugi::xml_node c : children(row, "c")) {
            int col = c.attribute("r") ? column_number(c.attribute("r").value()) : next_col;
            next_col = col + 1;
            std::string t = c.attribute("t").value();
            std::string v;
            // A program that saves the workbook again may move inline text into the shared
            // strings, so both forms are read. Rich text is split over several "t" elements, which
            // are joined.
            if (t == "inlineStr") {
                for (pugi::xpath_node n : c.select_nodes(".//*[local-name()='t']")) v += n.node().text().get();
            } else if (t == "s") {
                v = shared_string(child(c, "v").text().as_int(-1));
            } else {
                v = child(c, "v").text().get();
            }
            cells[col] = v;
        }
        // The first row must name the layout before any other row is read as a control. A sheet
        // without rows passes and gives an empty list.
        if (first) {
            first = false;
            if (cells[1] != kLayout) fail(PackageError::malformed_part, part + ": not a controls sheet");
            continue;
        }
        if (cells[1].empty()) continue;
        EmbeddedControl ctl{cells[1], cells[2], cells[3], {}};
        std::size_t size = parse_size(cells[4], part);
        std::string b64;
        // The map is ordered by column number, so the chunks join in the right order even if the
        // cells are not.
        for (auto it = cells.lower_bound(5); it != cells.end(); ++it) b64 += it->second;
        ctl.bag = base64_decode(b64, part);
        check_decoded(ctl, size, part);
        out.push_back(std::move(ctl));
    }
    return out;
}

// ---- documents ----------------------------------------------------------------

std::string custom_properties_xml(const std::string& existing_text, const std::vector<EmbeddedControl>& controls) {
    pugi::xml_document doc;
    if (existing_text.empty()) {
        std::string fresh = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Properties xmlns=\"") +
                            kCustomNs + "\" xmlns:vt=\"" + kVtNs + "\"></Properties>";
        parse_part(doc, fresh, "docProps/custom.xml");
    } else {
        parse_part(doc, existing_text, "docProps/custom.xml");
    }
    pugi::xml_node root = doc.document_element();
    std::string vt = prefix_for_namespace(root, kVtNs);
    if (vt.empty()) {
        vt = "vt";
        root.append_attribute("xmlns:vt") = kVtNs;
    }
    std::string p = prefix_of(root.name());
    // Starting at 1 makes 2 the lowest pid handed out, as the format reserves 0 and 1. If the kept
    // properties use 2 and 5, the new ones start at 6.
    int max_pid = 1;
    for (pugi::xml_node prop : children(root, "property")) {
        // All earlier control properties go, whatever their number; otherwise chunks of a longer
        // old bag would be joined to a new one.
        if (std::string_view(prop.attribute("name").value()).rfind(kPropPrefix, 0) == 0 ||
            std::string_view(prop.attribute("name").value()) == "ZetaControl.Count") {
            root.remove_child(prop);
            continue;
        }
        max_pid = std::max(max_pid, prop.attribute("pid").as_int());
    }
    auto add = [&](const std::string& name, const std::string& value) {
        pugi::xml_node prop = root.append_child((p + "property").c_str());
        prop.append_attribute("fmtid") = kPropFmtid;
        prop.append_attribute("pid") = ++max_pid;
        prop.append_attribute("name") = name.c_str();
        prop.append_child((vt + ":lpwstr").c_str()).text().set(value.c_str());
    };
    // Without controls no count is written, which read_custom_properties takes as an empty list.
    if (!controls.empty()) add("ZetaControl.Count", std::to_string(controls.size()));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const EmbeddedControl& c = controls[i];
        std::string base = kPropPrefix + std::to_string(i + 1) + ".";
        add(base + "ProgId", c.progid);
        add(base + "Name", c.name);
        add(base + "Size", std::to_string(c.bag.size()));
        std::string b64 = base64_encode(c.bag);
        int k = 1;
        for (std::size_t at = 0; at < b64.size(); at += kControlChunkChars)
            add(base + "Bag." + std::to_string(k++), b64.substr(at, kControlChunkChars));
    }
    return serialize(doc);
}

std::vector<EmbeddedControl> read_custom_properties(const std::string& text, const std::string& part) {
    pugi::xml_document doc;
    parse_part(doc, text, part);
    // Properties may come in any order, so they are collected by name first. If a name occurs
    // twice, the last value wins.
    std::map<std::string, std::string> props;
    for (pugi::xml_node prop : children(doc.document_element(), "property")) {
        std::string name = prop.attribute("name").value();
        if (name.rfind(kPropPrefix, 0) != 0) continue;
        // The value is the first child element; white space or comments before it are skipped.
        pugi::xml_node v = prop.first_child();
        while (v && v.type() != pugi::node_element) v = v.next_sibling();
        props[name] = v ? v.text().get() : "";
    }
    std::vector<EmbeddedControl> out;
    auto count_it = props.find("ZetaControl.Count");
    if (count_it == props.end()) return out;
    std::size_t count = parse_size(count_it->second, part);
    // The count comes from the file and drives the loop below, so it is bounded first.
    if (count > 100000) fail(PackageError::malformed_part, part + ": too many controls");
    for (std::size_t i = 1; i <= count; ++i) {
        std::string base = kPropPrefix + std::to_string(i) + ".";
        // Numbers 1 to count must all be there: a missing entry yields an empty size, which
        // parse_size refuses. The sheet stays empty, since a document has none.
        EmbeddedControl c{props[base + "ProgId"], {}, props[base + "Name"], {}};
        std::size_t size = parse_size(props[base + "Size"], part);
        std::string b64;
        // Chunks are numbered from 1 without gaps, and the first missing number ends the bag. A
        // lost middle chunk therefore shortens it, and check_decoded reports that.
        for (int k = 1;; ++k) {
            auto it = props.find(base + "Bag." + std::to_string(k));
            if (it == props.end()) break;
            b64 += it->second;
        }
        c.bag = base64_decode(b64, part);
        check_decoded(c, size, part);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace zeta::office::package::detail
