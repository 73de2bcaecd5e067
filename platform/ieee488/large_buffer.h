// Storage for blocks of megabytes: the kernel is asked to back it with huge pages
// where it offers them on request, so that filling a fresh 10 MB buffer takes a few
// page faults instead of thousands. Only a hint: nothing changes where it is not
// honoured.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zeta::ieee488 {

/// Below this a buffer is left as the allocator gives it.
inline constexpr std::size_t kLargeBuffer = std::size_t{4} << 20;

/// Advises the whole 2 MB pages inside [data, data + bytes) for huge pages.
inline void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (bytes < kLargeBuffer) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

/// Reserves room for n more elements, advising it for huge pages when it is new
/// and large; the elements are written afterwards.
template <class T>
void reserve_large(std::vector<T>& v, std::size_t n) {
    const std::size_t want = v.size() + n;
    if (want <= v.capacity()) return;
    v.reserve(want);
    advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace zeta::ieee488
