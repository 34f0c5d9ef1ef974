// Stable sorting of indexed 64-bit keys.
#pragma once

#include <cstdint>
#include <vector>

#include "native/host.hpp"

namespace quorvex::native::mesh {

struct Keyed {
    std::uint64_t key;
    std::uint64_t index;
};

// Sorts `items` by key, stably, one byte at a time from the lowest; bytes that
// are the same in every key cost nothing.  `scratch` is working space.
void radix_sort(std::vector<Keyed>& items, std::vector<Keyed>& scratch, Host& host);

}  // namespace quorvex::native::mesh
