// Room from a fixed block kept inside a per-request object, for the many small allocations a request
// makes; what does not fit (or needs a stricter alignment) comes from the heap.
#pragma once

#include <cstddef>
#include <new>

namespace taloran::web::detail {

inline void* bump_allocate(unsigned char* block, std::size_t capacity, std::size_t& used, std::size_t size,
                           std::size_t align) {
    std::size_t at = (used + align - 1) / align * align;
    if (align <= alignof(std::max_align_t) && at + size <= capacity) {
        used = at + size;
        return block + at;
    }
    return ::operator new(size, std::align_val_t(align));
}

}  // namespace taloran::web::detail
