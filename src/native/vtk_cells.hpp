// VTK's flat cell layout: every cell as its node count followed by its
// point indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "native/strided.hpp"

namespace quorvex::native {

// Writes `cells` rows of `columns` point indices (the rows of `data`) to
// `out`, each row preceded by `count`: cells * (columns + 1) values.  Stops
// at the first index that names none of `points` points, and gives it: VTK
// would read outside its points with it.  Each index is read once.
// Defined for the signed integer types and the unsigned ones up to 32 bits,
// whose values all fit into int64.
template <class Index>
std::optional<std::int64_t> write_vtk_cells(Strided<const Index> data, std::size_t cells, std::size_t columns,
                                            std::int64_t count, std::size_t points, std::int64_t* out);

}  // namespace quorvex::native
