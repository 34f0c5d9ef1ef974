// The PERMAS dat reader: the keyword loop and its block readers, over a
// TextSource.  Each block reader leaves the source at the line that ended
// its block.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorvex/io/permas/text_source.hpp"
#include "runtime/function.hpp"

namespace quorvex::permas {

// point_gids: node id to point index.  Ids are kept natively; ids beyond
// 64 bits, which no mesh has but a file may hold, in a dictionary.
class NodeIds {
public:
    void set(std::string_view id_text, std::int64_t index);
    // The index of a node id, or the KeyError of a dictionary lookup.
    std::int64_t at(std::string_view id_text) const;
    py::dict to_dict() const;

private:
    std::int64_t find(std::int64_t id) const;

    // Ids within a range not much larger than their count go in a vector.
    bool dense_ = true;
    std::int64_t base_ = 0;
    std::vector<std::int64_t> dense_index_;
    std::unordered_map<std::int64_t, std::int64_t> map_;
    std::vector<std::int64_t> order_;  // first appearance, for the dictionary
    py::dict big_;
};

struct Nodes {
    py::object points;
    NodeIds ids;
};

// _read_nodes
Nodes read_nodes(const rt::Env& env, TextSource& source);

// _read_cells, with the ids of the last node block or any mapping.
std::pair<py::object, py::object> read_cells(const rt::Env& env, TextSource& source, std::string_view line0,
                                             const NodeIds& ids);
std::pair<py::object, py::object> read_cells(const rt::Env& env, TextSource& source, std::string_view line0,
                                             py::handle point_gids);

// read_set
py::object read_set(const rt::Env& env, TextSource& source, py::handle params_map);

// get_param_map
py::dict get_param_map(const rt::Env& env, py::handle word, py::handle required_keys);

// read_buffer: the keyword loop and the mesh it makes.
py::object read_buffer(const rt::Env& env, TextSource& source);

}  // namespace quorvex::permas
