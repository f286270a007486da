#pragma once
// Large byte buffers (a blob read whole, a decompressed payload, an answer body) are touched once,
// page by page, as they fill. Backed by transparent huge pages they take one fault per 2 MiB
// instead of 512; on a virtual machine, where a fault is dear, that is most of the cost of
// filling them.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace tdlib::fs {

// Below this a buffer is not worth a huge page: the kernel would round it up.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{4} << 20;

// Asks for huge pages over the whole pages inside [p, p + n); a refusal changes nothing.
inline void advise_huge_pages(void* p, std::size_t n) noexcept {
    if (n < kLargeBufferBytes) return;
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// `reserve(n)` on a vector or string, followed by the advice when the buffer is large; call it
// before the buffer is filled (or resized, which fills it).
template <class Buffer>
void reserve_large(Buffer& b, std::size_t n) {
    b.reserve(n);
    if (n >= kLargeBufferBytes) advise_huge_pages(b.data(), b.capacity());
}

}  // namespace tdlib::fs
