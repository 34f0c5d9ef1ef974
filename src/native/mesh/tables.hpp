// The local node positions that the mesh operations pick from cells: the
// facets of each cell type, and the edges of a hexahedron.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvex::native::mesh {

// Facets of one facet type of a cell: `count` facets of `nodes` nodes, each
// listed by the positions of its nodes within the cell, in the facet's own
// node order.
struct Picks {
    std::string_view type;
    int count;
    int nodes;
    const int* positions;  // count × nodes
};

struct FacetEntry {
    std::string_view cell_type;
    Picks groups[2];
    int group_count;
};

namespace detail {
inline constexpr int line_facets[] = {0, 1};
inline constexpr int triangle_facets[] = {0, 1, 1, 2, 2, 0};
inline constexpr int triangle6_facets[] = {0, 1, 3, 1, 2, 4, 2, 0, 5};
inline constexpr int quad_facets[] = {0, 1, 1, 2, 2, 3, 3, 0};
inline constexpr int quad8_facets[] = {0, 1, 4, 1, 2, 5, 2, 3, 6, 3, 0, 7};
inline constexpr int tetra_facets[] = {0, 1, 3, 1, 2, 3, 2, 0, 3, 0, 2, 1};
inline constexpr int tetra10_facets[] = {0, 1, 3, 4, 8, 7, 1, 2, 3, 5, 9, 8, 2, 0, 3, 6, 7, 9, 0, 2, 1, 6, 5, 4};
inline constexpr int hexahedron_facets[] = {0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 1, 2, 6, 5, 2, 3, 7, 6, 3, 0, 4, 7};
inline constexpr int hexahedron20_facets[] = {
    0, 3, 2, 1, 11, 10, 9, 8,  4, 5, 6, 7, 12, 13, 14, 15,  0, 1, 5, 4, 8, 17, 12, 16,
    1, 2, 6, 5, 9, 18, 13, 17,  2, 3, 7, 6, 10, 19, 14, 18,  3, 0, 4, 7, 11, 16, 15, 19};
inline constexpr int wedge_triangles[] = {0, 1, 2, 3, 5, 4};
inline constexpr int wedge_quads[] = {0, 2, 5, 3, 0, 3, 4, 1, 1, 4, 5, 2};
inline constexpr int pyramid_triangles[] = {0, 1, 4, 1, 2, 4, 2, 3, 4, 3, 0, 4};
inline constexpr int pyramid_quads[] = {0, 3, 2, 1};
inline constexpr int hexahedron_edges[] = {0, 1, 1, 2, 2, 3, 3, 0, 4, 5, 5, 6, 6, 7, 7, 4, 0, 4, 1, 5, 2, 6, 3, 7};
}  // namespace detail

// Facet types of a cell type come in this order (triangles before quads).
inline constexpr FacetEntry facet_table[] = {
    {"line", {{"vertex", 2, 1, detail::line_facets}}, 1},
    {"line3", {{"vertex", 2, 1, detail::line_facets}}, 1},
    {"triangle", {{"line", 3, 2, detail::triangle_facets}}, 1},
    {"triangle6", {{"line3", 3, 3, detail::triangle6_facets}}, 1},
    {"quad", {{"line", 4, 2, detail::quad_facets}}, 1},
    {"quad8", {{"line3", 4, 3, detail::quad8_facets}}, 1},
    {"tetra", {{"triangle", 4, 3, detail::tetra_facets}}, 1},
    {"tetra10", {{"triangle6", 4, 6, detail::tetra10_facets}}, 1},
    {"hexahedron", {{"quad", 6, 4, detail::hexahedron_facets}}, 1},
    {"hexahedron20", {{"quad8", 6, 8, detail::hexahedron20_facets}}, 1},
    {"wedge", {{"triangle", 2, 3, detail::wedge_triangles}, {"quad", 3, 4, detail::wedge_quads}}, 2},
    {"pyramid", {{"triangle", 4, 3, detail::pyramid_triangles}, {"quad", 1, 4, detail::pyramid_quads}}, 2},
};

// The entry of a cell type, or null for types without facets.
inline const FacetEntry* facets_of(std::string_view cell_type) {
    for (const FacetEntry& entry : facet_table)
        if (entry.cell_type == cell_type) return &entry;
    return nullptr;
}

// The twelve edges of a hexahedron; the midpoint of edge e is node 8 + e of a
// hexahedron20.
inline constexpr Picks hexahedron_edges = {"line", 12, 2, detail::hexahedron_edges};

// The most nodes a pick has.
inline constexpr int max_pick_nodes = 8;

}  // namespace quorvex::native::mesh
