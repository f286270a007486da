#pragma once
// Large byte buffers (a blob read whole, a decompressed payload, an answer body) are touched once,
// page by page, as they fill. Backed by transparent huge pages they take one fault per 2 MiB
// instead of 512; on a virtual machine, where a fault is dear, that is most of the cost of
// filling them.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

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

// A byte buffer of its own allocation whose bytes in use may lie anywhere inside it: a reader can
// keep room in front of what it reads and transform it in place, and the result is handed on (to
// the answer that sends it) without a copy. Room is never zero-filled first: its user writes the
// bytes it puts in use. Moves, never copies.
class ByteBlock {
public:
    ByteBlock() = default;
    // `capacity` bytes, none in use; throws std::bad_alloc.
    explicit ByteBlock(std::size_t capacity)
        : raw_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), base_(raw_.get()), capacity_(capacity) {
        advise_huge_pages(base_, capacity_);
    }
    // Takes over `bytes`, all of them in use.
    explicit ByteBlock(std::vector<std::uint8_t> bytes)
        : adopted_(std::move(bytes)), base_(adopted_.data()), capacity_(adopted_.size()), size_(adopted_.size()) {}

    ByteBlock(ByteBlock&& o) noexcept { *this = std::move(o); }
    ByteBlock& operator=(ByteBlock&& o) noexcept {
        raw_ = std::move(o.raw_);
        adopted_ = std::move(o.adopted_);
        base_ = std::exchange(o.base_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
        offset_ = std::exchange(o.offset_, 0);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }

    // The whole allocation.
    std::span<std::uint8_t> whole() noexcept { return {base_, capacity_}; }
    // The bytes in use.
    std::span<std::uint8_t> bytes() noexcept { return {base_ + offset_, size_}; }
    std::span<const std::uint8_t> bytes() const noexcept { return {base_ + offset_, size_}; }
    std::size_t offset() const noexcept { return offset_; }
    std::size_t size() const noexcept { return size_; }

    // The bytes in use as a vector: the one taken over when all of it is in use, else a copy.
    std::vector<std::uint8_t> to_vector() && {
        if (!raw_ && offset_ == 0 && size_ == adopted_.size()) return std::move(adopted_);
        std::vector<std::uint8_t> out;
        reserve_large(out, size_);
        out.assign(base_ + offset_, base_ + offset_ + size_);
        return out;
    }

    // Puts [offset, offset + size) of the allocation in use.
    void use(std::size_t offset, std::size_t size) {
        if (offset > capacity_ || size > capacity_ - offset) throw std::out_of_range("ByteBlock::use past the capacity");
        offset_ = offset;
        size_ = size;
    }

private:
    std::unique_ptr<std::uint8_t[]> raw_;
    std::vector<std::uint8_t> adopted_;
    std::uint8_t* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tdlib::fs
