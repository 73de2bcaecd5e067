// PropertyBag and its contents form. The encoding is described byte by byte in
// docs/property-bag-format.md; keep the two in step.
#include "platform/automation/property_bag.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

#if __has_include("platform/automation/module.h")
#include "platform/automation/module.h"
// Set when the module header exists at build time. default_bag_object_creator then creates through
// co_create_instance; without it, every class is reported as not registered.
#define ZETA_BAG_HAS_MODULE 1
#endif

namespace zeta::automation {

namespace {

constexpr std::u16string_view kSource = u"PropertyBag";

// ---- persisted objects -----------------------------------------------------

// What a bag keeps for an object it was given: the class identifier and the nested
// bag its Save wrote. The record derives from IDispatch only so that it can stand
// in VT_DISPATCH values and arrays; it answers no dispatch member.
struct IBagObjectRecord : IDispatch {
    // as_record asks for this identifier and then casts straight to BagObjectRecord, so no other
    // class may answer it.
    ZETA_INTERFACE("{6E0B3F52-8C1D-4A77-9E25-3B5F1D0C7A41}", IDispatch);

protected:
    ~IBagObjectRecord() = default;
};

// The nested bag is exposed only as const: the encoder, the depth checks and the comparison read
// it, and BagCodec::create copies its entries out before an object loads from them.
class BagObjectRecord final : public Object<BagObjectRecord, IBagObjectRecord> {
public:
    BagObjectRecord(const CLSID& clsid, ComPtr<PropertyBag> bag) : clsid_(clsid), bag_(std::move(bag)) {}

    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (count) *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const Guid&, const char16_t* const*, std::uint32_t, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID, const Guid&, LCID, std::uint16_t, DispParams*, Variant*, ExcepInfo*,
                   std::uint32_t*) override {
        return E_NOTIMPL;
    }

    const CLSID& clsid() const noexcept { return clsid_; }
    const PropertyBag& bag() const noexcept { return *bag_; }

private:
    CLSID clsid_;
    ComPtr<PropertyBag> bag_;
};

// Tells a record from any other object by asking for the private interface. A null pointer and a
// foreign object both give null, which callers use as the test for "not a record".
ComPtr<BagObjectRecord> as_record(IUnknown* p) {
    if (!p) return nullptr;
    ComPtr<IBagObjectRecord> r;
    if (failed(p->QueryInterface(IBagObjectRecord::iid, r.put_void())) || !r) return nullptr;
    return ComPtr<BagObjectRecord>(static_cast<BagObjectRecord*>(r.get()));
}

// The pointer a VT_DISPATCH value or array element holds: the IUnknown base of the
// IDispatch interface, which for a record is its only IUnknown.
IUnknown* record_unknown(BagObjectRecord* r) { return static_cast<IUnknown*>(static_cast<IDispatch*>(r)); }

// ---- the value kinds of format 1.0 -------------------------------------------

bool is_format_scalar(VARTYPE vt) noexcept {
    // The gate for single values: snapshot refuses whatever is not listed. A kind added here also
    // needs a case in encode_value and decode_value, and a look at min_element_size and the two
    // array switches, since array elements are admitted through this list too.
    switch (vt) {
        case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1: case VT_UI2:
        case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
        case VT_BSTR: case VT_BOOL: case VT_ERROR: case VT_UNKNOWN: case VT_DISPATCH:
            return true;
        default:
            return false;
    }
}

bool is_format_array_element(VARTYPE vt) noexcept {
    // VT_VARIANT is accepted as an element type though it is no scalar of the format; VT_EMPTY and
    // VT_NULL are the reverse, values that cannot be element types.
    return vt == VT_VARIANT || (vt != VT_EMPTY && vt != VT_NULL && is_format_scalar(vt));
}

bool is_object_type(VARTYPE vt) noexcept { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Fewest bytes one array element takes in the encoding.
std::size_t min_element_size(VARTYPE vt) noexcept {
    // A VT_VARIANT takes at least its 2-byte tag, a VT_BSTR its 4-byte length and an object the 16
    // bytes of its class identifier. The default covers the 8-byte numbers. decode_array divides
    // the bytes left by this, so a figure set too high would make it refuse valid arrays.
    switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: case VT_VARIANT: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4: case VT_BSTR: return 4;
        case VT_UNKNOWN: case VT_DISPATCH: return 16;
        default: return 8;
    }
}

// Stands in the length field for a null string, which keeps it apart from an empty one of length
// 0. The largest length that can be written is therefore one less.
constexpr std::uint32_t kNullString = 0xFFFFFFFF;
constexpr std::size_t kMinEntrySize = 4 + 4 + 2;  // name length, value length, tag

std::string utf8(std::u16string_view s) { return utf16_to_utf8(s); }

// Makes the key used in a bag's index. Folding goes unit by unit, so names that differ only in
// case share one entry, while the entry keeps the spelling it was first given.
std::u16string folded(std::u16string_view name) {
    std::u16string f(name);
    for (auto& c : f) c = fold_case(c);
    return f;
}

// Description of pending error information (what a failed call left), or the
// generic message of hr.
std::string lower_description(HRESULT hr) {
    // Error information with an empty description counts as none, so the caller gets some text in
    // either case.
    if (auto info = take_error_info()) {
        Bstr d;
        if (succeeded(info->GetDescription(&d)) && !d.empty()) return d.utf8();
    }
    return hresult_message(hr);
}

// ---- object creator --------------------------------------------------------

struct CreatorSlot {
    std::mutex mutex;
    BagObjectCreator creator;
};

CreatorSlot& creator_slot() {
    // Built on first use, so it is ready even when another file's static initialiser sets a
    // creator.
    static CreatorSlot slot;
    return slot;
}

BagObjectCreator current_creator() {
    // Hands back a copy, so the creator itself runs after the lock is released. A creator that
    // reads another bag or calls set_bag_object_creator would otherwise lock this non-recursive
    // mutex twice. An empty slot means the default creator.
    auto& slot = creator_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.creator) return slot.creator;
    return BagObjectCreator(default_bag_object_creator);
}

// Depth of Save calls under way on this thread: an object that writes itself into
// its own bag would otherwise recurse without end.
thread_local int g_saving = 0;

// Counting down in the destructor keeps the depth right when a Save throws.
struct SavingScope {
    SavingScope() { ++g_saving; }
    ~SavingScope() { --g_saving; }
    SavingScope(const SavingScope&) = delete;
    SavingScope& operator=(const SavingScope&) = delete;
};

// ---- encoding primitives ---------------------------------------------------

struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A tag this reader does not know in a file of a newer minor version: the entry
// that holds it is skipped.
struct UnknownTag {};

// Gives the unsigned pattern that Writer::put shifts into bytes. A signed value keeps its width,
// so the 16-bit -2 becomes 0xFFFE, and floating values go by their exact bits instead of being
// rounded to an integer.
template <class T>
auto to_bits(T v) noexcept {
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<std::uint32_t>(v);
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<std::uint64_t>(v);
    else
        return static_cast<std::make_unsigned_t<T>>(v);
}

// Appends to a vector it only refers to, so the vector must outlive it. Numbers go out lowest byte
// first whatever the machine's own order: the 32-bit 0x01020304 is written as 04 03 02 01.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

    template <class T>
    void put(T v) {
        auto bits = to_bits(v);
        for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // Refuses kNullString itself as well as larger counts, because a real length with that value
    // would read back as a null string. The text in what only names the item in the message.
    void length(std::size_t n, std::string_view what) {
        if (n >= kNullString) throw HResultError(E_INVALIDARG, fmt::format("{} too long for the format", what));
        put(static_cast<std::uint32_t>(n));
    }
    void units(std::u16string_view s) {
        for (char16_t c : s) put(static_cast<std::uint16_t>(c));
    }
    std::size_t size() const noexcept { return out_.size(); }
    // Overwrites four bytes already written, so at + 4 must not pass size(). Callers keep an
    // offset and not a pointer, since appending may move the vector's storage.
    void patch_u32(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

private:
    std::vector<std::uint8_t>& out_;
};

// Walks bytes it does not own, which must outlive it. Each read passes through need before pos_
// moves, so pos_ stays at or below end_ and left() cannot wrap. One Reader serves all nesting
// levels; end_ is narrowed to the value being decoded and widened again afterwards.
class Reader {
public:
    Reader(std::span<const std::uint8_t> data) : data_(data.data()), end_(data.size()) {}

    std::size_t pos() const noexcept { return pos_; }
    std::size_t left() const noexcept { return end_ - pos_; }
    // Set by decode from the header. It decides whether an unknown tag costs one entry or fails
    // the whole decode.
    bool newer_minor = false;

    template <class... A>
    [[noreturn]] void fail(fmt::format_string<A...> f, A&&... args) const {
        fail_at(pos_, fmt::format(f, std::forward<A>(args)...));
    }
    // Positions count from the start of the whole input, also inside nested bags, because these
    // share the one Reader. current_failure turns the exception into E_INVALIDARG.
    [[noreturn]] void fail_at(std::size_t at, const std::string& text) const {
        throw FormatError(fmt::format("property bag: byte {}: {}", at, text));
    }

    // The count is 64 bits wide so that callers can pass products, such as the dimension count
    // times 8, without wrapping them first.
    void need(std::uint64_t n, std::string_view what) const {
        if (n > left()) fail("truncated: {} needs {} bytes but {} are left", what, n, left());
    }

    template <class T>
    T get(std::string_view what) {
        need(sizeof(T), what);
        std::uint64_t bits = 0;
        // Builds the value from its lowest byte up: FE FF read as a 16-bit signed number gives the
        // bits 0xFFFE, which the casts below turn into -2.
        for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{data_[pos_ + i]} << (8 * i);
        pos_ += sizeof(T);
        if constexpr (std::is_same_v<T, float>)
            return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        else if constexpr (std::is_same_v<T, double>)
            return std::bit_cast<double>(bits);
        else
            return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
    }

    const std::uint8_t* take(std::size_t n, std::string_view what) {
        need(n, what);
        const std::uint8_t* p = data_ + pos_;
        pos_ += n;
        return p;
    }

    std::u16string units(std::uint32_t n, std::string_view what) {
        // The count is widened before it is doubled, and the range check comes before the string
        // is made, so a huge length in a short input fails without allocating for it.
        const std::uint8_t* p = take(std::size_t{n} * 2, what);
        std::u16string s(n, u'\0');
        for (std::uint32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        return s;
    }

    // Narrows the readable range to the next n bytes (already checked); returns the
    // old end for restore().
    std::size_t limit(std::size_t n) noexcept { return std::exchange(end_, pos_ + n); }
    // Takes the value limit returned. A FormatError may skip this call, since decode then gives up
    // the Reader altogether.
    void restore(std::size_t end) noexcept { end_ = end; }
    void skip_to_end() noexcept { pos_ = end_; }

private:
    const std::uint8_t* data_;
    std::size_t pos_ = 0;
    std::size_t end_;
};

// Writes 16 bytes: the first three fields lowest byte first (4, 2 and 2 bytes), then the last 8 in
// their stored order. get_guid must read them in the same order, and min_element_size counts on
// the total.
void put_guid(Writer& w, const Guid& g) {
    w.put(g.data1);
    w.put(g.data2);
    w.put(g.data3);
    w.bytes(g.data4);
}

Guid get_guid(Reader& r) {
    Guid g;
    g.data1 = r.get<std::uint32_t>("class identifier");
    g.data2 = r.get<std::uint16_t>("class identifier");
    g.data3 = r.get<std::uint16_t>("class identifier");
    const std::uint8_t* p = r.take(8, "class identifier");
    std::copy(p, p + 8, g.data4.begin());
    return g;
}

// Number of elements an array of these bounds holds. False when the counts other
// than zero multiply past 64 bits: the format rejects such bounds even where a zero
// count makes the array empty, so that every array it writes can be made again.
bool element_count(std::span<const SafeArrayBound> bounds, std::uint64_t* total) noexcept {
    // The test divides so that the product is never formed when it would wrap. Bounds of 2, 3 and
    // 0 give a total of 0. Four dimensions of 65536 fail at the fourth: the product is 2^48 by
    // then, and the limit is 2^48 - 1.
    std::uint64_t product = 1;
    bool zero = false;
    for (const auto& b : bounds) {
        if (b.elements == 0) {
            zero = true;
        } else {
            if (product > std::numeric_limits<std::uint64_t>::max() / b.elements) return false;
            product *= b.elements;
        }
    }
    *total = zero ? 0 : product;
    return true;
}

template <class T>
void put_elements(Writer& w, const SafeArray& a) {
    for (const T& x : a.data<T>()) w.put(x);
}

template <class T>
void get_elements(Reader& r, SafeArray& a) {
    for (T& x : a.data<T>()) x = r.get<T>("array element");
}

}  // namespace

// ---- the codec ---------------------------------------------------------------

struct BagCodec {
    // -- depth ---------------------------------------------------------------

    static int record_depth(IUnknown* p) {
        // A record with an empty bag counts as 0, because decoding it reaches no deeper value. One
        // whose bag holds a single number counts as 1.
        auto rec = as_record(p);
        if (!rec || rec->bag().entries_.empty()) return 0;
        return 1 + bag_depth(rec->bag());
    }

    // Deepest level below the value itself that holds something.
    static int value_depth(const Variant& v) {
        // Counts levels as decode_value does: elements of a VT_VARIANT array lie one level down,
        // while objects in an object array stay at the array's level. A variant array holding a
        // record with one number in it gives 1 + 1 = 2. Null and empty arrays give 0.
        const VARTYPE vt = v.vt();
        if (is_object_type(vt)) return record_depth(v.as_unknown());
        if (!(vt & VT_ARRAY) || !v.as_array() || v.as_array()->is_null()) return 0;
        const SafeArray& a = *v.as_array();
        int d = 0;
        if (a.element_type() == VT_VARIANT) {
            for (const Variant& e : a.data<Variant>()) d = std::max(d, 1 + value_depth(e));
        } else if (is_object_type(a.element_type())) {
            for (const auto& e : a.data<ComPtr<IUnknown>>()) d = std::max(d, record_depth(e.get()));
        }
        return d;
    }

    static int bag_depth(const PropertyBag& bag) {
        int d = 0;
        for (const auto& e : bag.entries_) d = std::max(d, value_depth(e.value));
        return d;
    }

    [[noreturn]] static void too_deep() {
        throw HResultError(E_INVALIDARG, fmt::format("values nested deeper than {} levels", kPropertyBagMaxDepth));
    }

    // -- write path: objects become records -------------------------------------

    static ComPtr<BagObjectRecord> persist(IUnknown* p, int level) {
        // Something that is already a record is kept as it is, with no Save call. Its contents
        // were checked for the place they came from, so their depth is tested again for the level
        // they are put at now.
        if (auto rec = as_record(p)) {
            if (level + record_depth(p) > kPropertyBagMaxDepth) too_deep();
            return rec;
        }
        ComPtr<IPersistPropertyBag> persist;
        if (failed(p->QueryInterface(IPersistPropertyBag::iid, persist.put_void())) || !persist)
            throw HResultError(E_NOINTERFACE, "the object does not answer IPersistPropertyBag, so it cannot be stored");
        CLSID clsid;
        HRESULT hr = persist->GetClassID(&clsid);
        if (failed(hr))
            throw HResultError(hr, fmt::format("the object's GetClassID failed: {}", lower_description(hr)));
        // A null identifier is how encode_object marks a null reference, so an object stored under
        // it would read back as null.
        if (clsid.is_null()) throw HResultError(E_INVALIDARG, "the object reports no class identifier");
        // Writes made during Save start again at level 0, so level cannot show how deeply the Save
        // calls are nested. Only this per-thread count does, and it must be tested before the next
        // Save is entered.
        if (g_saving >= kPropertyBagMaxDepth) too_deep();
        auto bag = make_object<PropertyBag>();
        {
            SavingScope scope;
            hr = persist->Save(bag.get(), true, true);
        }
        if (failed(hr))
            throw HResultError(hr, fmt::format("saving the object of class {} failed: {}", clsid.to_string(),
                                               lower_description(hr)));
        // The writes inside Save checked their depth from level 0, without knowing where the bag
        // would end up. Its entries land at level + 1: for an object inside a variant array in a
        // top-level entry, level is 1, its entries are at 2, and bag_depth adds whatever lies
        // below them.
        if (!bag->entries_.empty() && level + 1 + bag_depth(*bag) > kPropertyBagMaxDepth) too_deep();
        return make_object<BagObjectRecord>(clsid, std::move(bag));
    }

    // A value as the bag keeps it: read through references, objects persisted,
    // checked for the kinds and depth the encoding carries.
    static Variant snapshot(Variant v, int level) {
        // The same limit as in decode_value, so a value accepted here is not refused for its depth
        // when it is read back.
        if (level > kPropertyBagMaxDepth) too_deep();
        // Done before any test of the type, so that the checks below see the type referred to and
        // no reference gets into the bag.
        if (v.is_byref()) v = v.deref();
        const VARTYPE vt = v.vt();
        if (vt & VT_ARRAY) {
            const VARTYPE elem = vt & ~VT_ARRAY;
            if (!is_format_array_element(elem))
                throw HResultError(DISP_E_BADVARTYPE, fmt::format("a value of type {} cannot be stored", vartype_name(vt)));
            SafeArray* a = v.as_array();
            // A null array keeps its declared element type; the encoder writes it with a dimension
            // count of 0.
            if (!a || a->is_null()) return v;
            // The encoder writes the tag from the value but picks the element form from the array.
            // If the two differed, the bytes would not match their tag and would be misread.
            if (a->element_type() != elem)
                throw HResultError(DISP_E_BADVARTYPE, fmt::format("a value of type {} holds an array of {}",
                                                                  vartype_name(vt), vartype_name(a->element_type())));
            // The dimension count is stored in 16 bits.
            if (a->dims() > 0xFFFF) throw HResultError(E_INVALIDARG, "an array of more than 65535 dimensions");
            std::uint64_t total = 0;
            // Only the success matters here, not the total. decode_array makes the same test, so
            // bounds let through would give contents that cannot be loaded.
            if (!element_count(a->bounds(), &total))
                throw HResultError(E_INVALIDARG, "the element counts of the array multiply past 2^64");
            if (elem == VT_VARIANT) {
                // Elements are converted in place, one level down, so an array inside an array
                // inside a top-level entry has its elements at level 2.
                for (Variant& e : a->data<Variant>()) e = snapshot(std::move(e), level + 1);
            } else if (is_object_type(elem)) {
                // Object elements are replaced by their records and null ones stay null. The
                // temporary that persist returns keeps the record alive until the assignment ends.
                for (auto& e : a->data<ComPtr<IUnknown>>())
                    if (e) e = record_unknown(persist(e.get(), level).get());
            }
            return v;
        }
        if (!is_format_scalar(vt))
            throw HResultError(DISP_E_BADVARTYPE, fmt::format("a value of type {} cannot be stored", vartype_name(vt)));
        // A null object skips this and is kept as a null value of its own type.
        if (is_object_type(vt) && v.as_unknown()) {
            auto rec = persist(v.as_unknown(), level);
            // The record goes back in under the type the caller used, so a VT_DISPATCH value is
            // asked for IDispatch again when it is read.
            return vt == VT_DISPATCH ? Variant::dispatch(rec.get()) : Variant::unknown(record_unknown(rec.get()));
        }
        return v;
    }

    // -- read path: records become new objects ----------------------------------

    static void copy_entries(PropertyBag& to, const PropertyBag& from) {
        // Both members must be copied together, because index_ holds positions in entries_.
        to.entries_ = from.entries_;
        to.index_ = from.index_;
    }

    static ComPtr<IUnknown> create(const BagObjectRecord& rec, VARTYPE vt) {
        const std::string cls = rec.clsid().to_string();
        IUnknown* raw = nullptr;
        // The pointer is adopted before the result is looked at, so one handed out together with a
        // failure code is still released. Success with a null pointer is treated as a failure too,
        // and gets E_POINTER below.
        HRESULT hr = current_creator()(rec.clsid(), &raw);
        auto obj = ComPtr<IUnknown>::adopt(raw);
        if (failed(hr) || !obj) {
            if (succeeded(hr)) hr = E_POINTER;
            throw HResultError(hr, fmt::format("cannot create an object of class {}: {}", cls, lower_description(hr)));
        }
        ComPtr<IPersistPropertyBag> persist;
        if (failed(obj->QueryInterface(IPersistPropertyBag::iid, persist.put_void())) || !persist)
            throw HResultError(E_NOINTERFACE, fmt::format("the object of class {} does not answer IPersistPropertyBag", cls));
        // The object loads from its own copy, so a Load that writes cannot change what we hold.
        auto bag = make_object<PropertyBag>();
        copy_entries(*bag, rec.bag());
        hr = persist->Load(bag.get(), nullptr);
        if (failed(hr))
            throw HResultError(hr, fmt::format("loading the object of class {} failed: {}", cls, lower_description(hr)));
        // A VT_DISPATCH slot needs the object's IDispatch pointer, not whichever interface the
        // creator returned. The result is the IUnknown base of that interface, which is what makes
        // the downcast in materialize valid.
        if (vt == VT_DISPATCH) {
            ComPtr<IDispatch> d;
            if (failed(obj->QueryInterface(IDispatch::iid, d.put_void())) || !d)
                throw HResultError(E_NOINTERFACE, fmt::format("the object of class {} does not answer IDispatch", cls));
            return ComPtr<IUnknown>(static_cast<IUnknown*>(d.get()));
        }
        return obj;
    }

    static Variant materialize(const Variant& v) {
        // Turns stored records into live objects. The creator is asked again at each read, so
        // changes made to an object obtained earlier do not show in the next one until it is
        // written to the bag again.
        const VARTYPE vt = v.vt();
        if (is_object_type(vt)) {
            auto rec = as_record(v.as_unknown());
            if (!rec) return v;
            auto obj = create(*rec, vt);
            return vt == VT_DISPATCH ? Variant::dispatch(static_cast<IDispatch*>(obj.get())) : Variant::unknown(obj.get());
        }
        if (!(vt & VT_ARRAY) || !v.as_array() || v.as_array()->is_null()) return v;
        const VARTYPE elem = v.as_array()->element_type();
        // Other element types cannot hold records, so such an array needs no walk.
        if (elem != VT_VARIANT && !is_object_type(elem)) return v;
        // The records are replaced in this second value, because the bag still needs the stored
        // one for later reads and for encoding.
        Variant out = v;
        SafeArray& a = *out.as_array();
        if (elem == VT_VARIANT) {
            for (Variant& e : a.data<Variant>()) e = materialize(e);
        } else {
            for (auto& e : a.data<ComPtr<IUnknown>>())
                if (auto rec = as_record(e.get())) e = create(*rec, elem);
        }
        return out;
    }

    // -- equality ----------------------------------------------------------------

    static bool objects_equal(IUnknown* x, IUnknown* y) {
        // The same pointer settles it, two nulls included. Otherwise both must be records of one
        // class with equal bags, so two separate saves of the same state compare equal, while null
        // never equals a record.
        if (x == y) return true;
        auto a = as_record(x), b = as_record(y);
        return a && b && a->clsid() == b->clsid() && a->bag().equals(b->bag());
    }

    static bool values_equal(const Variant& x, const Variant& y) {
        if (x.vt() != y.vt()) return false;
        if (is_object_type(x.vt())) return objects_equal(x.as_unknown(), y.as_unknown());
        if (!x.is_array()) return x == y;
        const SafeArray* a = x.as_array();
        const SafeArray* b = y.as_array();
        const bool a_null = !a || a->is_null(), b_null = !b || b->is_null();
        // A null array equals only another null array, not one that has bounds but no elements.
        if (a_null || b_null) return a_null == b_null;
        // Equal bounds mean equal element counts, which is what lets the loops below index both
        // arrays by the first one's size.
        if (a->element_type() != b->element_type() || a->bounds() != b->bounds()) return false;
        if (a->element_type() == VT_VARIANT) {
            auto da = a->data<Variant>(), db = b->data<Variant>();
            for (std::size_t i = 0; i < da.size(); ++i)
                if (!values_equal(da[i], db[i])) return false;
            return true;
        }
        // Arrays that may hold objects are walked by element so that objects_equal compares
        // records by content. The other element types are left to the array's own comparison.
        if (is_object_type(a->element_type())) {
            auto da = a->data<ComPtr<IUnknown>>(), db = b->data<ComPtr<IUnknown>>();
            for (std::size_t i = 0; i < da.size(); ++i)
                if (!objects_equal(da[i].get(), db[i].get())) return false;
            return true;
        }
        return *a == *b;
    }

    // -- encoder -------------------------------------------------------------------

    static void encode_string(Writer& w, const Bstr& s) {
        // A null string is the marker alone. An empty one is a length of 0, and "AB" is 02 00 00
        // 00 41 00 42 00: the length counts 16-bit units, not bytes.
        if (s.is_null()) {
            w.put(kNullString);
            return;
        }
        w.length(s.size(), "a string");
        w.units(s.view());
    }

    static void encode_object(Writer& w, IUnknown* p) {
        auto rec = as_record(p);
        if (!rec) {
            // Only null references reach here: the bag keeps nothing else.
            put_guid(w, GUID_NULL);
            return;
        }
        put_guid(w, rec->clsid());
        // A nested bag is written without magic, version or length of its own. It ends where its
        // entry count says, and the length of the outer entry covers it.
        encode_body(w, rec->bag());
    }

    static void encode_array(Writer& w, const Variant& v) {
        const SafeArray* a = v.as_array();
        // A dimension count of 0 means a null array, and nothing follows it. The element type
        // survives in the tag already written.
        if (!a || a->is_null()) {
            w.put(std::uint16_t{0});
            return;
        }
        w.put(static_cast<std::uint16_t>(a->dims()));
        // Each dimension takes 8 bytes, the count before the lower bound; decode_array multiplies
        // by that size and reads in that order.
        for (const auto& b : a->bounds()) {
            w.put(b.elements);
            w.put(b.lower_bound);
        }
        switch (a->element_type()) {
            case VT_I1: put_elements<std::int8_t>(w, *a); break;
            case VT_UI1: w.bytes(a->data<std::uint8_t>()); break;
            // Booleans travel as their raw 16 bits, so a value that is neither 0 nor -1 comes back
            // unchanged.
            case VT_I2: case VT_BOOL: put_elements<std::int16_t>(w, *a); break;
            case VT_UI2: put_elements<std::uint16_t>(w, *a); break;
            case VT_I4: case VT_INT: case VT_ERROR: put_elements<std::int32_t>(w, *a); break;
            case VT_UI4: case VT_UINT: put_elements<std::uint32_t>(w, *a); break;
            case VT_I8: case VT_CY: put_elements<std::int64_t>(w, *a); break;
            case VT_UI8: put_elements<std::uint64_t>(w, *a); break;
            case VT_R4: put_elements<float>(w, *a); break;
            case VT_R8: case VT_DATE: put_elements<double>(w, *a); break;
            case VT_BSTR:
                for (const Bstr& s : a->data<Bstr>()) encode_string(w, s);
                break;
            case VT_VARIANT:
                for (const Variant& e : a->data<Variant>()) encode_value(w, e);
                break;
            case VT_UNKNOWN: case VT_DISPATCH:
                for (const auto& e : a->data<ComPtr<IUnknown>>()) encode_object(w, e.get());
                break;
            default: throw HResultError(DISP_E_BADVARTYPE, "array element type the format cannot carry");
        }
    }

    static void encode_value(Writer& w, const Variant& v) {
        const VARTYPE vt = v.vt();
        // The tag is the value's own type, so kinds that share a payload, such as VT_I4 and
        // VT_INT, are still told apart on reading.
        w.put(vt);
        if (vt & VT_ARRAY) return encode_array(w, v);
        switch (vt) {
            case VT_EMPTY: case VT_NULL: break;
            case VT_I1: w.put(v.as_i1()); break;
            case VT_UI1: w.put(v.as_ui1()); break;
            case VT_I2: w.put(v.as_i2()); break;
            case VT_UI2: w.put(v.as_ui2()); break;
            case VT_BOOL: w.put(v.as_bool()); break;
            case VT_I4: case VT_INT: w.put(v.as_i4()); break;
            case VT_ERROR: w.put(v.as_error()); break;
            case VT_UI4: case VT_UINT: w.put(v.as_ui4()); break;
            case VT_I8: w.put(v.as_i8()); break;
            case VT_UI8: w.put(v.as_ui8()); break;
            case VT_CY: w.put(v.as_cy().int64); break;
            case VT_R4: w.put(v.as_r4()); break;
            case VT_R8: case VT_DATE: w.put(v.as_r8()); break;
            case VT_BSTR: encode_string(w, v.as_bstr()); break;
            case VT_UNKNOWN: case VT_DISPATCH: encode_object(w, v.as_unknown()); break;
            default: throw HResultError(DISP_E_BADVARTYPE, "value type the format cannot carry");
        }
    }

    static void encode_body(Writer& w, const PropertyBag& bag) {
        w.length(bag.entries_.size(), "a bag of that many entries");
        for (const auto& e : bag.entries_) {
            w.length(e.name.size(), "a name");
            w.units(e.name);
            // The length comes before the value but is known only after it, so four bytes are
            // reserved here and filled in below. A reader needs the length to step over a value
            // whose tag it does not know.
            const std::size_t at = w.size();
            w.put(std::uint32_t{0});
            encode_value(w, e.value);
            // Leaves out the length field itself. In a bag whose only entry is "A" with a VT_I4,
            // the field is at 18 and the output ends at 28, so the value takes 28 - 18 - 4 = 6
            // bytes: 2 for the tag and 4 for the number.
            const std::size_t n = w.size() - at - 4;
            if (n >= kNullString) throw HResultError(E_INVALIDARG, "a value too large for the format");
            w.patch_u32(at, static_cast<std::uint32_t>(n));
        }
    }

    // Only the outermost bag gets the header. An empty bag encodes to 12 bytes: 4 of magic, 2 and
    // 2 of version and 4 of entry count.
    static std::vector<std::uint8_t> encode(const PropertyBag& bag) {
        std::vector<std::uint8_t> out;
        Writer w(out);
        w.bytes(kPropertyBagMagic);
        w.put(kPropertyBagMajorVersion);
        w.put(kPropertyBagMinorVersion);
        encode_body(w, bag);
        return out;
    }

    // -- decoder -------------------------------------------------------------------

    [[noreturn]] static void unknown_tag(Reader& r, std::size_t at, VARTYPE tag) {
        // UnknownTag derives from no exception class, so it cannot be taken for a format error;
        // the nearest decode_body catches it. At a minor version this reader knows, an unknown tag
        // means bad data and fails at the tag's own position.
        if (r.newer_minor) throw UnknownTag{};
        r.fail_at(at, fmt::format("unknown value tag 0x{:04X}", tag));
    }

    static Bstr decode_string(Reader& r) {
        const auto n = r.get<std::uint32_t>("string length");
        if (n == kNullString) return Bstr();
        return Bstr(r.units(n, fmt::format("a string of {} characters", n)));
    }

    static ComPtr<BagObjectRecord> decode_object(Reader& r, int level) {
        const Guid clsid = get_guid(r);
        // A null identifier stands for a null reference and no bag follows it, so decoding goes on
        // with the very next byte.
        if (clsid.is_null()) return nullptr;
        auto bag = make_object<PropertyBag>();
        decode_body(r, level + 1, *bag);
        return make_object<BagObjectRecord>(clsid, std::move(bag));
    }

    static Variant decode_array(Reader& r, VARTYPE elem, int level) {
        const auto dims = r.get<std::uint16_t>("dimension count");
        if (dims == 0) {
            // A null array that keeps its declared element type.
            SafeArray none;
            return Variant::byref(static_cast<VARTYPE>(VT_ARRAY | elem), &none).deref();
        }
        // Checked before the vector is made, so a large dimension count in a short input fails
        // without allocating for it.
        r.need(std::uint64_t{dims} * 8, fmt::format("the bounds of {} dimensions", dims));
        const std::size_t bounds_at = r.pos();
        std::vector<SafeArrayBound> bounds(dims);
        for (std::uint16_t d = 0; d < dims; ++d) {
            const std::size_t at = r.pos();
            auto& b = bounds[d];
            b.elements = r.get<std::uint32_t>("element count");
            b.lower_bound = r.get<std::int32_t>("lower bound");
            // The last index must fit in 32 bits, and the sum is made in 64 bits to test that. A
            // lower bound of 2147483646 allows 2 elements but not 3. A dimension without elements
            // has no last index and is not tested.
            if (b.elements && std::int64_t{b.lower_bound} + b.elements - 1 > std::numeric_limits<std::int32_t>::max())
                r.fail_at(at, fmt::format("dimension {}: lower bound {} with {} elements passes the largest index",
                                          d + 1, b.lower_bound, b.elements));
        }
        std::uint64_t total = 0;
        if (!element_count(bounds, &total))
            r.fail_at(bounds_at, "the element counts of the array multiply past 2^64");
        // Nothing is allocated before the bytes left could hold every element.
        if (total > r.left() / min_element_size(elem))
            r.fail("array of {} elements exceeds the {} bytes left", total, r.left());
        SafeArray a(elem, bounds);
        switch (elem) {
            case VT_I1: get_elements<std::int8_t>(r, a); break;
            case VT_UI1: {
                auto d = a.data<std::uint8_t>();
                const std::uint8_t* p = r.take(d.size(), "array elements");
                std::copy(p, p + d.size(), d.begin());
                break;
            }
            case VT_I2: case VT_BOOL: get_elements<std::int16_t>(r, a); break;
            case VT_UI2: get_elements<std::uint16_t>(r, a); break;
            case VT_I4: case VT_INT: case VT_ERROR: get_elements<std::int32_t>(r, a); break;
            case VT_UI4: case VT_UINT: get_elements<std::uint32_t>(r, a); break;
            case VT_I8: case VT_CY: get_elements<std::int64_t>(r, a); break;
            case VT_UI8: get_elements<std::uint64_t>(r, a); break;
            case VT_R4: get_elements<float>(r, a); break;
            case VT_R8: case VT_DATE: get_elements<double>(r, a); break;
            case VT_BSTR:
                for (Bstr& s : a.data<Bstr>()) s = decode_string(r);
                break;
            case VT_VARIANT:
                // Only variant elements go a level deeper here; object elements pass the array's
                // own level, and decode_object adds one for the entries of their bags. value_depth
                // counts the same way, and the two must stay in step.
                for (Variant& e : a.data<Variant>()) e = decode_value(r, level + 1);
                break;
            case VT_UNKNOWN: case VT_DISPATCH:
                // A null record leaves the element as the new array made it.
                for (auto& e : a.data<ComPtr<IUnknown>>())
                    if (auto rec = decode_object(r, level)) e = record_unknown(rec.get());
                break;
            default: break;  // not reached: the caller checked the element type
        }
        return Variant(std::move(a));
    }

    static Variant decode_value(Reader& r, int level) {
        // Stands before anything is read, so the recursion through arrays and nested bags is
        // bounded by this constant and not by the input. Values of top-level entries are at level
        // 0.
        if (level > kPropertyBagMaxDepth) r.fail("values nested deeper than {} levels", kPropertyBagMaxDepth);
        const std::size_t at = r.pos();
        const auto tag = r.get<std::uint16_t>("value tag");
        if (tag & VT_ARRAY) {
            // Only the array bit is removed. Any other flag in the tag stays in elem, and the
            // element check then rejects it as unknown.
            const VARTYPE elem = tag & ~VT_ARRAY;
            if (!is_format_array_element(elem)) unknown_tag(r, at, tag);
            return decode_array(r, elem, level);
        }
        switch (tag) {
            case VT_EMPTY: return Variant();
            case VT_NULL: return Variant::null();
            case VT_I1: return Variant::i1(r.get<std::int8_t>("value"));
            case VT_UI1: return Variant::ui1(r.get<std::uint8_t>("value"));
            case VT_I2: return Variant::i2(r.get<std::int16_t>("value"));
            case VT_UI2: return Variant::ui2(r.get<std::uint16_t>("value"));
            // Takes the 16 bits as stored, the counterpart of the raw form the encoder writes.
            case VT_BOOL: return Variant::bool_raw(r.get<std::int16_t>("value"));
            case VT_I4: return Variant::i4(r.get<std::int32_t>("value"));
            case VT_INT: return Variant::int_(r.get<std::int32_t>("value"));
            case VT_ERROR: return Variant::error(r.get<std::int32_t>("value"));
            case VT_UI4: return Variant::ui4(r.get<std::uint32_t>("value"));
            case VT_UINT: return Variant::uint_(r.get<std::uint32_t>("value"));
            case VT_I8: return Variant::i8(r.get<std::int64_t>("value"));
            case VT_UI8: return Variant::ui8(r.get<std::uint64_t>("value"));
            case VT_CY: return Variant::cy(Currency{r.get<std::int64_t>("value")});
            case VT_R4: return Variant::r4(r.get<float>("value"));
            case VT_R8: return Variant::r8(r.get<double>("value"));
            case VT_DATE: return Variant::date(r.get<double>("value"));
            case VT_BSTR: return Variant(decode_string(r));
            case VT_UNKNOWN: {
                auto rec = decode_object(r, level);
                return Variant::unknown(rec ? record_unknown(rec.get()) : nullptr);
            }
            case VT_DISPATCH: return Variant::dispatch(decode_object(r, level).get());
            default: unknown_tag(r, at, tag);
        }
    }

    static void decode_body(Reader& r, int level, PropertyBag& bag) {
        const auto count = r.get<std::uint32_t>("entry count");
        // Tested before reserve, so a false count cannot claim memory. An entry takes at least 10
        // bytes, so with 25 bytes left a count of 2 passes and 3 fails.
        if (count > r.left() / kMinEntrySize) r.fail("{} entries exceed the {} bytes left", count, r.left());
        bag.entries_.reserve(count);
        // Names of entries dropped for an unknown tag. They are remembered so that a second entry
        // of the same name is refused here as well, just as when the first one could be read.
        std::unordered_set<std::u16string> skipped;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = r.pos();
            const auto n = r.get<std::uint32_t>("name length");
            if (n == kNullString) r.fail_at(at, "an entry name cannot be null");
            std::u16string name = r.units(n, fmt::format("a name of {} characters", n));
            // write refuses such names too. Read takes its name as a NUL-terminated string and
            // could not ask for one.
            if (name.find(u'\0') != std::u16string::npos) r.fail_at(at, "an entry name cannot hold a NUL character");
            std::u16string key = folded(name);
            if (bag.index_.count(key) || skipped.count(key))
                r.fail_at(at, fmt::format("a second entry named \"{}\"", utf8(name)));
            const auto length = r.get<std::uint32_t>("value length");
            if (length > r.left())
                r.fail("the value of \"{}\" claims {} bytes but {} are left", utf8(name), length, r.left());
            // From here until restore the value can read no further than its declared length.
            // Nested bags narrow the range again for each of their own entries.
            const std::size_t end = r.limit(length);
            Variant value;
            bool known = true;
            try {
                // An unknown tag inside a nested bag is caught by that bag's own decode_body, so
                // only the innermost entry is lost and the object around it is kept. At that
                // moment end_ is still that entry's end, so skipping to it lands exactly on the
                // next one.
                value = decode_value(r, level);
            } catch (const UnknownTag&) {
                known = false;
                r.skip_to_end();
            }
            // A value that ends short of its length is an error. A skipped entry passes, since the
            // reader already stands at its end.
            if (r.left() != 0) r.fail("{} bytes after the value of \"{}\"", r.left(), utf8(name));
            // Needed on both paths, before the continue as well, or the next entry would find no
            // bytes left.
            r.restore(end);
            if (!known) {
                skipped.insert(std::move(key));
                continue;
            }
            // The size before push_back is the position the entry is about to get, so these two
            // lines cannot change places as written.
            bag.index_.emplace(std::move(key), bag.entries_.size());
            bag.entries_.push_back({std::move(name), std::move(value)});
        }
    }

    static void decode(std::span<const std::uint8_t> bytes, PropertyBag& bag) {
        Reader r(bytes);
        const std::uint8_t* magic = r.take(4, "the magic \"ZBAG\"");
        if (!std::equal(magic, magic + 4, kPropertyBagMagic)) r.fail_at(0, "not a property bag (bad magic)");
        const auto major = r.get<std::uint16_t>("format version");
        const auto minor = r.get<std::uint16_t>("format version");
        // The major version must match exactly. A higher minor version is accepted, at the price
        // of entries with tags unknown here.
        if (major != kPropertyBagMajorVersion)
            r.fail_at(4, fmt::format("format version {}.{} is not supported; this reader reads version {}.x{}",
                                     major, minor, kPropertyBagMajorVersion,
                                     major > kPropertyBagMajorVersion ? " (the file is newer)" : ""));
        // Set before the body is read, because unknown_tag consults it at every nesting level.
        r.newer_minor = minor > kPropertyBagMinorVersion;
        decode_body(r, 0, bag);
        if (r.left() != 0) r.fail("{} bytes of trailing data after the last entry", r.left());
    }
};

// ---- creator -------------------------------------------------------------------

HRESULT default_bag_object_creator(const CLSID& clsid, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
#ifdef ZETA_BAG_HAS_MODULE
    return co_create_instance(clsid, nullptr, IUnknown::iid, reinterpret_cast<void**>(out));
#else
    return report_error(REGDB_E_CLASSNOTREG, IPropertyBag::iid, kSource,
                        utf8_to_utf16(fmt::format("class {} is not registered", clsid.to_string())));
#endif
}

// Returns the creator set before, which is empty when the default was in use. Passing that value
// back restores the earlier state either way.
BagObjectCreator set_bag_object_creator(BagObjectCreator creator) {
    auto& slot = creator_slot();
    std::lock_guard lock(slot.mutex);
    return std::exchange(slot.creator, std::move(creator));
}

// ---- PropertyBag ---------------------------------------------------------------

namespace {

struct Failure {
    HRESULT hr;
    std::string text;
};

// Turns the exception in flight into a code and a message.
Failure current_failure() {
    // Rethrows to sort the exception by type, so it may be called only inside a catch block; with
    // no exception in flight, throw ends the program. FormatError and bad_alloc must stay ahead of
    // std::exception, their base, or they would come out as E_FAIL.
    try {
        throw;
    } catch (const FormatError& e) {
        return {E_INVALIDARG, e.what()};
    } catch (const HResultError& e) {
        return {e.code(), e.what()};
    } catch (const std::bad_alloc&) {
        return {E_OUTOFMEMORY, "property bag: out of memory"};
    } catch (const std::exception& e) {
        return {E_FAIL, e.what()};
    } catch (...) {
        return {E_FAIL, "property bag: unexpected failure"};
    }
}

HRESULT report(const Failure& f) { return report_error(f.hr, IPropertyBag::iid, kSource, utf8_to_utf16(f.text)); }

}  // namespace

// The result points into entries_, so it holds only until the bag next changes.
const PropertyBag::Entry* PropertyBag::find(std::u16string_view name) const {
    auto it = index_.find(folded(name));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Expects a value that has been through snapshot, since encode_object would write any other object
// as null. An existing name keeps its place and spelling: writing "Color" and then "COLOR" leaves
// one entry, "Color", with the second value.
void PropertyBag::put(std::u16string_view name, Variant value) {
    std::u16string key = folded(name);
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].value = std::move(value);
        return;
    }
    entries_.push_back({std::u16string(name), std::move(value)});
    index_.emplace(std::move(key), entries_.size() - 1);
}

// A missing name is no failure here: the default comes back as given. For a stored object this
// creates a new one and can therefore fail, and the entry's name is then put in front of the
// message.
Variant PropertyBag::read(std::u16string_view name, const Variant& default_value) const {
    const Entry* e = find(name);
    if (!e) return default_value;
    try {
        return BagCodec::materialize(e->value);
    } catch (const HResultError& x) {
        throw HResultError(x.code(), fmt::format("property bag: cannot read \"{}\": {}", utf8(name), x.what()));
    }
}

void PropertyBag::write(std::u16string_view name, const Variant& value) {
    // Names travel through the interface as NUL-terminated strings.
    if (name.find(u'\0') != std::u16string_view::npos)
        throw HResultError(E_INVALIDARG, fmt::format("property bag: the name \"{}\" holds a NUL character", utf8(name)));
    Variant v;
    try {
        // Runs to its end before the bag is touched, so a value that cannot be stored leaves the
        // earlier one in place. For an object, this is where its Save is called.
        v = BagCodec::snapshot(value, 0);
    } catch (const HResultError& x) {
        throw HResultError(x.code(), fmt::format("property bag: cannot write \"{}\": {}", utf8(name), x.what()));
    }
    put(name, std::move(v));
}

HRESULT PropertyBag::Read(const char16_t* name, Variant* value, IErrorLog* log) {
    if (!name || !value) return report_error(E_POINTER, IPropertyBag::iid, kSource, u"property bag: null argument");
    try {
        const std::u16string_view n(name);
        const Entry* e = find(n);
        // The interface call has no default to fall back on, so a missing name is an error here,
        // unlike in read.
        if (!e) throw HResultError(E_INVALIDARG, fmt::format("property bag: nothing is stored under \"{}\"", utf8(n)));
        Variant stored = read(n);
        // The type that value holds on entry is the request: VT_EMPTY takes the stored value as it
        // is, and other types ask for a conversion. value is assigned last in each branch, so a
        // failed call leaves it as it was.
        const VARTYPE want = value->vt();
        if (want == VT_EMPTY) {
            *value = std::move(stored);
        } else if (is_object_type(want) && is_object_type(stored.vt())) {
            // Objects are handed out through the interface asked for.
            if (!stored.as_unknown()) {
                *value = want == VT_DISPATCH ? Variant::dispatch(nullptr) : Variant::unknown(nullptr);
            } else if (want == VT_UNKNOWN) {
                ComPtr<IUnknown> u;
                // Asks again instead of passing the stored pointer on, because a stored
                // VT_DISPATCH value holds the object's IDispatch pointer, and the caller wants the
                // object's own answer for IUnknown.
                stored.as_unknown()->QueryInterface(IUnknown::iid, u.put_void());
                *value = Variant::unknown(u.get());
            } else {
                ComPtr<IDispatch> d;
                if (failed(stored.as_unknown()->QueryInterface(IDispatch::iid, d.put_void())) || !d)
                    throw HResultError(DISP_E_TYPEMISMATCH,
                                       fmt::format("property bag: the object under \"{}\" does not answer IDispatch", utf8(n)));
                *value = Variant::dispatch(d.get());
            }
        } else {
            Variant converted;
            // Converts into a separate variable, so that a failed conversion cannot leave half a
            // result with the caller.
            const HRESULT hr = change_type(converted, stored, want);
            if (failed(hr))
                throw HResultError(hr, fmt::format("property bag: cannot read \"{}\" of type {} as {}: {}", utf8(n),
                                                   vartype_name(stored.vt()), vartype_name(want), hresult_message(hr)));
            *value = std::move(converted);
        }
        return S_OK;
    } catch (...) {
        // The failure is sorted once and kept, since the thread's error report and the optional
        // log must carry the same code and text.
        const Failure f = current_failure();
        const HRESULT hr = report(f);
        if (log) {
            ExcepInfo info;
            info.scode = f.hr;
            info.bstrSource = Bstr(kSource);
            info.bstrDescription = Bstr::from_utf8(f.text);
            log->AddError(name, &info);
        }
        return hr;
    }
}

// Wraps write for interface callers: no exception leaves it, and the failure is reported with a
// message and returned as a code.
HRESULT PropertyBag::Write(const char16_t* name, const Variant& value) {
    if (!name) return report_error(E_POINTER, IPropertyBag::iid, kSource, u"property bag: null name");
    try {
        write(name, value);
        return S_OK;
    } catch (...) {
        return report(current_failure());
    }
}

bool PropertyBag::contains(std::u16string_view name) const { return find(name) != nullptr; }

// Names come in the order in which they were first written or decoded, with the spelling of that
// moment.
std::vector<std::u16string> PropertyBag::names() const {
    std::vector<std::u16string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

void PropertyBag::clear() noexcept {
    entries_.clear();
    index_.clear();
}

std::vector<std::uint8_t> PropertyBag::contents() const { return BagCodec::encode(*this); }

Variant PropertyBag::contents_variant() const {
    const auto bytes = contents();
    // SafeArray::vector takes a 32-bit count, so the cast below would cut a larger size short.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw HResultError(E_OUTOFMEMORY, "property bag: contents larger than one array can hold");
    SafeArray a = SafeArray::vector(VT_UI1, static_cast<std::uint32_t>(bytes.size()), 0);
    std::copy(bytes.begin(), bytes.end(), a.data<std::uint8_t>().begin());
    return Variant(std::move(a));
}

HRESULT PropertyBag::set_contents(std::span<const std::uint8_t> bytes) {
    try {
        auto fresh = make_object<PropertyBag>();
        // Decodes into a separate bag and swaps only on success, so bad input leaves this bag
        // unchanged; the old entries go away with fresh. Objects stay records at this point, and a
        // class that cannot be created shows up only when its entry is read.
        BagCodec::decode(bytes, *fresh);
        entries_.swap(fresh->entries_);
        index_.swap(fresh->index_);
        return S_OK;
    } catch (...) {
        return report(current_failure());
    }
}

HRESULT PropertyBag::set_contents(const Variant& bytes) {
    // The array pointer below points into this value, so v has to live until the bytes have been
    // decoded.
    const Variant v = bytes.is_byref() ? bytes.deref() : bytes;
    const SafeArray* a = v.as_array();
    if (v.vt() != (VT_ARRAY | VT_UI1) || !a || a->dims() != 1 || a->element_type() != VT_UI1) {
        // Adds why the value was refused, since the type name alone may look right: a
        // two-dimensional byte array gets " of 2 dimensions" after its type.
        std::string kind = vartype_name(v.vt());
        if (v.is_array() && (!a || a->is_null()))
            kind += " (a null array)";
        else if (a && a->dims() > 1)
            kind += fmt::format(" of {} dimensions", a->dims());
        else if (a && a->element_type() != VT_UI1)
            kind += " holding " + vartype_name(a->element_type());
        return report({E_INVALIDARG,
                       fmt::format("property bag: contents must be a one-dimensional VT_ARRAY|VT_UI1, not {}", kind)});
    }
    return set_contents(a->data<std::uint8_t>());
}

HRESULT PropertyBag::from_contents(const Variant& bytes, ComPtr<PropertyBag>* out) {
    if (!out) return E_POINTER;
    try {
        auto bag = make_object<PropertyBag>();
        const HRESULT hr = bag->set_contents(bytes);
        // set_contents has already reported the failure, so the code is passed on as it is, and
        // out keeps what it held.
        if (failed(hr)) return hr;
        *out = std::move(bag);
        return S_OK;
    } catch (...) {
        return report(current_failure());
    }
}

// Compares by position and exact spelling. Bags with the same entries in another order, or with
// names that differ only in case, are unequal, though find would treat those names as one.
bool PropertyBag::equals(const PropertyBag& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name != other.entries_[i].name) return false;
        if (!BagCodec::values_equal(entries_[i].value, other.entries_[i].value)) return false;
    }
    return true;
}

}  // namespace zeta::automation
