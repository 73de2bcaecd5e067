/*
 * Keeps a process-wide table of I/O kinds, each a set of address prefixes with a connector and an
 * optional finder, and sends requests through it. An address goes to the one kind with the longest
 * matching prefix, while a search pattern goes to each kind it could concern and the results are
 * pooled. The table's mutex guards only lookups and changes; connectors and finders run after it
 * is released, kept alive by shared pointers. progid_io_kind builds a kind from an automation
 * class, and NvlIOManager offers the same routing to automation clients.
 */
#include "platform/io_library/io_manager.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>

#include "io_contract/type_library.h"
#include "platform/automation/convert.h"
#include "platform/automation/module.h"
#include "platform/io_library/io_collection.h"
#include "platform/io_library/io_utility.h"
#include "platform/io_library/response.h"
#include "platform/io_library/writer.h"

namespace zeta::io {

using namespace automation;

namespace {

// Both limits are also written out in the error texts of register_io_kind and pattern_problem, so
// they have to change together.
constexpr std::size_t kMaxPrefixLength = 64;
constexpr std::size_t kMaxPatternLength = 256;

const IOErrorReporter& errors() {
    static const IOErrorReporter reporter{utf8_to_utf16(kNvlIOManagerProgId)};
    return reporter;
}

// An empty prefix matches any text. select depends on this when a pattern starts with a wildcard
// and its fixed part is empty.
bool starts_with_ci(std::u16string_view text, std::u16string_view prefix) noexcept {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// The result is a view into the caller's text, so callers that keep it copy it into a string
// first.
std::u16string_view trim(std::u16string_view s) noexcept {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

/// The part of a pattern before its first wildcard.
std::u16string_view fixed_part(std::u16string_view pattern) noexcept {
    // Without a wildcard the search gives npos, which min turns into the full length: "GPIB?::*"
    // yields "GPIB" and "COM3" yields "COM3".
    return pattern.substr(0, std::min(pattern.find_first_of(u"*?"), pattern.size()));
}

// ---- the table of kinds ----

struct Registration {
    IOKindCookie cookie;
    // Shared so that a kind picked under the lock survives being unregistered while its connector
    // or finder is still running.
    std::shared_ptr<const IOKind> kind;
};

struct KindTable {
    std::mutex mutex;
    std::vector<Registration> entries;  // in registration order
    // Starts at 1, which leaves 0 free as the value register_io_kind stores when it fails.
    IOKindCookie next_cookie = 1;
};

KindTable& kinds() {
    // Never destroyed: registrations made by static objects may be undone after
    // the end of main.
    static KindTable* table = new KindTable;
    return *table;
}

/// The kind whose longest prefix begins address; the later of equals.
std::shared_ptr<const IOKind> route(std::u16string_view address) {
    KindTable& t = kinds();
    std::lock_guard lock(t.mutex);
    std::shared_ptr<const IOKind> best;
    std::size_t best_length = 0;
    for (const Registration& r : t.entries)
        for (const std::u16string& p : r.kind->prefixes)
            if (starts_with_ci(address, p) && p.size() >= best_length) {
                // With prefixes "GPIB" and "GPIB0", the address "GPIB0::5" goes to the second, as
                // 5 characters beat 4. The >= in the test lets a later registration replace an
                // earlier one of equal length.
                best = r.kind;
                best_length = p.size();
            }
    return best;
}

/// The kinds a pattern selects, in registration order. A prefix that a later kind
/// registered again belongs to that kind only.
std::vector<std::shared_ptr<const IOKind>> select(std::u16string_view pattern) {
    const std::u16string_view head = fixed_part(pattern);
    KindTable& t = kinds();
    std::lock_guard lock(t.mutex);
    std::vector<std::shared_ptr<const IOKind>> out;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        const IOKind& kind = *t.entries[i].kind;
        const bool selected = std::any_of(kind.prefixes.begin(), kind.prefixes.end(), [&](const std::u16string& p) {
            // Either text may be the shorter one: head "GPIB0::" starts with prefix "GPIB", and
            // head "G" is the start of it. The pattern "*" has an empty head, so each prefix
            // passes this test.
            if (!starts_with_ci(head, p) && !starts_with_ci(p, head)) return false;
            // Only later entries are compared, so a kind never hides its own prefix. A kind that
            // lost one prefix this way is still selected if another of its prefixes matches.
            for (std::size_t j = i + 1; j < t.entries.size(); ++j)
                for (const std::u16string& q : t.entries[j].kind->prefixes)
                    if (equals_ignore_case(p, q)) return false;
            return true;
        });
        if (selected) out.push_back(t.entries[i].kind);
    }
    return out;
}

/// Empty when the pattern can be used, else why not.
std::u16string pattern_problem(std::u16string_view pattern) {
    if (pattern.empty()) return u"the pattern is empty";
    if (pattern.size() > kMaxPatternLength) return u"the pattern is longer than 256 characters";
    // The space itself is rejected too. Blanks around the pattern were trimmed by
    // find_instruments, so this concerns only those inside it.
    for (char16_t c : pattern)
        if (c <= u' ' || c > u'~') return u"the pattern holds a character other than printable ASCII";
    return {};
}

HRESULT invalid_kind(std::u16string_view why) noexcept {
    return errors().fail(E_INVALIDARG, IIOManager::iid, why, 0);
}

}  // namespace

// ---- registration ----

HRESULT register_io_kind(IOKind kind, IOKindCookie* cookie) noexcept {
    // Cleared first so that each failing return below leaves 0 in the caller's cookie.
    if (cookie) *cookie = 0;
    try {
        if (!kind.connect) return invalid_kind(u"An I/O kind needs a connector");
        if (kind.prefixes.empty()) return invalid_kind(u"An I/O kind needs at least one address prefix");
        for (const std::u16string& p : kind.prefixes)
            if (p.empty() || p.size() > kMaxPrefixLength)
                return invalid_kind(u"An address prefix must have 1 to 64 characters");
        // The default name has to be set here, since the kind becomes const and shared on the next
        // step and is read without the lock from then on.
        if (kind.name.empty()) kind.name = kind.prefixes.front();
        auto shared = std::make_shared<const IOKind>(std::move(kind));
        KindTable& t = kinds();
        std::lock_guard lock(t.mutex);
        // The number is used up before the entry is stored. If push_back throws, that cookie is
        // skipped and was never handed out.
        const IOKindCookie c = t.next_cookie++;
        t.entries.push_back({c, std::move(shared)});
        if (cookie) *cookie = c;
        return S_OK;
    } catch (...) {
        return errors().from_exception(IIOManager::iid, 0);
    }
}

HRESULT register_io_kind(std::initializer_list<std::u16string_view> prefixes, IOConnector connect, IOFinder find,
                         IOKindCookie* cookie) noexcept {
    // Copying the prefixes can throw before the other overload is reached, so the handler here has
    // to clear the cookie itself. The name stays empty and becomes the first prefix.
    try {
        IOKind kind;
        for (std::u16string_view p : prefixes) kind.prefixes.emplace_back(p);
        kind.connect = std::move(connect);
        kind.find = std::move(find);
        return register_io_kind(std::move(kind), cookie);
    } catch (...) {
        if (cookie) *cookie = 0;
        return errors().from_exception(IIOManager::iid, 0);
    }
}

HRESULT unregister_io_kind(IOKindCookie cookie) noexcept {
    std::shared_ptr<const IOKind> removed;  // released after the lock: its functions may hold objects
    KindTable& t = kinds();
    std::lock_guard lock(t.mutex);
    auto it = std::find_if(t.entries.begin(), t.entries.end(),
                           [&](const Registration& r) { return r.cookie == cookie; });
    // An unknown cookie, 0 or one already removed gives S_FALSE, which still counts as success, so
    // undoing a registration twice does no harm.
    if (it == t.entries.end()) return S_FALSE;
    removed = std::move(it->kind);
    t.entries.erase(it);
    return S_OK;
}

std::vector<std::u16string> registered_io_kinds() {
    KindTable& t = kinds();
    std::lock_guard lock(t.mutex);
    std::vector<std::u16string> out;
    for (const Registration& r : t.entries) out.push_back(r.kind->name);
    return out;
}

// ---- routing ----

bool address_matches(std::u16string_view pattern, std::u16string_view address) noexcept {
    // Iterative wildcard match: on a mismatch, let the last '*' take one more character.
    std::size_t p = 0, a = 0, star = std::u16string_view::npos, resume = 0;
    // Pattern "G*5" on "GP55": the star first takes nothing, then "P", and the first 5 matches.
    // One character is left over, so the star takes "P5" and the last 5 completes the match.
    while (a < address.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = a;
        } else if (p < pattern.size() && (pattern[p] == u'?' || fold_case(pattern[p]) == fold_case(address[a]))) {
            ++p;
            ++a;
        } else if (star != std::u16string_view::npos) {
            // Goes back to just after the last star and restarts one character further into the
            // address. Earlier stars need no retry, because the last one can absorb whatever they
            // would have.
            p = star + 1;
            a = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // The whole address has to be covered: what is left of the pattern may only be stars, which
    // match nothing.
    return p == pattern.size();
}

HRESULT create_io(const Bstr& address, IIO** io) noexcept {
    if (!io) return E_POINTER;
    *io = nullptr;
    try {
        const std::u16string text(trim(address.view()));
        if (text.empty())
            return errors().io_failed(IIOManager::iid, std::u16string(kMsgBadConnectString) + u": the address is empty",
                                      help::kConnect);
        // The table lock is already released when route returns, so a connector may itself create
        // objects or register kinds without deadlock.
        const std::shared_ptr<const IOKind> kind = route(text);
        if (!kind)
            return errors().io_failed(IIOManager::iid,
                                      std::u16string(kMsgBadConnectString) + u": no I/O interface answers to \"" +
                                          text + u"\"",
                                      help::kConnect);
        // Drops error details from earlier calls, so that any present after a failed connect come
        // from that connect.
        clear_error_info();
        ComPtr<IIO> made;
        const HRESULT hr = kind->connect(Bstr(text), made.put());
        if (failed(hr)) return errors().forward(hr, IIOManager::iid, help::kConnect);
        // A connector that reports success without delivering an object is turned into a failure,
        // so S_OK here comes with a non-null object.
        if (!made) return errors().io_failed(IIOManager::iid, kMsgCouldNotOpen, help::kConnect);
        *io = made.detach();
        return S_OK;
    } catch (...) {
        return errors().from_exception(IIOManager::iid, help::kConnect);
    }
}

HRESULT find_instruments(const Bstr& pattern, std::vector<ComPtr<IIO>>* found) noexcept {
    if (!found) return E_POINTER;
    try {
        const std::u16string text(trim(pattern.view()));
        if (const std::u16string why = pattern_problem(text); !why.empty())
            return errors().fail(NVLIO_E_BAD_PATTERN, IIOManager::iid,
                                 u"Bad search pattern \"" + std::u16string(pattern.view()) + u"\": " + why,
                                 help::kFind);
        HRESULT first_failure = S_OK;
        ComPtr<IErrorInfo> first_info;
        bool any_succeeded = false;
        // Results collect here first, so the caller's vector stays untouched when the search
        // fails.
        std::vector<ComPtr<IIO>> all;
        for (const std::shared_ptr<const IOKind>& kind : select(text)) {
            // A kind without a finder counts neither as a success nor as a failure. If no selected
            // kind has one, the search succeeds with nothing found.
            if (!kind->find) continue;
            std::vector<ComPtr<IIO>> part;
            clear_error_info();
            HRESULT hr;
            // An exception from one finder is treated as that kind's failure, so the remaining
            // kinds are still asked.
            try {
                hr = kind->find(Bstr(text), &part);
            } catch (...) {
                hr = errors().from_exception(IIOManager::iid, help::kFind);
            }
            if (failed(hr)) {
                // Kept in case no kind finds anything; a later kind's success drops it.
                if (succeeded(first_failure)) {
                    // Only the first failure is kept. Its details are taken out right away,
                    // because the clearing below and later finders would wipe them.
                    first_failure = errors().forward(hr, IIOManager::iid, help::kFind);
                    first_info = take_error_info();
                }
                clear_error_info();
                continue;
            }
            // Finding nothing is still a success. If one kind fails and another finds no
            // instruments, the caller gets S_OK and an unchanged list.
            any_succeeded = true;
            for (ComPtr<IIO>& io : part)
                if (io) all.push_back(std::move(io));
        }
        if (!any_succeeded && failed(first_failure)) {
            set_error_info(first_info.get());
            return first_failure;
        }
        clear_error_info();
        found->insert(found->end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
        return S_OK;
    } catch (...) {
        return errors().from_exception(IIOManager::iid, help::kFind);
    }
}

// ---- kinds made by program identifier ----

namespace {

HRESULT make_by_progid(const std::string& progid, ComPtr<IIO>* out) {
    HRESULT hr = S_OK;
    *out = automation::create<IIO>(progid, &hr);
    return *out ? S_OK : hr;
}

/// The addresses an I/O object's Find handed back (strings, or values that convert).
std::vector<Bstr> addresses_of(const SafeArray& list, std::int32_t count) {
    std::vector<Bstr> out;
    if (list.is_null() || count <= 0) return out;
    // The smaller of the reported count and the array's real size bounds the loop: a count of 5
    // with 3 elements reads 3.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), list.size());
    for (std::size_t i = 0; i < n; ++i) {
        Bstr text;
        if (succeeded(to_bstr(list.at(i), &text))) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

IOKind progid_io_kind(std::string progid, std::vector<std::u16string> prefixes, std::u16string name) {
    IOKind kind;
    kind.name = std::move(name);
    kind.connect = [progid](const Bstr& address, IIO** io) -> HRESULT {
        ComPtr<IIO> obj;
        HRESULT hr = make_by_progid(progid, &obj);
        if (failed(hr)) return hr;
        // The object is handed over only once connected; on failure obj releases it and the output
        // is left alone.
        hr = obj->Connect(Variant(address));
        if (failed(hr)) return hr;
        *io = obj.detach();
        return S_OK;
    };
    kind.find = [progid, prefixes](const Bstr& pattern, std::vector<ComPtr<IIO>>* found) -> HRESULT {
        // An I/O object's Find knows only patterns of its own interfaces: "*" or "G*"
        // become "GPIB*" for each prefix the fixed part falls short of.
        const std::u16string_view head = fixed_part(pattern.view());
        std::vector<std::u16string> asks;
        // For prefixes "GPIB" and "COM", "G*" asks for "GPIB*" only, while "*" asks for both.
        // "GPIB0*" has a fixed part longer than either, so it is asked as it stands.
        for (const std::u16string& p : prefixes)
            if (p.size() > head.size() && starts_with_ci(p, head)) asks.push_back(p + u"*");
        if (asks.empty()) asks.emplace_back(pattern.view());
        for (const std::u16string& ask : asks) {
            ComPtr<IIO> finder;
            HRESULT hr = make_by_progid(progid, &finder);
            if (failed(hr)) return hr;
            std::int32_t count = 0;
            SafeArray list;
            hr = finder->Find(Bstr(ask), &count, &list);
            // One failing ask fails the whole kind, and find_instruments then discards whatever
            // earlier asks had added.
            if (failed(hr)) return hr;
            // The searching object is released before objects are connected to the addresses it
            // found.
            finder.reset();
            for (const Bstr& address : addresses_of(list, count)) {
                // A widened ask returns more than was wanted: "G*7" asks for "GPIB*", and
                // "GPIB0::5" is dropped here by the original pattern.
                if (!address_matches(pattern.view(), address.view())) continue;
                ComPtr<IIO> obj;
                if (succeeded(make_by_progid(progid, &obj)) && succeeded(obj->Connect(Variant(address))))
                    found->push_back(std::move(obj));
                else
                    clear_error_info();  // an instrument that went away since Find
            }
        }
        return S_OK;
    };
    // Has to stay after the find lambda, which copies prefixes into its capture; moved earlier,
    // the finder would be left without its list.
    kind.prefixes = std::move(prefixes);
    return kind;
}

// ---- the manager object ----

HRESULT NvlIOManager::CreateIO(const Bstr& address, IIO** io) { return create_io(address, io); }

HRESULT NvlIOManager::FindInstruments(const Bstr& pattern, IIOCollection** list) {
    if (!list) return E_POINTER;
    *list = nullptr;
    std::vector<ComPtr<IIO>> found;
    // find_instruments has already set the error details, so its code is returned as it is; only a
    // failure to build the collection needs forwarding.
    const HRESULT hr = find_instruments(pattern, &found);
    if (failed(hr)) return hr;
    const HRESULT made = make_io_collection(std::move(found), list);
    if (failed(made)) return errors().forward(made, IIOManager::iid, help::kFind);
    return S_OK;
}

HRESULT create_io_manager(IUnknown* outer, const Guid& riid, void** out) noexcept {
    return create_instance<NvlIOManager>(outer, riid, out);
}

namespace {

constexpr ClassEntry kNvlIOManagerClass{CLSID_NvlIOManager,
                                        create_io_manager,
                                        kNvlIOManagerProgId,
                                        kNvlIOManagerVersionIndependentProgId,
                                        "NvlIOManager Class",
                                        ThreadingModel::Both,
                                        LIBID_NvlIOUtils};

}  // namespace

HRESULT register_io_library_classes() noexcept {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // Repeated calls are harmless, since classes already in the table are passed over. Any other
    // failure stops the loop before the type library is published, and classes registered up to
    // then stay registered.
    for (const ClassEntry* entry : {&kNvlIOManagerClass, &kResponseClass, &kWriterClass, &kNvlUtilsObjectClass}) {
        const HRESULT hr = register_local_class(*entry);
        // Our entries are well formed, so a refusal means the class is in the table already.
        if (hr == E_INVALIDARG)
            clear_error_info();
        else if (failed(hr))
            return hr;
    }
    return publish_io_type_library();
}

}  // namespace zeta::io
