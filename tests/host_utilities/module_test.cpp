// The module hostutil as clients meet it: loaded with dlopen and registered into a
// scratch registry by its own DllRegisterServer (the entries compared with one
// golden listing), "hostutil.VCUtilities" created through the registry and called by
// name through IDispatch, the type library HOSTUTILLib handed out by DllGetTypeLib
// (compared with one golden listing of its types, members, dispatch identifiers and
// help strings), and unregistration. ZETA_UPDATE_GOLDEN=1 rewrites the listings.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_utilities/interfaces.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/module.h"
#include "platform/automation/type_info.h"
#include "platform/registry/registry.h"
#include "tests/storage/storage_test_support.h"

namespace zeta::hostutil {
namespace {

using namespace automation;
using registry::Hive;
using registry::Registry;
namespace fs = std::filesystem;

std::string u8(std::u16string_view s) { return utf16_to_utf8(s); }

// The listing against its golden file (or the golden file rewritten).
void expect_golden(const std::string& listing, const std::string& name) {
    const std::string path = std::string(ZETA_HOSTUTIL_TEST_DIR) + "/" + name;
    // Only the presence of the variable counts, whatever its value; the test then passes without
    // comparing anything.
    if (getenv("ZETA_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << listing;
        return;
    }
    // A golden file that cannot be opened reads as an empty string, so any listing with text in it
    // fails the comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(listing, golden.str()) << "differs from " << path << " (ZETA_UPDATE_GOLDEN=1 rewrites it)";
}

// Gives each test a scratch registry and a loaded module. The tests reach the module through its
// exported entry points and read the registry it wrote through reg_.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // Copied into a string because the setenv below may invalidate the pointer getenv
        // returned.
        saved_ = getenv("ZETA_REGISTRY") ? getenv("ZETA_REGISTRY") : "";
        // Set before the registry is opened and the module loaded, so that registration goes to
        // the scratch file and not to the user's registry.
        setenv("ZETA_REGISTRY", dir_.file("registry.db").c_str(), 1);
        reg_ = Registry::open_default();
        ASSERT_NE(reg_, nullptr);
        // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
        // instead of a later call; RTLD_LOCAL keeps its symbols from satisfying libraries loaded
        // afterwards.
        handle_ = dlopen(ZETA_HOSTUTIL_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        clear_error_info();
    }
    void TearDown() override {
        free_unused_modules();
        // TearDown also runs after a failed ASSERT in SetUp, when the handle may still be null.
        if (handle_) dlclose(handle_);
        reg_.reset();
        setenv("ZETA_REGISTRY", saved_.c_str(), 1);
    }
    // Calls an exported function that takes no arguments. A name the module does not export yields
    // E_NOTIMPL, so the caller's S_OK check fails instead of a null pointer being called.
    HRESULT call(const char* entry) {
        auto fn = reinterpret_cast<HRESULT (*)()>(dlsym(handle_, entry));
        return fn ? fn() : E_NOTIMPL;
    }

    // Every key under path with its values, one line each, the module's path
    // written as <module>.
    void list_tree(const std::string& path, std::ostringstream& out) {
        // The canonical path has symbolic links resolved. Only a string value equal to the whole
        // path is replaced, which keeps the golden listing independent of the build directory.
        const std::string module = fs::canonical(ZETA_HOSTUTIL_MODULE).string();
        std::vector<registry::ValueEntry> values;
        // Any failure to read the values is listed as absent, and the subkeys are then not
        // visited.
        if (reg_->enum_values(Hive::ClassesRoot, path, &values) != registry::Error::Ok) {
            out << path << " <absent>\n";
            return;
        }
        out << path << "\n";
        // Values and subkeys are sorted so that the listing does not depend on the order in which
        // the registry enumerates them.
        std::sort(values.begin(), values.end(), [](auto& a, auto& b) { return a.name < b.name; });
        for (const auto& v : values) {
            out << "  " << (v.name.empty() ? "(default)" : v.name) << " = ";
            if (auto* s = std::get_if<std::string>(&v.value))
                out << (*s == module ? "<module>" : *s) << "\n";
            else
                out << std::get<std::uint32_t>(v.value) << "\n";
        }
        std::vector<std::string> subkeys;
        reg_->enum_subkeys(Hive::ClassesRoot, path, &subkeys);
        std::sort(subkeys.begin(), subkeys.end());
        // Depth first: a key's own values come before its subkeys, each listed under its full
        // path. A key without subkeys ends the recursion.
        for (const auto& k : subkeys) list_tree(path + "\\" + k, out);
    }
    std::string registration_listing() {
        std::ostringstream out;
        for (const char* key : {"hostutil.VCUtilities", "hostutil.VCUtilities.1",
                                "CLSID\\{E33126A7-48F1-11D3-B90D-0060B0C3347F}",
                                "TypeLib\\{99B89641-48E8-11D3-B90D-0060B0C3347F}"})
            list_tree(key, out);
        return out.str();
    }

    // Declared first and so destroyed last, after TearDown has closed the registry whose file lies
    // in it.
    storage_test::TempDir dir_;
    std::string saved_;
    std::unique_ptr<Registry> reg_;
    void* handle_ = nullptr;
};

TEST_F(ModuleTest, RegistersAsListedAndIsCreatedByProgramIdentifier) {
    ASSERT_EQ(call("DllRegisterServer"), S_OK) << read_error_fields(take_error_info().get()).description.utf8();
    expect_golden(registration_listing(), "registration.golden");

    HRESULT hr = S_OK;
    // Works only after DllRegisterServer, since the program identifier is looked up in the scratch
    // registry just filled.
    ComPtr<IDispatch> util = create<IDispatch>("hostutil.VCUtilities", &hr);
    ASSERT_TRUE(util) << hresult_hex(hr);
    Variant suffix;
    // Called by name with the arguments packed as variants, as a script client would; the suffix
    // comes back with its dot.
    ASSERT_EQ(dispatch_call(util.get(), u"FileSuffix", DISPATCH_METHOD, {Variant(u"C:\\states\\state1.sta")}, &suffix),
              S_OK);
    EXPECT_EQ(suffix.as_bstr().utf8(), ".sta");
    EXPECT_TRUE(util.try_query<IVCUtilities>());
    // Released while the module is still loaded, because the object's code lives in it.
    util.reset();

    ASSERT_EQ(call("DllUnregisterServer"), S_OK);
    std::ostringstream none;
    // An absent key gives exactly one line, so the expected text is three lines in this order.
    for (const char* key : {"hostutil.VCUtilities", "hostutil.VCUtilities.1",
                            "CLSID\\{E33126A7-48F1-11D3-B90D-0060B0C3347F}"})
        list_tree(key, none);
    EXPECT_EQ(none.str(),
              "hostutil.VCUtilities <absent>\nhostutil.VCUtilities.1 <absent>\n"
              "CLSID\\{E33126A7-48F1-11D3-B90D-0060B0C3347F} <absent>\n");
}

// Formats one parameter as flags, type and name: an input string called path gives "[in] VT_BSTR
// path". The retval and optional flags bring their own leading comma and so count on in or out
// standing before them.
std::string param_text(const ParamDesc& p) {
    std::string s;
    if (p.is_in()) s += "in";
    if (p.is_out()) s += s.empty() ? "out" : ", out";
    if (p.is_retval()) s += ", retval";
    if (p.is_optional()) s += ", optional";
    s = "[" + s + "] " + vartype_name(p.vt);
    if (!p.type_name.empty()) s += " (" + u8(p.type_name) + ")";
    return s + " " + u8(p.name);
}

TEST_F(ModuleTest, TypeLibraryAsClientsSeeIt) {
    // The cast must match the exported signature exactly, as dlsym carries no type information.
    auto get_lib = reinterpret_cast<HRESULT (*)(const Guid&, ITypeLib**)>(dlsym(handle_, "DllGetTypeLib"));
    ASSERT_NE(get_lib, nullptr);
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(get_lib(LIBID_HOSTUTILLib, lib.put()), S_OK);

    std::ostringstream out;
    Bstr name, help;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    LibAttr la;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    out << "library " << name.utf8() << " " << la.guid.to_string() << " " << la.major << "." << la.minor << " lcid "
        << la.lcid << " \"" << help.utf8() << "\"\n";
    // Types, members and parameters are listed in the library's own order, unsorted, so reordering
    // them changes the golden listing.
    for (std::uint32_t i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfo(i, info.put()), S_OK);
        TypeAttr ta;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        TypeDesc td;
        ASSERT_EQ(info->GetTypeDesc(&td), S_OK);
        // The kind is written as its number, so renumbering that enumeration also shows up as a
        // difference.
        out << "type " << u8(td.name()) << " " << ta.guid.to_string() << " kind " << static_cast<int>(ta.kind)
            << (ta.dual ? " dual" : "") << (ta.hidden ? " hidden" : "") << (ta.creatable ? " creatable" : "")
            << (ta.aggregatable ? " aggregatable" : "") << " \"" << u8(td.help_string()) << "\"\n";
        // A description is asked for its class form and its interface form in turn; a null pointer
        // skips the block that does not apply.
        if (const ClassDesc* c = td.as_class()) {
            for (const ClassInterface& ci : c->interfaces)
                out << "  implements " << u8(ci.name) << (ci.is_default ? " default" : "") << "\n";
        }
        if (const InterfaceDesc* d = td.as_interface()) {
            out << "  base " << u8(d->base_name) << "\n";
            for (const MemberDesc& m : d->members) {
                out << "  " << m.dispid << " " << member_kind_name(m.kind) << " " << u8(m.name) << " \""
                    << u8(m.help_string) << "\"\n";
                for (const ParamDesc& p : m.params) out << "    " << param_text(p) << "\n";
            }
        }
    }
    // Reached only if every ASSERT above held, so a partial listing never overwrites the golden
    // file.
    expect_golden(out.str(), "type_library.golden");
}

}  // namespace
}  // namespace zeta::hostutil
