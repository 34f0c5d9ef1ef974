// Large working buffers of native kernels.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace quorvex::native {

struct Free {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using Buffer = std::unique_ptr<T[], Free>;

// n values of T, not initialized.  A large buffer asks for huge pages, as
// NumPy does for its large arrays: its first touch then faults once per huge
// page rather than once per page, which on some machines costs as much as
// the work done in it.
template <class T>
Buffer<T> uninitialized(std::size_t n) {
    static_assert(std::is_trivial_v<T>);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = (n ? n : 1) * sizeof(T);
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (bytes >= (std::size_t{1} << 22)) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + 4095) & ~std::uintptr_t{4095};
        const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
        // Advice only: where it is not taken, nothing changes but the time.
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
    return Buffer<T>(static_cast<T*>(p));
}

}  // namespace quorvex::native
