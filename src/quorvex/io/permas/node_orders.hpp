// The order in which PERMAS element lines list the nodes of second-order
// cells: position j of the line holds the cell's node order[j].  The writer
// permutes by these tables and the reader undoes them.
#pragma once

#include <string_view>
#include <vector>

namespace quorvex::permas {

struct NodeOrder {
    std::string_view cell_type;
    std::vector<int> order;
};

inline const NodeOrder node_orders[] = {
    {"tetra10", {0, 4, 1, 5, 2, 6, 7, 8, 9, 3}},                             // tet10_order
    {"triangle6", {0, 3, 1, 4, 2, 5}},                                       // tria6_order
    {"quad9", {0, 4, 1, 7, 8, 5, 3, 6, 2}},                                  // quad9_order
    {"wedge15", {0, 6, 1, 7, 2, 8, 9, 10, 11, 3, 12, 4, 13, 5, 14}},         // wedge15_order
};

// The order of a cell type, or null when its nodes keep the row's order.
inline const std::vector<int>* node_order(std::string_view cell_type) {
    for (const auto& entry : node_orders)
        if (entry.cell_type == cell_type) return &entry.order;
    return nullptr;
}

}  // namespace quorvex::permas
