// zeta call MEMBER [ARG...] and zeta describe [INTERFACE]: the members of the
// server's interfaces by name, through dispatch and the type information.
#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/zeta/commands.h"
#include "apps/zeta/value_text.h"
#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/type_info.h"

namespace zeta::cli {

using namespace automation;

namespace {

// ---- type information ----------------------------------------------------------------

ComPtr<ITypeInfo> type_info_of(IDispatch* disp, std::string_view what) {
    ComPtr<ITypeInfo> info;
    check(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()),
          "cannot read the type information of " + std::string(what));
    return info;
}

// The description is returned by value, so callers can keep it after the type information pointer
// has been released.
TypeDesc desc_of(ITypeInfo* info) {
    TypeDesc desc;
    check(info->GetTypeDesc(&desc), "cannot read a type description");
    return desc;
}

std::string kind_name(MemberKind k) {
    switch (k) {
        case MemberKind::PropGet: return "get";
        case MemberKind::PropPut: return "put";
        case MemberKind::PropPutRef: return "putref";
        default: return "method";
    }
}

// The direction tag comes first, then [optional], the type and the name. A plain input parameter
// gets no direction tag, so an optional one reads "[optional] TYPE NAME" and an optional
// in-and-out one "[in, out] [optional] TYPE NAME".
std::string param_text(const ParamDesc& p) {
    std::string flags;
    if (p.is_out()) flags = p.is_in() ? "[in, out] " : "[out] ";
    if (p.is_optional()) flags += "[optional] ";
    // A named type, such as an enumeration, is shown by its own name, and the star for VT_BYREF
    // has to be added here because the name does not carry it. For unnamed types the full vt,
    // by-reference bit included, goes to idl_type_name.
    const std::string type =
        p.type_name.empty() ? idl_type_name(p.vt) : utf16_to_utf8(p.type_name) + (p.vt & VT_BYREF ? "*" : "");
    return flags + type + " " + utf16_to_utf8(p.name);
}

std::string signature(const MemberDesc& m) {
    std::string text = utf16_to_utf8(m.name) + "(";
    bool first = true;
    for (const ParamDesc& p : m.params) {
        // The return value is declared as a parameter too; it is left out of the list and shown
        // behind the arrow instead.
        if (p.is_retval()) continue;
        if (!first) text += ", ";
        first = false;
        text += param_text(p);
    }
    text += ")";
    if (m.result_vt != VT_VOID) {
        // This relies on the type information: whenever result_vt is not VT_VOID, params must be
        // non-empty and end with the retval parameter, because back() is read without a check.
        const ParamDesc& r = m.params.back();
        text += " -> " + (r.type_name.empty() ? idl_type_name(m.result_vt) : utf16_to_utf8(r.type_name));
    }
    return text;
}

// Types are given by base_vt, without the by-reference part that param_text shows; the "in" and
// "out" fields carry the direction instead.
nlohmann::ordered_json member_json(const MemberDesc& m) {
    nlohmann::ordered_json params = nlohmann::ordered_json::array();
    for (const ParamDesc& p : m.params) {
        if (p.is_retval()) continue;
        params.push_back({{"name", utf16_to_utf8(p.name)},
                          {"type", p.type_name.empty() ? idl_type_name(p.base_vt()) : utf16_to_utf8(p.type_name)},
                          {"in", p.is_in()},
                          {"out", p.is_out()},
                          {"optional", p.is_optional()}});
    }
    // Starting from null keeps the "result" key present for members that return nothing, so
    // readers of the JSON can rely on it.
    nlohmann::ordered_json result = nullptr;
    if (m.result_vt != VT_VOID) result = idl_type_name(m.result_vt);
    return {{"name", utf16_to_utf8(m.name)},
            {"dispid", m.dispid},
            {"kind", kind_name(m.kind)},
            {"params", params},
            {"result", result},
            {"help", utf16_to_utf8(m.help_string)},
            {"hidden", m.hidden}};
}

// ---- describe ----------------------------------------------------------------------

struct DescribeOptions {
    std::vector<std::string> names;
    bool hidden = false;
};

// With a json array the type is appended to it as one object and nothing is printed; with null it
// is written to ctx.out() as text. The type is tried as interface, enumeration and class in turn,
// and one that is none of these produces no output. The hidden flag matters only for interface
// members.
void describe_type(Context& ctx, const TypeDesc& t, bool hidden, nlohmann::ordered_json* json) {
    const std::string name = utf16_to_utf8(t.name());
    if (const InterfaceDesc* i = t.as_interface()) {
        nlohmann::ordered_json members = nlohmann::ordered_json::array();
        if (!json)
            ctx.out() << "interface " << name << " " << i->iid.to_string() << "  " << utf16_to_utf8(i->help_string)
                      << "\n";
        for (const MemberDesc* m : all_members(*i)) {
            if (m->hidden && !hidden) continue;
            if (json) {
                members.push_back(member_json(*m));
                continue;
            }
            // The cast makes negative identifiers print as their 32-bit pattern: 1 becomes 0x0001
            // and -4 becomes 0xFFFFFFFC, since four digits is only the minimum width. Six columns
            // for the kind fit the longest names, "method" and "putref".
            ctx.out() << fmt::format("  0x{:04X}  {:<6}  {}\n", static_cast<std::uint32_t>(m->dispid),
                                     kind_name(m->kind), signature(*m));
            if (!m->help_string.empty()) ctx.out() << "                  " << utf16_to_utf8(m->help_string) << "\n";
        }
        if (json)
            json->push_back({{"name", name},
                             {"kind", "interface"},
                             {"iid", i->iid.to_string()},
                             {"help", utf16_to_utf8(i->help_string)},
                             {"members", members}});
        return;
    }
    if (const EnumDesc* e = t.as_enum()) {
        nlohmann::ordered_json members = nlohmann::ordered_json::array();
        if (!json) ctx.out() << "enum " << name << "  " << utf16_to_utf8(e->help_string) << "\n";
        for (const EnumMember& m : e->members) {
            if (json)
                members.push_back(
                    {{"name", utf16_to_utf8(m.name)}, {"value", m.value}, {"help", utf16_to_utf8(m.help_string)}});
            else
                ctx.out() << fmt::format("  {:>6}  {}\n", m.value, utf16_to_utf8(m.name));
        }
        if (json)
            json->push_back(
                {{"name", name}, {"kind", "enum"}, {"help", utf16_to_utf8(e->help_string)}, {"members", members}});
        return;
    }
    if (const ClassDesc* c = t.as_class()) {
        nlohmann::ordered_json interfaces = nlohmann::ordered_json::array();
        if (!json)
            ctx.out() << "class " << name << " " << c->clsid.to_string() << "  " << utf16_to_utf8(c->help_string)
                      << "\n";
        for (const ClassInterface& ci : c->interfaces) {
            // The source flag wins over the default flag, so a default event interface is labelled
            // "events" in the text. The JSON keeps both flags apart.
            const std::string role = ci.is_source ? "events" : ci.is_default ? "default" : "";
            if (json)
                interfaces.push_back(
                    {{"name", utf16_to_utf8(ci.name)}, {"default", ci.is_default}, {"source", ci.is_source}});
            else
                ctx.out() << "  " << utf16_to_utf8(ci.name) << (role.empty() ? "" : "  (" + role + ")") << "\n";
        }
        if (json)
            json->push_back({{"name", name},
                             {"kind", "class"},
                             {"clsid", c->clsid.to_string()},
                             {"help", utf16_to_utf8(c->help_string)},
                             {"interfaces", interfaces}});
    }
}

// Works on an unconnected server object, so no instrument is needed. All requested types are
// resolved before the first one is printed; an unknown name therefore ends the command without
// partial output.
void run_describe(Context& ctx, const DescribeOptions& o) {
    auto ez = ctx.unconnected_ez();
    ComPtr<server::IUtilities> u;
    check(ez->get_Utilities(u.put()), "cannot reach the server's utilities");
    // Serves two purposes: it is the first type described by default, and it leads to the type
    // library when names are given.
    ComPtr<ITypeInfo> ez_info = type_info_of(ez.get(), "IZetaEZ");
    std::vector<TypeDesc> types;
    if (o.names.empty()) {
        types.push_back(desc_of(ez_info.get()));
        // The temporary pointer returned by type_info_of lives until the end of this statement, so
        // the raw pointer is valid while desc_of reads through it.
        types.push_back(desc_of(type_info_of(u.get(), "IUtilities").get()));
    } else {
        ComPtr<ITypeLib> lib;
        std::uint32_t index = 0;
        check(ez_info->GetContainingTypeLib(lib.put(), &index), "cannot find the server's type library");
        for (const std::string& name : o.names) {
            ComPtr<ITypeInfo> info;
            const std::u16string wide = utf8_to_utf16(name);
            // On a failed lookup the library is walked to list the names it does have. Entries
            // whose documentation cannot be read are skipped, so one bad entry does not hide the
            // usage message.
            if (failed(lib->FindTypeInfo(wide.c_str(), info.put()))) {
                std::string known;
                for (std::uint32_t i = 0; i < lib->GetTypeInfoCount(); ++i) {
                    Bstr n;
                    if (succeeded(lib->GetDocumentation(static_cast<std::int32_t>(i), &n, nullptr, nullptr, nullptr)))
                        known += (known.empty() ? "" : ", ") + n.utf8();
                }
                // The usage error below replaces whatever the failed calls reported, so their
                // error information is dropped first.
                clear_error_info();
                throw CliError(kExitUsage, "no type '" + name + "' in the server's type library (" + known + ")");
            }
            types.push_back(desc_of(info.get()));
        }
    }
    if (ctx.options.json) {
        // The JSON output is an array even when a single type was asked for.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const TypeDesc& t : types) describe_type(ctx, t, o.hidden, &out);
        ctx.out() << out.dump(2) << "\n";
        return;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) ctx.out() << "\n";
        describe_type(ctx, types[i], o.hidden, nullptr);
    }
}

// ---- call --------------------------------------------------------------------------

struct CallOptions {
    std::string member;
    std::vector<std::string> args;
};

struct Target {
    std::string name;
    ComPtr<IDispatch> disp;
    ComPtr<ITypeInfo> info;
};

// Looks only among the member kinds given. A failed lookup is an ordinary answer here, as run_call
// probes for kinds that may not exist, so the error information is cleared and no value is
// returned.
std::optional<MemberDesc> find_member(ITypeInfo* info, const std::u16string& name, std::uint16_t kinds) {
    MemberDesc m;
    if (failed(info->FindMemberByName(name.c_str(), kinds, &m))) {
        clear_error_info();
        return std::nullopt;
    }
    return m;
}

// An enumeration parameter also takes its members' names ("Nvl_ImageFormat_GIF"),
// looked up in the library that describes the member.
bool enum_argument(ITypeInfo* info, const ParamDesc& p, const std::string& text, Variant* out) {
    // Only a parameter with a named type and a 32-bit integer base can be an enumeration; anything
    // else is turned down without touching the type library.
    if (p.type_name.empty() || p.base_vt() != VT_I4) return false;
    ComPtr<ITypeLib> lib;
    std::uint32_t index = 0;
    ComPtr<ITypeInfo> type;
    std::int32_t value = 0;
    const std::u16string wide = utf8_to_utf16(text);
    // Each step needs the pointer the previous one filled in, and && stops the chain at the first
    // failure.
    const bool found = succeeded(info->GetContainingTypeLib(lib.put(), &index)) &&
                       succeeded(lib->FindTypeInfo(p.type_name.c_str(), type.put())) &&
                       succeeded(type->FindEnumValue(wide.c_str(), &value));
    // Clears the traces of a failed step before returning; the caller reports a bad argument in
    // its own words. *out is written only on success.
    clear_error_info();
    if (found) *out = Variant::i4(value);
    return found;
}

// The name is resolved to a member first, then the call kind is chosen, the words are converted to
// the parameter types, and only then is the member invoked. Usage errors are thus raised before
// the dispatch call, although the server object, connected if asked for, already exists by then.
void run_call(Context& ctx, const CallOptions& o) {
    // Connected when an instrument is named; members such as SupportedModels need none.
    const bool connect = ctx.options.simulate || !ctx.options.address.empty();
    auto ez = connect ? ctx.ez() : ctx.unconnected_ez();
    ComPtr<server::IUtilities> u;
    check(ez->get_Utilities(u.put()), "cannot reach the server's utilities");

    std::string member = o.member;
    std::vector<Target> targets;
    std::string prefix;
    // Splits at the first dot: "IUtilities.QueryInstrumentError" gives the prefix "IUtilities" and
    // the member "QueryInstrumentError". Without a dot the prefix stays empty and both interfaces
    // are searched.
    if (const auto dot = member.find('.'); dot != std::string::npos) {
        prefix = member.substr(0, dot);
        member = member.substr(dot + 1);
    }
    const bool want_ez =
        prefix.empty() || equals_ignore_case(prefix, "IZetaEZ") || equals_ignore_case(prefix, "ZetaEZ");
    const bool want_u =
        prefix.empty() || equals_ignore_case(prefix, "IUtilities") || equals_ignore_case(prefix, "Utilities");
    if (!want_ez && !want_u) throw CliError(kExitUsage, "unknown interface '" + prefix + "' (IZetaEZ or IUtilities)");
    // The order matters: IZetaEZ goes in first, so an unprefixed name that both interfaces have
    // resolves to IZetaEZ.
    if (want_ez) targets.push_back({"IZetaEZ", ComPtr<IDispatch>(ez.get()), type_info_of(ez.get(), "IZetaEZ")});
    if (want_u) targets.push_back({"IUtilities", ComPtr<IDispatch>(u.get()), type_info_of(u.get(), "IUtilities")});

    const std::u16string wide = utf8_to_utf16(member);
    // Points into targets, so that vector must not change once the search below has set it.
    const Target* target = nullptr;
    std::optional<MemberDesc> method, get, put;
    for (const Target& t : targets) {
        // A property can have separate get and put descriptions under one name, hence three
        // lookups. All three are reassigned for each interface and the loop stops at the first
        // hit, so get and put come from the same interface.
        method = find_member(t.info.get(), wide, DISPATCH_METHOD);
        get = find_member(t.info.get(), wide, DISPATCH_PROPERTYGET);
        put = find_member(t.info.get(), wide, DISPATCH_PROPERTYPUT);
        if (method || get || put) {
            target = &t;
            break;
        }
    }
    if (!target)
        throw CliError(kExitUsage, "no member '" + o.member + "' in IZetaEZ or IUtilities (zeta describe lists them)");

    // A property is written when its put takes exactly the arguments given.
    std::uint16_t flags = DISPATCH_METHOD;
    MemberDesc desc;
    // A method takes precedence. For a property whose put takes one argument, "StartFrequency 1e8"
    // matches that count and writes, while "StartFrequency" alone gives 0 against 1 and reads. A
    // property without a getter is treated as a write whatever the count, and the count check
    // below then reports a mismatch.
    if (method) {
        desc = *method;
    } else if (put && (!get || o.args.size() == put->arg_count())) {
        desc = *put;
        flags = DISPATCH_PROPERTYPUT;
    } else {
        // get has a value here: a target was found without a method, and the branch above has
        // taken the case of a put without a get.
        desc = *get;
        flags = DISPATCH_PROPERTYGET;
    }

    // The caller's words fill the parameters that take a value in; [out]-only ones
    // get a slot of their own and are printed after the result.
    std::vector<const ParamDesc*> inputs;
    for (const ParamDesc& p : desc.params)
        if (!p.is_retval() && p.is_in()) inputs.push_back(&p);
    // With three inputs of which one is optional, two or three words are accepted and the message
    // says "2 to 3".
    std::size_t required = 0;
    for (const ParamDesc* p : inputs)
        if (!p->is_optional()) ++required;
    if (o.args.size() < required || o.args.size() > inputs.size())
        throw CliError(kExitUsage,
                       fmt::format("{} takes {} argument{}: {}", utf16_to_utf8(desc.name),
                                   required == inputs.size() ? std::to_string(required)
                                                             : fmt::format("{} to {}", required, inputs.size()),
                                   inputs.size() == 1 ? "" : "s", signature(desc)));

    // One slot for each parameter, allocated at once because args will hold pointers to the
    // elements; growing the vector later would leave them dangling. The index matches desc.params,
    // which is how the output loop finds a value again.
    std::vector<Variant> slots(desc.params.size());
    std::vector<Variant> args;
    // Counts the caller's words, not the parameters; the two drift apart at [out]-only parameters.
    // For [in] a, [out] b, [in] c, word 0 goes to parameter 0 and word 1 to parameter 2.
    std::size_t next = 0;
    for (std::size_t i = 0; i < desc.params.size(); ++i) {
        const ParamDesc& p = desc.params[i];
        if (p.is_retval()) continue;
        if (p.is_in()) {
            // Arguments are passed by position, so building the list ends at the first input
            // without a word.
            if (next >= o.args.size()) break;  // optional ones left out
            Variant value;
            // The plain conversion to the base type is tried first and the enumeration's member
            // names only when it fails, so the type library is consulted only for words that need
            // it.
            if (failed(argument_value(o.args[next], p.base_vt(), &value)) &&
                !enum_argument(target->info.get(), p, o.args[next], &value)) {
                const std::string type = p.type_name.empty() ? idl_type_name(p.base_vt()) : utf16_to_utf8(p.type_name);
                throw CliError(kExitUsage, fmt::format("argument {} of {} ('{}') is no {}", next + 1,
                                                       utf16_to_utf8(desc.name), o.args[next], type));
            }
            ++next;
            if (!p.is_out()) {
                // A pure input goes by value and needs no slot, as nothing is read back from it.
                args.push_back(std::move(value));
                continue;
            }
            // An in-and-out value is put into its slot first, so the reference passed below
            // carries it to the member and brings the changed value back.
            slots[i] = std::move(value);
        }
        // A reference to a whole variant lets the member store a value of whatever type it
        // returns.
        args.push_back(Variant::byref(VT_VARIANT, &slots[i]));
    }

    Variant result;
    std::uint32_t arg_err = 0;
    // Clears leftovers of the lookups and conversions, so that a failure reported by check is not
    // described by an older error.
    clear_error_info();
    const HRESULT hr = dispatch_call(target->disp.get(), desc.name, flags, args, &result, nullptr, &arg_err);
    check(hr, target->name + "::" + utf16_to_utf8(desc.name));

    nlohmann::ordered_json outs = nlohmann::ordered_json::object();
    std::vector<std::pair<std::string, std::string>> out_lines;
    // Walks the parameters with the same index as the argument loop, so slots[i] is what the
    // member wrote for parameter i. In-and-out parameters are reported as well.
    for (std::size_t i = 0; i < desc.params.size(); ++i) {
        const ParamDesc& p = desc.params[i];
        if (p.is_retval() || !p.is_out()) continue;
        outs[utf16_to_utf8(p.name)] = variant_json(slots[i]);
        out_lines.emplace_back(utf16_to_utf8(p.name), variant_text(slots[i], ","));
    }
    if (ctx.options.json) {
        nlohmann::ordered_json out;
        out["member"] = target->name + "::" + utf16_to_utf8(desc.name);
        // A member without a result still gets a "result" key, set to null, whereas "out" appears
        // only when there are output values.
        out["result"] = desc.result_vt == VT_VOID ? nlohmann::json(nullptr) : variant_json(result);
        if (!outs.empty()) out["out"] = outs;
        ctx.out() << out.dump(2) << "\n";
        return;
    }
    if (desc.result_vt != VT_VOID) ctx.out() << variant_text(result) << "\n";
    for (const auto& [name, value] : out_lines) ctx.out() << name << "=" << value << "\n";
}

}  // namespace

void add_call_command(CLI::App& app, Context& ctx) {
    // The options are shared with the callback because CLI11 fills them while parsing, after this
    // function has returned. ctx is captured by reference and must outlive the app.
    auto o = std::make_shared<CallOptions>();
    auto* cmd = app.add_subcommand("call", "call any member of IZetaEZ or IUtilities by name, through dispatch");
    cmd->add_option("MEMBER", o->member, "member name, optionally as IUtilities.NAME or IZetaEZ.NAME")->required();
    cmd->add_option("ARG", o->args, "arguments, converted to the parameters' types (str:TEXT keeps a text)");
    cmd->footer(
        "A property is read without arguments and written with one more (its value). [out]\n"
        "parameters are printed as NAME=VALUE after the result. Without -a or --simulate the\n"
        "server is not connected.\n"
        "Examples:\n"
        "  zeta call SupportedModels\n"
        "  zeta call GetTrace 1 true --simulate\n"
        "  zeta call IUtilities.QueryInstrumentError -a GPIB0::18::INSTR\n"
        "  zeta call StartFrequency 1e8 --simulate");
    cmd->callback([&ctx, o] { run_call(ctx, *o); });
}

void add_describe_command(CLI::App& app, Context& ctx) {
    // Shared with the callback for the same reason as in add_call_command. INTERFACE is not
    // required; an empty list makes run_describe fall back to the two default interfaces.
    auto o = std::make_shared<DescribeOptions>();
    auto* cmd =
        app.add_subcommand("describe", "members, dispatch identifiers and help strings of the server's interfaces");
    cmd->add_option("INTERFACE", o->names, "types of the type library NvlZetaLib (default IZetaEZ and IUtilities)");
    cmd->add_flag("--hidden", o->hidden, "include hidden members");
    cmd->footer(
        "Examples:\n"
        "  zeta describe\n"
        "  zeta describe IUtilities --json\n"
        "  zeta describe Nvl_ImageFormat");
    cmd->callback([&ctx, o] { run_describe(ctx, *o); });
}

}  // namespace zeta::cli
