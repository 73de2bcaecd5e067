/*
 * Turns a library description into line-based text and compares it with a stored golden file.
 * dump_type_library writes the library line and its imports, then passes each type to the writer
 * for its kind. Everything keeps the order of the description, so moving a member shows up as a
 * difference too. expect_golden_type_library takes such a text and either stores it as the new
 * golden file or reports the first line that differs.
 */
#include "tests/support/type_library_dump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/automation/convert.h"
#include "platform/automation/variant.h"

namespace zeta::testing {

using namespace automation;

namespace {

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

// A text in double quotes with backslash, quote and control characters escaped, so a
// golden file shows every character and one fact stays on one line.
std::string quote_text(std::u16string_view s) {
    std::string out = "\"";
    // Works on the UTF-8 bytes, so one character outside ASCII passes through as several unchanged
    // bytes. The cast below matters where char is signed: without it those bytes would be negative
    // and be escaped as control characters. A line feed, 0x0A, comes out as \x0A.
    for (char c : u8(s)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Help string and context, when there are any.
std::string help(std::u16string_view text, std::uint32_t context) {
    // Each part brings its own leading space, so callers can append the result directly and
    // nothing is left behind when both are absent. A context of 0 counts as none.
    std::string out;
    if (!text.empty()) out += " help " + quote_text(text);
    if (context != 0) out += " context " + std::to_string(context);
    return out;
}

std::string_view interface_kind(InterfaceKind k) {
    switch (k) {
        case InterfaceKind::Dual: return "dual";
        case InterfaceKind::Dispatch: return "dispinterface";
        case InterfaceKind::Custom: return "custom";
    }
    return "?";
}

std::string param_flags(std::uint16_t flags) {
    std::string out;
    auto add = [&](std::uint16_t bit, std::string_view name) {
        if (!(flags & bit)) return;
        if (!out.empty()) out += ",";
        out += name;
    };
    add(PARAMFLAG_FIN, "in");
    add(PARAMFLAG_FOUT, "out");
    add(PARAMFLAG_FRETVAL, "retval");
    add(PARAMFLAG_FOPT, "optional");
    add(PARAMFLAG_FHASDEFAULT, "default");
    const std::uint16_t known =
        PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
    // Bits without a name here are printed as one decimal number instead of being dropped, so a
    // change in them still alters the dump. PARAMFLAG_FIN together with an extra bit 0x40 gives
    // "in,flags 64"; no bits at all gives "none".
    if (flags & ~known) out += (out.empty() ? "" : ",") + std::string("flags ") + std::to_string(flags & ~known);
    return out.empty() ? "none" : out;
}

std::string value_text(const Variant& v) {
    Bstr text;
    if (v.vt() == VT_EMPTY) return vartype_name(v.vt());
    // Tested before VT_ERROR because automation carries a missing argument as an error value; the
    // other way round it would print as a bare error number.
    if (v.is_missing()) return "missing";
    if (v.vt() == VT_ERROR) return "VT_ERROR " + std::to_string(v.as_error());
    // A value with no text form still gets its type and a question mark, so the dump goes on.
    if (failed(to_bstr(v, &text))) return vartype_name(v.vt()) + " ?";
    return vartype_name(v.vt()) + " " + quote_text(text.view());
}

std::string param(const ParamDesc& p) {
    std::string out = u8(p.name) + ": " + vartype_name(p.vt);
    if (!p.type_name.empty()) out += " " + u8(p.type_name);
    if (!p.interface_iid.is_null()) out += " " + p.interface_iid.to_string();
    out += " [" + param_flags(p.flags) + "]";
    // An optional parameter without a default also shows its stored value, which tells a missing
    // value from an empty one.
    if (p.has_default() || p.is_optional()) out += " = " + value_text(p.default_value);
    return out;
}

void dump_interface(std::ostringstream& out, const InterfaceDesc& d) {
    out << "interface " << u8(d.name) << " " << d.iid.to_string() << " " << interface_kind(d.kind);
    if (!d.base_name.empty()) out << " base " << u8(d.base_name);
    if (d.hidden) out << " hidden";
    out << help(d.help_string, d.help_context) << "\n";
    for (const MemberDesc& m : d.members) {
        out << "  " << m.dispid << " " << member_kind_name(m.kind) << " " << u8(m.name) << "(";
        for (std::size_t i = 0; i < m.params.size(); ++i) out << (i ? ", " : "") << param(m.params[i]);
        out << ") -> " << vartype_name(m.result_vt);
        if (m.hidden) out << " hidden";
        if (m.restricted) out << " restricted";
        out << help(m.help_string, m.help_context) << "\n";
    }
}

void dump_enum(std::ostringstream& out, const EnumDesc& e) {
    out << "enum " << u8(e.name);
    if (!e.guid.is_null()) out << " " << e.guid.to_string();
    if (e.hidden) out << " hidden";
    out << help(e.help_string, e.help_context) << "\n";
    // Enum members pass context 0, so only their help string can appear.
    for (const EnumMember& m : e.members) out << "  " << u8(m.name) << " = " << m.value << help(m.help_string, 0) << "\n";
}

void dump_class(std::ostringstream& out, const ClassDesc& c) {
    out << "class " << u8(c.name) << " " << c.clsid.to_string();
    if (c.creatable) out << " creatable";
    if (c.hidden) out << " hidden";
    if (c.aggregatable) out << " aggregatable";
    if (c.control) out << " control";
    out << help(c.help_string, c.help_context) << "\n";
    for (const ClassInterface& i : c.interfaces) {
        out << "  implements " << u8(i.name) << " " << i.iid.to_string();
        if (i.is_default) out << " default";
        if (i.is_source) out << " source";
        if (i.restricted) out << " restricted";
        out << "\n";
    }
}

std::string golden_path(const std::string& name) { return std::string(ZETA_GOLDEN_DIR) + "/" + name + ".typelib.txt"; }

}  // namespace

std::string dump_type_library(const LibraryDesc& lib) {
    std::ostringstream out;
    out << "library " << u8(lib.name) << " " << lib.guid.to_string() << " version " << lib.major << "." << lib.minor
        << " lcid " << lib.lcid << help(lib.help_string, lib.help_context);
    if (!lib.help_file.empty()) out << " file " << quote_text(lib.help_file);
    out << "\n";
    for (const LibraryRef& r : lib.imports)
        out << "imports " << u8(r.name) << " " << r.guid.to_string() << " version " << r.major << "." << r.minor
            << "\n";
    // The blank line goes before each type, so the text ends right after the last type's lines.
    for (const TypeDesc& t : lib.types) {
        out << "\n";
        if (const InterfaceDesc* d = t.as_interface())
            dump_interface(out, *d);
        else if (const EnumDesc* e = t.as_enum())
            dump_enum(out, *e);
        else if (const ClassDesc* c = t.as_class())
            dump_class(out, *c);
        else
            out << "empty type\n";
    }
    return out.str();
}

void expect_golden_type_library(const std::string& name, const std::string& text) {
    const std::string path = golden_path(name);
    const char* update = std::getenv("ZETA_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the golden file, and the comparison is then skipped; "0"
    // or "yes" still compares.
    if (update && std::string_view(update) == "1") {
        std::ofstream(path, std::ios::binary) << text;
        std::cout << "wrote " << path << "\n";
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT returns from this function only; the calling test carries on after it.
    ASSERT_TRUE(in) << "no golden file " << path << " (ZETA_UPDATE_GOLDEN=1 writes it)";
    std::stringstream golden;
    golden << in.rdbuf();
    if (golden.str() == text) return;

    const char* build = std::getenv("ZETA_BUILD_DIR");
    // An empty ZETA_BUILD_DIR is treated like an unset one, so the path never starts at the root
    // directory by accident.
    const std::string actual =
        (build && *build ? std::string(build) : std::filesystem::temp_directory_path().string()) + "/" + name +
        ".typelib.txt.actual";
    std::ofstream(actual, std::ios::binary) << text;
    std::istringstream want(golden.str()), got(text);
    std::string w, g;
    int line = 0;
    while (true) {
        ++line;
        // Both texts advance one line per round before anything is compared, which keeps them in
        // step. If one ends first, its side is reported as "(end)".
        const bool more_w = static_cast<bool>(std::getline(want, w));
        const bool more_g = static_cast<bool>(std::getline(got, g));
        if (!more_w && !more_g) break;
        if (!more_w || !more_g || w != g) {
            ADD_FAILURE() << path << " line " << line << " differs:\n  golden: " << (more_w ? w : "(end)")
                          << "\n  built:  " << (more_g ? g : "(end)") << "\nthe whole text is in " << actual
                          << "; after a deliberate change: ZETA_UPDATE_GOLDEN=1, then review the diff";
            return;
        }
    }
    // Reached when the texts differ but all their lines match, as when only one has a final line
    // feed: getline reads "a" and "a\n" alike.
    ADD_FAILURE() << path << " differs from the built library (line ends?); the text is in " << actual;
}

}  // namespace zeta::testing
