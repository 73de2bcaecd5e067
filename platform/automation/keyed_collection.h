// Keyed collection: an ordered list of automation values, positions counted from 1,
// each value optionally under a string key that is unique without regard to letter
// case (ASCII and Latin-1 letters fold, as equals_ignore_case does).
//
// Lookup by key is a hash of the folded key; lookup by position is direct. Adding
// or removing in the middle moves the later items (a vector). Not thread-safe: like
// the apartment objects that hold one, it is used from one thread at a time.
//
// Failures: DISP_E_BADINDEX for a position that names no item, E_INVALIDARG for a
// key that names no item and for a key already in use on add (the collection is
// then unchanged), E_POINTER for a null out parameter, E_OUTOFMEMORY. The members
// return codes only; the automation member that uses the collection reports the
// error information.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/automation/bstr.h"
#include "platform/automation/hresult.h"
#include "platform/automation/variant.h"

namespace zeta::automation {

class KeyedCollection {
public:
    /// One item: its value and its key (a null string when it has none).
    struct Entry {
        Variant value;
        Bstr key;
    };

    /// Iterates the entries in order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        reference operator*() const { return **it_; }
        pointer operator->() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++it_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

    private:
        friend class KeyedCollection;
        using Base = std::vector<std::unique_ptr<Entry>>::const_iterator;
        explicit const_iterator(Base it) : it_(it) {}
        Base it_;
    };

    KeyedCollection() = default;
    ~KeyedCollection() = default;
    KeyedCollection(const KeyedCollection& other);
    KeyedCollection& operator=(const KeyedCollection& other);
    KeyedCollection(KeyedCollection&&) noexcept = default;
    KeyedCollection& operator=(KeyedCollection&&) noexcept = default;

    std::int32_t count() const noexcept { return static_cast<std::int32_t>(items_.size()); }
    bool empty() const noexcept { return items_.empty(); }
    const_iterator begin() const noexcept { return const_iterator(items_.begin()); }
    const_iterator end() const noexcept { return const_iterator(items_.end()); }

    /// Appends value (by-reference values are stored as what they point at), under
    /// key unless key is empty.
    HRESULT add(const Variant& value, std::u16string_view key = {}) noexcept;
    /// Inserts value before / after the item at position.
    HRESULT add_before(const Variant& value, std::int32_t position, std::u16string_view key = {}) noexcept;
    HRESULT add_after(const Variant& value, std::int32_t position, std::u16string_view key = {}) noexcept;
    /// Add as automation clients call it. key, before and after may each be left out
    /// (missing, empty or null); a key is converted to text, and an empty text is no
    /// key. before or after (not both: E_INVALIDARG) is a position (any number,
    /// converted) or the key of an item (a string).
    HRESULT add(const Variant& value, const Variant& key, const Variant& before, const Variant& after) noexcept;

    /// Copy of the item at position (1-based) or under key.
    HRESULT item(std::int32_t position, Variant* out) const noexcept;
    HRESULT item(std::u16string_view key, Variant* out) const noexcept;
    HRESULT item(const char16_t* key, Variant* out) const noexcept { return item(std::u16string_view(key), out); }
    /// Item as automation clients call it: a string is a key, anything else is
    /// converted to a position (DISP_E_BADINDEX when out of range, the conversion's
    /// code when it cannot be converted).
    HRESULT item_index(const Variant& index, Variant* out) const noexcept;
    template <class V, std::enable_if_t<std::is_same_v<V, Variant>, int> = 0>
    HRESULT item(const V& index, Variant* out) const noexcept {
        return item_index(index, out);
    }

    /// The stored value itself, or null when there is no such item.
    const Variant* find(std::int32_t position) const noexcept;
    const Variant* find(std::u16string_view key) const noexcept;
    Variant* find(std::int32_t position) noexcept;
    Variant* find(std::u16string_view key) noexcept;
    bool contains(std::u16string_view key) const noexcept { return find(key) != nullptr; }
    /// Position of the item under key, 0 when there is none (a linear search).
    std::int32_t position_of(std::u16string_view key) const noexcept;
    /// Key of the item at position; a null string when it has none.
    HRESULT key_of(std::int32_t position, Bstr* out) const noexcept;

    HRESULT remove(std::int32_t position) noexcept;
    HRESULT remove(std::u16string_view key) noexcept;
    HRESULT remove(const char16_t* key) noexcept { return remove(std::u16string_view(key)); }
    /// Remove as automation clients call it; the index is read as item_index reads it.
    HRESULT remove_index(const Variant& index) noexcept;
    template <class V, std::enable_if_t<std::is_same_v<V, Variant>, int> = 0>
    HRESULT remove(const V& index) noexcept {
        return remove_index(index);
    }
    void clear() noexcept;

private:
    /// Inserts before the item at index (0-based; size() appends).
    HRESULT insert_at(std::size_t index, const Variant& value, std::u16string_view key) noexcept;
    /// 0-based index of the item an automation index names.
    HRESULT resolve(const Variant& index, std::size_t* out) const noexcept;
    Entry* entry(std::u16string_view key) const noexcept;

    std::vector<std::unique_ptr<Entry>> items_;
    std::unordered_map<std::u16string, Entry*> by_key_;  // folded key -> entry
};

}  // namespace zeta::automation
