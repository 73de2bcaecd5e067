/*
 * Maps the cell formats of a scratch style sheet onto a workbook's own and appends those that have
 * no equal there. The constructor parses the workbook's styles and indexes the number formats by
 * code. merge() settles number formats, fonts, fills and borders first, because a cell format
 * refers to them by index, and rewrites those references before it looks for an equal cell format.
 * The per-list tables are built on first use and kept, so a later merge finds what an earlier one
 * added.
 */
#include "platform/office/package/styles_merge.h"

#include <cstdlib>

#include "platform/office/package/xml_part.h"
#include "platform/office/package/zip_io.h"

namespace zeta::office::package::detail {
namespace {

// Order of the style sheet's children.
constexpr const char* kOrder[] = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                                  "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};

// Gives equal elements equal text, which serves as the key of Table::index. The element's own
// prefix is cut behind the bracket that opens a start or end tag, so x:font in one sheet matches
// font in another. Attribute order still counts: the same attributes in another order make a
// different key.
std::string canonical(pugi::xml_node n) {
    struct W : pugi::xml_writer {
        std::string s;
        void write(const void* d, size_t n) override { s.append(static_cast<const char*>(d), n); }
    } w;
    n.print(w, "", pugi::format_raw);
    // Compare without the writer's namespace prefix.
    std::string p = prefix_of(n.name());
    if (!p.empty()) {
        std::string out;
        for (size_t i = 0; i < w.s.size(); ++i) {
            if ((w.s[i] == '<' || (w.s[i] == '/' && i > 0 && w.s[i - 1] == '<')) &&
                w.s.compare(i + 1, p.size(), p) == 0) {
                out += w.s[i];
                // Skips the prefix, colon included: with p as "x:" this moves on two characters,
                // and the loop's own increment lands on the local name.
                i += p.size();
                continue;
            }
            out += w.s[i];
        }
        return out;
    }
    return w.s;
}

int order_of(std::string_view local) {
    for (size_t i = 0; i < std::size(kOrder); ++i)
        if (local == kOrder[i]) return static_cast<int>(i);
    // Unknown names rank behind the known ones, so a missing list is inserted in front of an
    // unknown child.
    return 100;
}

/// Copies a scratch element under the target's prefix.
pugi::xml_node copy_as(pugi::xml_node parent, pugi::xml_node src, const std::string& prefix) {
    pugi::xml_node n = parent.append_child((prefix + std::string(local_name(src.name()))).c_str());
    for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute())
        n.append_attribute(a.name()) = a.value();
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element)
            copy_as(n, c, prefix);
        else
            n.append_copy(c);
    }
    return n;
}

}  // namespace

StylesMerger::StylesMerger(const std::string& text) {
    parse_part(doc_, text, "styles");
    root_ = doc_.document_element();
    if (local_name(root_.name()) != "styleSheet") fail(PackageError::malformed_part, "styles: not a style sheet");
    prefix_ = prefix_of(root_.name());
    if (pugi::xml_node nf = child(root_, "numFmts"))
        for (pugi::xml_node f : children(nf, "numFmt")) {
            int id = std::atoi(f.attribute("numFmtId").value());
            // emplace keeps the first id when two entries share a code. max_numfmt_ starts at 163,
            // so new ids begin at 164 or higher.
            numfmt_by_code_.emplace(f.attribute("formatCode").value(), id);
            max_numfmt_ = std::max(max_numfmt_, id);
        }
}

StylesMerger::Table& StylesMerger::table(const char* local, const char*) {
    auto it = tables_.find(local);
    if (it != tables_.end()) return it->second;
    Table t;
    t.node = child(root_, local);
    if (!t.node) {
        // Insert at its place in the schema's order.
        pugi::xml_node before;
        for (pugi::xml_node c = root_.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && order_of(local_name(c.name())) > order_of(local)) {
                before = c;
                break;
            }
        std::string name = prefix_ + local;
        t.node = before ? root_.insert_child_before(name.c_str(), before) : root_.append_child(name.c_str());
        t.node.append_attribute("count") = 0;
    }
    int i = 0;
    for (pugi::xml_node c = t.node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        // The position advances for a duplicate too, though the index keeps the first: fonts A, A,
        // B give A at 0, B at 2 and a count of 3.
        t.index.emplace(canonical(c), i++);
    }
    t.count = i;
    return tables_.emplace(local, std::move(t)).first->second;
}

int StylesMerger::add_or_find(Table& t, pugi::xml_node item) {
    std::string key = canonical(item);
    auto it = t.index.find(key);
    if (it != t.index.end()) return it->second;
    copy_as(t.node, item, prefix_);
    // The copy is the last element of its list, so its position is the count before it was added.
    int pos = t.count++;
    t.index.emplace(key, pos);
    if (pugi::xml_attribute c = t.node.attribute("count"))
        c.set_value(t.count);
    else
        t.node.append_attribute("count") = t.count;
    changed_ = true;
    return pos;
}

std::vector<int> StylesMerger::merge(const std::string& scratch_text) {
    pugi::xml_document sdoc;
    parse_part(sdoc, scratch_text, "scratch styles");
    pugi::xml_node sroot = sdoc.document_element();

    std::map<int, int> numfmt_map;
    if (pugi::xml_node nf = child(sroot, "numFmts"))
        for (pugi::xml_node f : children(nf, "numFmt")) {
            int id = std::atoi(f.attribute("numFmtId").value());
            std::string code = f.attribute("formatCode").value();
            auto known = numfmt_by_code_.find(code);
            if (known != numfmt_by_code_.end()) {
                numfmt_map[id] = known->second;
                continue;
            }
            // If the workbook's highest id is 165, an unknown scratch format with id 164 becomes
            // 166, and numfmt_map sends 164 there. Ids the scratch part does not list stay
            // unmapped and pass through unchanged.
            int nid = ++max_numfmt_;
            Table& t = table("numFmts", nullptr);
            pugi::xml_node n = t.node.append_child((prefix_ + "numFmt").c_str());
            n.append_attribute("numFmtId") = nid;
            n.append_attribute("formatCode") = code.c_str();
            ++t.count;
            t.node.attribute("count").set_value(t.count);
            numfmt_by_code_.emplace(code, nid);
            numfmt_map[id] = nid;
            changed_ = true;
        }

    // The first entries of a list are the defaults every workbook has (the default
    // font, no fill and the grey 12.5% fill, no border): they stand for the
    // workbook's own.
    auto merge_list = [&](const char* list, const char* item, int defaults) {
        std::vector<int> map;
        if (pugi::xml_node l = child(sroot, list)) {
            Table& t = table(list, nullptr);
            for (pugi::xml_node n : children(l, item)) {
                int i = static_cast<int>(map.size());
                // With two defaults, scratch fills 0 and 1 map to the workbook's 0 and 1 unseen,
                // and fill 2 is looked up. The test against t.count covers a workbook whose list
                // is shorter than the defaults.
                map.push_back(i < defaults && i < t.count ? i : add_or_find(t, n));
            }
        }
        return map;
    };
    std::vector<int> fonts = merge_list("fonts", "font", 1);
    std::vector<int> fills = merge_list("fills", "fill", 2);
    std::vector<int> borders = merge_list("borders", "border", 1);

    std::vector<int> xf_map;
    pugi::xml_node sxfs = child(sroot, "cellXfs");
    if (!sxfs) return xf_map;
    Table& xfs = table("cellXfs", nullptr);
    for (pugi::xml_node xf : children(sxfs, "xf")) {
        if (xf_map.empty()) {
            // The scratch default format stands for the workbook's own default.
            xf_map.push_back(0);
            continue;
        }
        // The references are rewritten on a copy before the lookup, since equality has to be
        // judged in the workbook's indices: scratch fontId 1 may be the workbook's font 7.
        pugi::xml_document tmp;
        pugi::xml_node c = tmp.append_copy(xf);
        auto remap = [&](const char* attr, const std::vector<int>& m) {
            pugi::xml_attribute a = c.attribute(attr);
            if (!a) return;
            // A negative index turns into a huge size_t, fails the range test and is left as it
            // is.
            size_t i = static_cast<size_t>(a.as_int());
            if (i < m.size()) a.set_value(m[i]);
        };
        remap("fontId", fonts);
        remap("fillId", fills);
        remap("borderId", borders);
        if (pugi::xml_attribute a = c.attribute("numFmtId")) {
            auto it = numfmt_map.find(a.as_int());
            if (it != numfmt_map.end()) a.set_value(it->second);
        }
        // The scratch cellStyleXfs are not merged, so their indices mean nothing in the workbook;
        // the format is tied to its first entry.
        if (pugi::xml_attribute a = c.attribute("xfId")) a.set_value(0);
        xf_map.push_back(add_or_find(xfs, c));
    }
    return xf_map;
}

std::string StylesMerger::text() const { return serialize(doc_); }

}  // namespace zeta::office::package::detail
