/*
 * Keeps automation values in a vector of heap-allocated entries and, beside it, a hash map from
 * folded key to a raw pointer at the entry. The vector owns the entries and fixes their order,
 * while the map serves key lookup, so an insert or remove has to change both or neither. The add
 * calls end in insert_at, and calls that take a Variant index first go through resolve, which
 * turns a position or a key into a 0-based index. Public positions count from 1, so the code
 * shifts by one wherever it crosses to the vector.
 */
#include "platform/automation/keyed_collection.h"

#include <limits>
#include <new>

#include "platform/automation/convert.h"
#include "platform/automation/error_info.h"

namespace zeta::automation {

namespace {

// Map keys are stored in this folded form, so each lookup, insert and erase on by_key_ must fold
// its key first; an unfolded key would miss its entry.
std::u16string folded(std::u16string_view key) {
    std::u16string out(key);
    for (auto& c : out) c = fold_case(c);
    return out;
}

/// An optional automation argument left out: missing, empty or null.
bool left_out(const Variant& v) { return v.is_missing() || v.is_empty() || v.is_null(); }

}  // namespace

// The map holds raw pointers into the source's entries, so a memberwise copy would point at the
// wrong collection. Each entry is cloned and the map is rebuilt on the clones.
KeyedCollection::KeyedCollection(const KeyedCollection& other) {
    items_.reserve(other.items_.size());
    by_key_.reserve(other.by_key_.size());
    for (const auto& e : other.items_) {
        items_.push_back(std::make_unique<Entry>(*e));
        if (!e->key.empty()) by_key_.emplace(folded(e->key.view()), items_.back().get());
    }
}

KeyedCollection& KeyedCollection::operator=(const KeyedCollection& other) {
    // The copy is built in full before this object changes, so an exception during copying leaves
    // the old contents intact.
    if (this != &other) {
        KeyedCollection copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// An empty key means "no key" and matches nothing, not even the items stored without one. The
// entry comes back non-const from a const member, which lets both find overloads share this
// lookup.
KeyedCollection::Entry* KeyedCollection::entry(std::u16string_view key) const noexcept {
    if (key.empty()) return nullptr;
    try {
        auto it = by_key_.find(folded(key));
        return it == by_key_.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;  // out of memory for the folded copy
    }
}

// The index must be at most size(), which callers establish through find or resolve. On failure
// neither the vector nor the map has changed.
HRESULT KeyedCollection::insert_at(std::size_t index, const Variant& value, std::u16string_view key) noexcept {
    try {
        // Counts and positions are reported as 32-bit signed integers, so the size must stay
        // within that range.
        if (items_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return E_OUTOFMEMORY;
        std::u16string fkey = folded(key);
        if (!key.empty() && by_key_.count(fkey)) return E_INVALIDARG;
        // Everything that can throw happens before the collection changes.
        items_.reserve(items_.size() + 1);
        auto e = std::make_unique<Entry>(Entry{value.deref(), key.empty() ? Bstr() : Bstr(key)});
        // The map takes the entry's address before ownership moves into the vector. The address
        // stays valid because later shifts move the unique_ptr, not the entry it owns.
        if (!key.empty()) by_key_.emplace(std::move(fkey), e.get());
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));  // fits: no throw
        return S_OK;
    } catch (...) {
        // The collection is a helper of automation objects: they report under their own names.
        return current_exception_code();
    }
}

HRESULT KeyedCollection::add(const Variant& value, std::u16string_view key) noexcept {
    return insert_at(items_.size(), value, key);
}

HRESULT KeyedCollection::add_before(const Variant& value, std::int32_t position, std::u16string_view key) noexcept {
    if (!find(position)) return DISP_E_BADINDEX;
    // Position 2 becomes index 1, so the new value takes second place and the old second item
    // moves to third.
    return insert_at(static_cast<std::size_t>(position) - 1, value, key);
}

HRESULT KeyedCollection::add_after(const Variant& value, std::int32_t position, std::u16string_view key) noexcept {
    if (!find(position)) return DISP_E_BADINDEX;
    // The 1-based position already is the index just behind that item: position 2 gives index 2,
    // and the value becomes third. The last position appends.
    return insert_at(static_cast<std::size_t>(position), value, key);
}

HRESULT KeyedCollection::add(const Variant& value, const Variant& key, const Variant& before,
                             const Variant& after) noexcept {
    try {
        // By-reference arguments are followed first, so a reference to an empty value also counts
        // as left out.
        const Variant k = key.deref(), b = before.deref(), a = after.deref();
        if (!left_out(b) && !left_out(a)) return E_INVALIDARG;
        Bstr text;
        if (!left_out(k)) {
            if (HRESULT hr = to_bstr(k, &text); failed(hr)) return hr;
        }
        std::size_t at = items_.size();
        if (!left_out(b) || !left_out(a)) {
            std::size_t index = 0;
            // With three items, a before of 2 resolves to index 1 and inserts there; an after of 2
            // resolves to the same index and inserts at 2.
            if (HRESULT hr = resolve(left_out(b) ? a : b, &index); failed(hr)) return hr;
            at = left_out(b) ? index + 1 : index;
        }
        return insert_at(at, value, text.view());
    } catch (...) {
        // The collection is a helper of automation objects: they report under their own names.
        return current_exception_code();
    }
}

HRESULT KeyedCollection::resolve(const Variant& index, std::size_t* out) const noexcept {
    try {
        const Variant v = index.deref();
        // A string is a key even when it looks like a number: "2" looks for the item keyed "2",
        // not for the second item.
        if (v.vt() == VT_BSTR) {
            const std::int32_t pos = position_of(v.as_bstr().view());
            if (pos == 0) return E_INVALIDARG;
            *out = static_cast<std::size_t>(pos) - 1;
            return S_OK;
        }
        std::int32_t pos = 0;
        const HRESULT hr = to_i4(v, &pos);
        // A number too large for 32 bits cannot name an item, so it is reported like any other
        // position out of range.
        if (hr == DISP_E_OVERFLOW) return DISP_E_BADINDEX;
        if (failed(hr)) return hr;
        if (pos < 1 || static_cast<std::size_t>(pos) > items_.size()) return DISP_E_BADINDEX;
        *out = static_cast<std::size_t>(pos) - 1;
        return S_OK;
    } catch (...) {
        // The collection is a helper of automation objects: they report under their own names.
        return current_exception_code();
    }
}

HRESULT KeyedCollection::item(std::int32_t position, Variant* out) const noexcept {
    if (!out) return E_POINTER;
    const Variant* v = find(position);
    if (!v) return DISP_E_BADINDEX;
    try {
        *out = *v;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;  // only the copy can fail
    }
}

HRESULT KeyedCollection::item(std::u16string_view key, Variant* out) const noexcept {
    if (!out) return E_POINTER;
    const Variant* v = find(key);
    if (!v) return E_INVALIDARG;
    try {
        *out = *v;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;  // only the copy can fail
    }
}

HRESULT KeyedCollection::item_index(const Variant& index, Variant* out) const noexcept {
    if (!out) return E_POINTER;
    std::size_t i = 0;
    if (HRESULT hr = resolve(index, &i); failed(hr)) return hr;
    return item(static_cast<std::int32_t>(i + 1), out);
}

// The pointer stays valid while other items are added or removed, because entries do not move in
// memory. It ends when its own item is removed or the collection is cleared or assigned.
const Variant* KeyedCollection::find(std::int32_t position) const noexcept {
    if (position < 1 || static_cast<std::size_t>(position) > items_.size()) return nullptr;
    return &items_[static_cast<std::size_t>(position) - 1]->value;
}

const Variant* KeyedCollection::find(std::u16string_view key) const noexcept {
    const Entry* e = entry(key);
    return e ? &e->value : nullptr;
}

Variant* KeyedCollection::find(std::int32_t position) noexcept {
    // The static_cast selects the const overload; without it this call would recurse into itself.
    return const_cast<Variant*>(static_cast<const KeyedCollection*>(this)->find(position));
}

Variant* KeyedCollection::find(std::u16string_view key) noexcept {
    Entry* e = entry(key);
    return e ? &e->value : nullptr;
}

// The hash finds the entry, then a scan compares addresses to learn its position, since entries do
// not record where they stand.
std::int32_t KeyedCollection::position_of(std::u16string_view key) const noexcept {
    const Entry* e = entry(key);
    if (!e) return 0;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == e) return static_cast<std::int32_t>(i + 1);
    return 0;
}

HRESULT KeyedCollection::key_of(std::int32_t position, Bstr* out) const noexcept {
    if (!out) return E_POINTER;
    if (position < 1 || static_cast<std::size_t>(position) > items_.size()) return DISP_E_BADINDEX;
    try {
        *out = items_[static_cast<std::size_t>(position) - 1]->key;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;  // only the copy can fail
    }
}

HRESULT KeyedCollection::remove(std::int32_t position) noexcept {
    if (position < 1 || static_cast<std::size_t>(position) > items_.size()) return DISP_E_BADINDEX;
    const auto it = items_.begin() + (position - 1);
    try {
        // The map entry goes first because folding the key can run out of memory, and because the
        // key is still needed from the live entry.
        if (!(*it)->key.empty()) by_key_.erase(folded((*it)->key.view()));
    } catch (...) {
        return E_OUTOFMEMORY;  // the folded copy; nothing changed
    }
    // Later items move down one: after removing position 2 of 3, the old third item answers to 2.
    items_.erase(it);
    return S_OK;
}

HRESULT KeyedCollection::remove(std::u16string_view key) noexcept {
    const std::int32_t pos = position_of(key);
    return pos == 0 ? E_INVALIDARG : remove(pos);
}

HRESULT KeyedCollection::remove_index(const Variant& index) noexcept {
    std::size_t i = 0;
    if (HRESULT hr = resolve(index, &i); failed(hr)) return hr;
    return remove(static_cast<std::int32_t>(i + 1));
}

void KeyedCollection::clear() noexcept {
    // The map is emptied before the entries are destroyed, so it does not hold pointers to dead
    // entries in between.
    by_key_.clear();
    items_.clear();
}

}  // namespace zeta::automation
