/*
 * Carries out the registry tool's commands: registering or unregistering a module, printing a key
 * as a tree, creating an object to show what it answers, and a demo that chains these steps.
 * ModuleFile loads a module for its registration entry points, while objects are created through
 * the registry entries that those entry points write. Failure details travel in the thread's error
 * information, so helpers clear it before a call they may report on and after probes whose
 * failures are expected. Object pointers live in inner scopes that close before unused modules are
 * freed. Commands return an exit status and send the errors that end them to stderr.
 */
#include "apps/zeta-reg/commands.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/automation/class_factory.h"
#include "platform/automation/connection_point.h"
#include "platform/automation/convert.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/idispatch.h"
#include "platform/automation/module.h"
#include "platform/automation/property_bag.h"
#include "platform/automation/type_info.h"
#include "platform/automation/variant.h"
#include "platform/registry/registry.h"

namespace zeta::reg {
namespace {

using namespace automation;
using registry::Hive;
using registry::Registry;
namespace fs = std::filesystem;

// ---- reporting ----------------------------------------------------------------------

// "0x80040154 REGDB_E_CLASSNOTREG: Class {...} is not registered", the description
// taken from the thread error information when there is one.
std::string failure_text(HRESULT hr) {
    std::string text = hresult_hex(hr);
    // A code without a known name prints as hex and description only.
    if (const std::string_view name = hresult_name(hr); !name.empty()) text += fmt::format(" {}", name);
    std::string description;
    // The object's own description says more than the generic text for the code, so it is tried
    // first. It has to be read before another call on this thread replaces it.
    if (ComPtr<IErrorInfo> info = take_error_info()) description = read_error_fields(info.get()).description.utf8();
    if (description.empty()) description = hresult_message(hr);
    return text + ": " + description;
}

// Both overloads return kExitFailure, so a command can print and leave with one "return
// fail(...)". This one also uses up the thread's error information, so call it straight after the
// failing call.
int fail(std::string_view what, HRESULT hr) {
    std::cerr << "zeta-reg: " << what << ": " << failure_text(hr) << "\n";
    return kExitFailure;
}

int fail(std::string_view what) {
    std::cerr << "zeta-reg: " << what << "\n";
    return kExitFailure;
}

// A null result has already been reported on stderr, so callers just return a failure status. The
// library's detailed text is preferred, with the generic message for the error code as fallback.
std::unique_ptr<Registry> open_registry() {
    registry::Error err = registry::Error::Ok;
    std::string detail;
    auto reg = Registry::open_default(&err, &detail);
    if (!reg)
        std::cerr << "zeta-reg: cannot open the registry " << Registry::default_path() << ": "
                  << (detail.empty() ? std::string(registry::error_message(err)) : detail) << "\n";
    return reg;
}

// ---- registry printing ----------------------------------------------------------------

std::string format_registry_value(const registry::Value& v) {
    // A value holds either a string or a 32-bit number; std::get would throw for a further
    // alternative, so a new value type needs a branch here. The number 255 prints as: dword
    // 0x000000ff (255).
    if (const auto* s = std::get_if<std::string>(&v)) return fmt::format("\"{}\"", *s);
    const std::uint32_t d = std::get<std::uint32_t>(v);
    return fmt::format("dword 0x{:08x} ({})", d, d);
}

// Prints a key's values first and then recurses into its subkeys, four columns deeper each time.
// The label is the full name for the top key and the last path component below it. A listing that
// fails is skipped without a message, so the tree can show a bare label.
void print_tree(Registry& reg, Hive hive, const std::string& path, const std::string& label, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    std::cout << pad << label << "\n";
    std::vector<registry::ValueEntry> values;
    if (reg.enum_values(hive, path, &values) == registry::Error::Ok) {
        for (const auto& v : values)
            std::cout << pad << "    " << (v.name.empty() ? "(default)" : v.name) << " = "
                      << format_registry_value(v.value) << "\n";
    }
    std::vector<std::string> subkeys;
    if (reg.enum_subkeys(hive, path, &subkeys) == registry::Error::Ok) {
        // At the root of a hive the path is empty, and joining with a backslash there would give
        // the child a path with a leading separator.
        for (const auto& sub : subkeys)
            print_tree(reg, hive, path.empty() ? sub : path + "\\" + sub, sub, indent + 4);
    }
}

std::string full_name(Hive hive, const std::string& path) {
    std::string name(registry::hive_name(hive));
    if (!path.empty()) name += "\\" + path;
    return name;
}

// ---- modules ----------------------------------------------------------------------------

struct RegisteredClass {
    std::string clsid;
    std::string progid;
    std::string version_independent_progid;
    // Empty when the class records no ThreadingModel; print_class_line shows that as Single.
    std::string threading;
    // The type library's identifier as text, which is also the name of its key under TypeLib.
    std::string typelib;
};

// An empty name means the key's default value. The status of the read is ignored and the result
// starts out empty, so callers cannot tell a missing value from an empty one and treat both as
// "not given".
std::string read_string(Registry& reg, const std::string& path, std::string_view name = "") {
    std::string value;
    reg.get_string(Hive::ClassesRoot, path, name, &value);
    return value;
}

// The classes whose InprocServer32 names the module, in the order of their class keys.
std::vector<RegisteredClass> classes_of_module(Registry& reg, const std::string& module_path) {
    std::vector<RegisteredClass> found;
    std::vector<std::string> clsids;
    // With no readable CLSID key the list is empty, the same result as for a module that has no
    // classes.
    if (reg.enum_subkeys(Hive::ClassesRoot, "CLSID", &clsids) != registry::Error::Ok) return found;
    for (const std::string& clsid : clsids) {
        const std::string key = "CLSID\\" + clsid;
        // The match is an exact string comparison, so the caller must pass the path just as
        // registration recorded it. That is why commands pass ModuleFile::path(), which has
        // symbolic links resolved, and not the text the user typed.
        if (read_string(reg, key + "\\InprocServer32") != module_path) continue;
        // The initializers fill RegisteredClass by position, so their order must follow the order
        // of its fields.
        found.push_back({clsid, read_string(reg, key + "\\ProgID"), read_string(reg, key + "\\VersionIndependentProgID"),
                         read_string(reg, key + "\\InprocServer32", "ThreadingModel"),
                         read_string(reg, key + "\\TypeLib")});
    }
    return found;
}

// Opens a module just for one of its registration entry points.
class ModuleFile {
public:
    ModuleFile() = default;
    // The object owns its library handle; a copy would close the same handle twice.
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;
    ~ModuleFile() {
        if (handle_) dlclose(handle_);
    }

    /// Prints why and returns false when the file cannot be loaded.
    bool open(const std::string& path) {
        std::error_code ec;
        // Resolves symbolic links and needs the file to exist. The result is absolute, so dlopen
        // loads exactly this file and does not search the library path. The error_code overload
        // reports failure without throwing.
        const fs::path real = fs::canonical(path, ec);
        if (ec) {
            fail(fmt::format("cannot find the module {}: {}", path, ec.message()));
            return false;
        }
        path_ = real.string();
        // Discards an older pending message, so that the text read after a failed dlopen belongs
        // to that call.
        dlerror();
        // RTLD_NOW makes unresolved symbols fail here, with a message, and not later inside an
        // entry point. RTLD_LOCAL keeps the module's symbols from satisfying references in
        // libraries loaded afterwards.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            fail(fmt::format("cannot load the module {}: {}", path_, why ? why : "unknown error"));
            return false;
        }
        return true;
    }

    /// Calls an entry point without arguments; prints why and returns false on failure.
    bool call(const char* entry) {
        // Call this only after open() succeeded, since the lookup needs the loaded handle.
        // Registration and unregistration go through the same function type: no arguments, an
        // HRESULT back.
        auto fn = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle_, entry));
        if (!fn) {
            fail(fmt::format("the module {} does not export {}", path_, entry));
            return false;
        }
        // The entry point may fail without setting error information; an older description would
        // then be printed as its reason.
        clear_error_info();
        if (const HRESULT hr = fn(); failed(hr)) {
            fail(fmt::format("{} of {} failed", entry, path_), hr);
            return false;
        }
        return true;
    }

    // Empty until open() has resolved the file; from then on the canonical path, also used as the
    // key for finding the module's classes.
    const std::string& path() const { return path_; }

private:
    // Null until dlopen succeeds, which the destructor tests before closing.
    void* handle_ = nullptr;
    std::string path_;
};

// A dash keeps the column filled when an identifier is missing. A class without a threading model
// counts as Single, the COM default.
void print_class_line(const RegisteredClass& c) {
    std::cout << "    " << c.clsid << "  " << (c.progid.empty() ? "-" : c.progid) << "  "
              << (c.version_independent_progid.empty() ? "-" : c.version_independent_progid) << "  "
              << (c.threading.empty() ? "Single" : c.threading) << "\n";
}

// ---- interfaces ---------------------------------------------------------------------------

struct KnownInterface {
    std::string name;
    Guid iid;
};

// These are tried on every object, whatever its class registers. An interface found neither here,
// nor in the type library, nor through IDispatch is not listed even if the object supports it.
std::vector<KnownInterface> builtin_interfaces() {
    return {
        {"IUnknown", IUnknown::iid},
        {"IDispatch", IDispatch::iid},
        {"ISupportErrorInfo", ISupportErrorInfo::iid},
        {"IConnectionPointContainer", IConnectionPointContainer::iid},
        {"IPersist", IPersist::iid},
        {"IPersistPropertyBag", IPersistPropertyBag::iid},
        {"IClassFactory", IClassFactory::iid},
        {"IErrorInfo", IErrorInfo::iid},
        {"ITypeInfo", ITypeInfo::iid},
        {"ITypeLib", ITypeLib::iid},
    };
}

// The interfaces worth asking an object for: ours, those of the class's type library,
// and the one its IDispatch describes.
std::vector<KnownInterface> known_interfaces(IUnknown* object, const CLSID& clsid) {
    std::vector<KnownInterface> known = builtin_interfaces();
    // Duplicates are judged by identifier, not by name, so the first name recorded for an
    // interface stays. An IDispatch described again by a type library is therefore listed once.
    auto add = [&](std::string name, const Guid& iid) {
        if (std::none_of(known.begin(), known.end(), [&](const KnownInterface& k) { return k.iid == iid; }))
            known.push_back({std::move(name), iid});
    };
    // Every step of this lookup may fail without harm: no registry, no valid library identifier or
    // no loadable library just leaves out the names it would have added.
    if (auto reg = Registry::open_default()) {
        if (auto libid = Guid::try_parse(read_string(*reg, "CLSID\\" + clsid.to_string() + "\\TypeLib"))) {
            ComPtr<ITypeLib> lib;
            if (succeeded(find_type_lib(*libid, lib.put()))) {
                std::shared_ptr<const LibraryDesc> desc;
                if (succeeded(lib->GetLibraryDesc(&desc)) && desc) {
                    for (const TypeDesc& t : desc->types) {
                        // A library also describes types that are not interfaces; as_interface
                        // gives null for those and they are passed over.
                        if (const InterfaceDesc* i = t.as_interface()) add(utf16_to_utf8(i->name), i->iid);
                    }
                }
            }
        }
    }
    // This second source works from the live object, so its main interface is found even when the
    // class has no registered type library.
    ComPtr<IDispatch> disp;
    if (succeeded(object->QueryInterface(IDispatch::iid, disp.put_void())) && disp) {
        ComPtr<ITypeInfo> info;
        TypeAttr attr;
        Bstr name;
        if (succeeded(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put())) && info &&
            succeeded(info->GetTypeAttr(&attr)) &&
            succeeded(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr)))
            add(name.utf8(), attr.guid);
    }
    // The probes above are allowed to fail, and what they left behind must not turn up as the
    // description of a later, unrelated failure.
    clear_error_info();
    return known;
}

// Narrows the candidates to those the object really supports, by asking for each one. A success
// code with a null pointer does not count.
std::vector<KnownInterface> answered_interfaces(IUnknown* object, const CLSID& clsid) {
    std::vector<KnownInterface> answered;
    for (const KnownInterface& k : known_interfaces(object, clsid)) {
        // Holding any interface as IUnknown works because every COM interface begins with the
        // IUnknown methods. The reference is released at the end of each pass.
        ComPtr<IUnknown> p;
        if (succeeded(object->QueryInterface(k.iid, p.put_void())) && p) answered.push_back(k);
    }
    clear_error_info();
    return answered;
}

void print_interfaces(IUnknown* object, const CLSID& clsid) {
    std::cout << "  answers:\n";
    for (const KnownInterface& k : answered_interfaces(object, clsid))
        std::cout << fmt::format("    {:<28} {}\n", k.name, k.iid.to_string());
}

// Each fact is looked up on its own and its line is left out when the lookup fails, so a partly
// registered class still prints its CLSID and whatever else is there.
void print_class_facts(const CLSID& clsid) {
    std::string progid, server;
    ThreadingModel model = ThreadingModel::Single;
    std::cout << "  CLSID      " << clsid.to_string() << "\n";
    if (succeeded(progid_from_clsid(clsid, &progid))) std::cout << "  ProgID     " << progid << "\n";
    if (succeeded(inproc_server_of(clsid, &server))) std::cout << "  server     " << server << "\n";
    if (succeeded(threading_model_of(clsid, &model))) {
        const std::string_view name = threading_model_name(model);
        std::cout << "  threading  " << (name.empty() ? "Single" : name) << "\n";
    }
    clear_error_info();
}

// ---- dispatch ------------------------------------------------------------------------------

std::string format_value(const Variant& v) {
    // The order matters. An empty result gets a wording of its own, and strings are quoted so that
    // the text "5" differs from the number 5. Other types go through the conversion to a string,
    // and debug_string covers those it refuses.
    if (v.vt() == VT_EMPTY) return "(nothing)";
    if (v.vt() == VT_BSTR) return fmt::format("\"{}\"", v.as_bstr().utf8());
    Bstr text;
    if (succeeded(to_bstr(v, &text))) return text.utf8();
    return debug_string(v);
}

struct Call {
    std::u16string member;
    // Holds exactly one DISPATCH_ value. describe_call and invoke_by_name compare with ==, so a
    // combination of flags would be treated as a method call.
    std::uint16_t flags;
    std::vector<Variant> args;  // in the member's order
};

// Writes the call in the form its kind suggests: a put of -1 to Count gives "Count = -1", a get
// gives just the name, and Increment with 5 gives "Increment(5)". A put needs one argument, as
// at(0) throws without it.
std::string describe_call(const Call& c) {
    std::string text = utf16_to_utf8(c.member);
    if (c.flags == DISPATCH_PROPERTYPUT) return text + " = " + format_value(c.args.at(0));
    if (c.flags == DISPATCH_PROPERTYGET) return text;
    text += "(";
    for (std::size_t i = 0; i < c.args.size(); ++i) text += (i ? ", " : "") + format_value(c.args[i]);
    return text + ")";
}

// Calls the member by name; the result text, or the failure with the exception
// information of the call.
std::string invoke_by_name(IDispatch* disp, const Call& call) {
    Variant result;
    ExcepInfo excep;
    clear_error_info();
    const HRESULT hr = dispatch_call(disp, call.member, call.flags, std::span<const Variant>(call.args), &result,
                                     &excep);
    // For this code the details are in the ExcepInfo filled by the call, not in the thread's error
    // information, so failure_text would miss them. The inner scode tells the object's own reason.
    if (hr == DISP_E_EXCEPTION) {
        clear_error_info();
        return fmt::format("failed: {} DISP_E_EXCEPTION from {}: {} ({})", hresult_hex(hr), excep.bstrSource.utf8(),
                           excep.bstrDescription.utf8(), hresult_hex(excep.scode));
    }
    if (failed(hr)) return "failed: " + failure_text(hr);
    // A property put has no result value to show, so success is reported as a word.
    return call.flags == DISPATCH_PROPERTYPUT ? "done" : format_value(result);
}

// Lists the members of the interface an object's IDispatch describes.
bool print_members(IDispatch* disp) {
    // False tells demo to skip its calls by name. The conditions run from left to right and stop
    // at the first failure, so info is tested for null before it is used and desc is filled before
    // as_interface looks at it.
    std::uint32_t count = 0;
    ComPtr<ITypeInfo> info;
    TypeDesc desc;
    if (failed(disp->GetTypeInfoCount(&count)) || count == 0 ||
        failed(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put())) || !info || failed(info->GetTypeDesc(&desc)) ||
        !desc.as_interface()) {
        clear_error_info();
        std::cout << "  (the object offers no type information)\n";
        return false;
    }
    // The reference points into desc, so desc must outlive the loop below.
    const InterfaceDesc& i = *desc.as_interface();
    std::cout << "  " << utf16_to_utf8(i.name) << " " << i.iid.to_string() << ":\n";
    for (const MemberDesc* m : all_members(i)) std::cout << "    " << format_member(*m) << "\n";
    return true;
}

// Parses "HKCR\\CLSID\\{...}" into hive and path.
bool parse_key(const std::string& text, Hive* hive, std::string* path) {
    // Without a backslash cut is npos, and substr then takes the whole text as the hive: "HKCR"
    // gives an empty path, meaning the root. Trailing backslashes are dropped, so "HKCR\CLSID\"
    // gives the path "CLSID". On false the outputs are untouched.
    const std::size_t cut = text.find('\\');
    const auto h = registry::parse_hive(std::string_view(text).substr(0, cut));
    if (!h) return false;
    *hive = *h;
    *path = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    while (!path->empty() && path->back() == '\\') path->pop_back();
    return true;
}

}  // namespace

// Serves both directions. The module's own entry point does the registry work; this function reads
// the registry around it to report which classes were affected.
int register_module(const std::string& module, bool unregister) {
    ModuleFile file;
    if (!file.open(module)) return kExitFailure;
    std::vector<RegisteredClass> before;
    if (unregister) {
        // The class list has to be read before the call, because unregistering removes the entries
        // it is built from. A registry that cannot be opened here leaves the list empty and does
        // not stop the attempt.
        if (auto reg = open_registry()) before = classes_of_module(*reg, file.path());
    }
    if (!file.call(unregister ? "DllUnregisterServer" : "DllRegisterServer")) return kExitFailure;
    auto reg = open_registry();
    if (!reg) return kExitFailure;
    if (unregister) {
        std::cout << "Unregistered " << file.path() << " (" << before.size() << " classes)\n";
        for (const RegisteredClass& c : before) print_class_line(c);
        return kExitOk;
    }
    // Read after the call, so the list shows what the registry now holds for this file and not
    // what the module claims.
    const auto classes = classes_of_module(*reg, file.path());
    std::cout << "Registered " << file.path() << " in " << reg->path() << " (" << classes.size() << " classes)\n";
    for (const RegisteredClass& c : classes) print_class_line(c);
    return kExitOk;
}

int print_key(const std::string& key) {
    Hive hive;
    std::string path;
    // Text without a known hive is a mistake in the arguments and returns kExitUsage; a
    // well-formed key that is absent returns kExitFailure.
    if (!parse_key(key, &hive, &path)) {
        std::cerr << "zeta-reg: \"" << key << "\" does not begin with a hive (HKCR, HKLM, HKCU)\n";
        return kExitUsage;
    }
    auto reg = open_registry();
    if (!reg) return kExitFailure;
    // An empty path names the hive itself, which is printed without an existence check.
    if (!path.empty() && !reg->key_exists(hive, path)) {
        // A non-empty text here means that the lookup itself had trouble, so it is added to tell
        // that case from a key that is simply absent.
        const std::string why = reg->last_error();
        return fail(fmt::format("no key {}{}", full_name(hive, path), why.empty() ? "" : " (" + why + ")"));
    }
    print_tree(*reg, hive, path, full_name(hive, path), 0);
    return kExitOk;
}

int create_object(const std::string& progid) {
    CLSID clsid;
    if (const HRESULT hr = clsid_from_progid(progid, &clsid); failed(hr)) return fail("cannot resolve " + progid, hr);
    int status = kExitOk;
    {
        // The inner scope releases every pointer to the object before free_unused_modules runs; a
        // module with a live object is still in use.
        ComPtr<IUnknown> object;
        if (const HRESULT hr = co_create_instance(clsid, nullptr, IUnknown::iid, object.put_void()); failed(hr))
            return fail("cannot create " + progid, hr);
        std::cout << "Created " << progid << "\n";
        print_class_facts(clsid);
        print_interfaces(object.get(), clsid);
        // An object without IDispatch is no failure; the member list is just left out.
        if (ComPtr<IDispatch> disp = ComPtr<IUnknown>(object).try_query<IDispatch>()) {
            std::cout << "  members:\n";
            print_members(disp.get());
        }
    }
    free_unused_modules();
    return status;
}

// Walks through a module's whole life, from registration through creation and calls by name to a
// check that its keys are gone. A module that registers no class stops it early, as the later
// steps would have nothing to show.
int demo(const std::string& module, const std::string& progid_option) {
    std::cout << "Registry: " << Registry::default_path() << "\n\n";

    std::cout << "1. Register the module (DllRegisterServer)\n";
    ModuleFile file;
    // The file object stays open until demo returns, because step 6 calls a second entry point of
    // the same loaded module.
    if (!file.open(module) || !file.call("DllRegisterServer")) return kExitFailure;
    auto reg = open_registry();
    if (!reg) return kExitFailure;
    const auto classes = classes_of_module(*reg, file.path());
    std::cout << "  " << file.path() << ": " << classes.size() << " classes\n\n";
    if (classes.empty()) return fail("the module registered no class");

    std::cout << "2. Keys written under HKEY_CLASSES_ROOT\n";
    // Classes of one module often share a type library; the set makes each one print once, in
    // sorted order.
    std::set<std::string> libs;
    for (const RegisteredClass& c : classes) {
        for (const std::string& key : {"CLSID\\" + c.clsid, c.progid, c.version_independent_progid}) {
            if (!key.empty() && reg->key_exists(Hive::ClassesRoot, key))
                print_tree(*reg, Hive::ClassesRoot, key, full_name(Hive::ClassesRoot, key), 2);
        }
        if (!c.typelib.empty()) libs.insert(c.typelib);
    }
    for (const std::string& lib : libs) {
        const std::string key = "TypeLib\\" + lib;
        if (reg->key_exists(Hive::ClassesRoot, key))
            print_tree(*reg, Hive::ClassesRoot, key, full_name(Hive::ClassesRoot, key), 2);
    }
    std::cout << "\n";

    // The class to drive: the one asked for, else the first by program identifier.
    std::string progid = progid_option;
    if (progid.empty()) {
        std::vector<std::string> names;
        // The version-independent identifier is preferred for each class, with the versioned one
        // as fallback. Classes with neither give empty strings, which are erased, since an empty
        // string would sort first and win. The smallest name is taken: of "Demo.B" and "Demo.A" it
        // is "Demo.A", whatever order the registry lists them in.
        for (const RegisteredClass& c : classes)
            names.push_back(!c.version_independent_progid.empty() ? c.version_independent_progid : c.progid);
        names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
        if (names.empty()) return fail("the module registered no program identifier");
        progid = *std::min_element(names.begin(), names.end());
    }

    int status = kExitOk;
    {
        // Everything that holds the object lives in this scope, so it is released before the
        // module is unregistered and unused modules are freed.
        std::cout << "3. Create \"" << progid << "\" by its program identifier\n";
        CLSID clsid;
        if (const HRESULT hr = clsid_from_progid(progid, &clsid); failed(hr)) return fail("cannot resolve " + progid, hr);
        ComPtr<IUnknown> object;
        if (const HRESULT hr = co_create_instance(clsid, nullptr, IUnknown::iid, object.put_void()); failed(hr))
            return fail("cannot create " + progid, hr);
        print_class_facts(clsid);
        print_interfaces(object.get(), clsid);
        std::cout << "\n";

        ComPtr<IDispatch> disp = object.try_query<IDispatch>();
        std::cout << "4. Members from the type information\n";
        if (!disp) {
            std::cout << "  (the object has no IDispatch; nothing to call by name)\n\n";
        } else if (print_members(disp.get())) {
            std::cout << "\n5. Calls by name through IDispatch\n";
            // The last two show failures: a refused value with its exception
            // information, and a name the object does not know.
            const Call calls[] = {
                {u"Name", DISPATCH_PROPERTYPUT, {Variant(u"zeta demo")}},
                {u"Name", DISPATCH_PROPERTYGET, {}},
                {u"Increment", DISPATCH_METHOD, {Variant(std::int32_t{5})}},
                {u"Increment", DISPATCH_METHOD, {Variant(std::int32_t{37})}},
                {u"count", DISPATCH_PROPERTYGET, {}},
                {u"Count", DISPATCH_PROPERTYPUT, {Variant(std::int32_t{-1})}},
                {u"Explode", DISPATCH_METHOD, {}},
            };
            // Outcomes are only printed and leave the exit status alone, since some of these calls
            // are meant to fail.
            for (const Call& call : calls) {
                const std::string outcome = invoke_by_name(disp.get(), call);
                std::cout << fmt::format("  {:<28} -> {}\n", describe_call(call), outcome);
            }
            std::cout << "\n";
        }
    }

    std::cout << "6. Unregister the module (DllUnregisterServer)\n";
    if (!file.call("DllUnregisterServer")) return kExitFailure;
    // The list from step 1 is used again, because the registry can no longer say which classes the
    // module had.
    for (const RegisteredClass& c : classes) {
        for (const std::string& key : {"CLSID\\" + c.clsid, c.progid, c.version_independent_progid}) {
            if (key.empty()) continue;
            const bool left = reg->key_exists(Hive::ClassesRoot, key);
            std::cout << "  " << full_name(Hive::ClassesRoot, key) << (left ? ": still there" : ": removed") << "\n";
            // One remaining key makes the whole run fail, but the loop goes on so that every
            // leftover is reported.
            if (left) status = kExitFailure;
        }
    }
    // The count is for information and does not affect the status. The file object still holds its
    // own dlopen reference, so the library itself stays mapped until demo returns.
    const std::size_t unloaded = free_unused_modules();
    std::cout << "  modules unloaded: " << unloaded << "\n";
    return status;
}

}  // namespace zeta::reg
