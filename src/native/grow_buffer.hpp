// An array of plain values that grows by realloc(), which large blocks do
// by remapping pages instead of copying them: collecting an unknown number
// of values costs about one pass over the memory, not three.
#pragma once

#include <cstdlib>
#include <new>
#include <type_traits>

namespace quorvex::native {

template <class T>
class GrowBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer&) = delete;
    GrowBuffer& operator=(const GrowBuffer&) = delete;
    ~GrowBuffer() { std::free(data_); }

    void push_back(T value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }
    std::size_t size() const { return size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    void grow() {
        const std::size_t capacity = capacity_ ? capacity_ * 2 : 4096;
        void* data = std::realloc(data_, capacity * sizeof(T));
        if (!data) throw std::bad_alloc();
        data_ = static_cast<T*>(data);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace quorvex::native
