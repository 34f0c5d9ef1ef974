// add_outer_normals and add_boundary_cells.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/mesh/rows.hpp"
#include "native/mesh/tables.hpp"
#include "quorvex/mesh/members.hpp"
#include "quorvex/mesh/support.hpp"
#include "runtime/arrays.hpp"
#include "runtime/commit.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {

namespace {

namespace nm = native::mesh;

// One block's share of the facets of one facet type.
struct Source {
    // The block's cell table, one row of point indices per cell.
    py::object data;
    // The columns of each row that form each facet: count facets of nodes points each, with
    // positions holding count * nodes column numbers, facet by facet.
    nm::Picks picks;
};

// The element type a pointer points to, without const, used to cast each int64 value to the output
// table's own type.
template <class P>
using Element = std::remove_const_t<std::remove_pointer_t<P>>;

// The facets that occur once among all facets of the sources, computed
// natively; nothing when the kernel does not take the arrays.
std::optional<py::object> boundary_native(py::handle np, const std::vector<Source>& sources) {
    std::vector<rt::ArrayIn> ins;
    py::list dtypes;
    for (const Source& source : sources) {
        auto in = rt::intake(source.data, {rt::ints, 2});
        // needed is one more than the largest picked column, e.g. positions up to 3 need at least
        // 4 columns; a narrower table gives way to the generic path.
        int needed = 0;
        for (int k = 0; k < source.picks.count * source.picks.nodes; ++k)
            needed = std::max(needed, source.picks.positions[k] + 1);
        if (!in || in->shape()[1] < static_cast<std::size_t>(needed)) return std::nullopt;
        // Stacking keeps a byte order that is not the machine's in some NumPy versions.
        py::object dtype = source.data.attr("dtype");
        if (!dtype.attr("isnative").cast<bool>()) return std::nullopt;
        dtypes.append(dtype);
        ins.push_back(std::move(*in));
    }
    // The type of the stacked table, whose bytes order the rows.
    py::object dtype = np.attr("result_type")(*dtypes);
    const std::string kind = py::str(dtype.attr("kind"));
    const int bytes = dtype.attr("itemsize").cast<int>();
    // Only signed ints and unsigned ints narrower than 8 bytes are taken, so every value fits the
    // int64 buffers used below; anything else goes to the generic path.
    if (!(kind == "i" || (kind == "u" && bytes < 8))) return std::nullopt;

    auto& host = rt::interpreter_host();
    const int nodes = sources[0].picks.nodes;
    std::vector<std::size_t> first_ids;
    std::size_t rows = 0, id_space = 0;
    // each walks every source's picked facets in source order; the passes below rely on that same
    // order, so first_ids[s] matches source s.
    const auto each = [&](auto&& fn) {
        for (std::size_t s = 0; s < sources.size(); ++s)
            visit_picks(ins[s], sources[s].picks, [&](const auto& picked) { fn(s, picked); });
    };
    // Gives each source a contiguous range of facet ids: with id spaces of 100 and 40, the sources
    // start at 0 and 100, and id_space ends at 140.
    each([&](std::size_t, const auto& picked) {
        first_ids.push_back(id_space);
        rows += picked.size();
        id_space += picked.id_space();
    });
    if (!nm::RowGroups::fits(rows, id_space)) return std::nullopt;
    std::vector<std::uint32_t> once;  // ids of the facets that occur once, in NumPy's order
    {
        const rt::Unlocked unlocked;
        std::vector<std::int64_t> sorted_rows;
        std::vector<std::uint32_t> ids;
        {
            nm::RowGroups groups(rows, nodes);
            bool dense = true;
            // count must succeed for every source before any row is placed; otherwise the native
            // attempt is dropped.
            each([&](std::size_t, const auto& picked) { dense = dense && groups.count(picked, host); });
            if (!dense) return std::nullopt;
            // Rows are placed under global ids, first_ids[s] plus the source's own id, so one
            // group can mix facets of several blocks.
            each([&](std::size_t s, const auto& picked) { groups.place(picked, first_ids[s], host); });
            // Only groups of one row are kept: a facet shared by two cells is interior, and one
            // seen once lies on the boundary.
            const auto once_only = [](std::size_t n) { return n == 1; };
            groups.for_each_group(host, once_only, [&](const std::int64_t* values, const std::uint32_t* copies, std::size_t) {
                sorted_rows.insert(sorted_rows.end(), values, values + nodes);
                ids.push_back(copies[0]);
            });
        }
        // byte_order ranks the kept sorted rows by their bytes at the stacked dtype's width, and
        // the ids are reordered to match.
        for (const std::size_t k : nm::byte_order(sorted_rows.data(), ids.size(), static_cast<std::size_t>(nodes), bytes, host))
            once.push_back(ids[k]);
    }

    py::object boundary = np.attr("empty")(py::make_tuple(once.size(), nodes), "dtype"_a = dtype);
    const auto out = rt::intake(boundary, {rt::ints, 2, false, rt::Access::in_place});
    if (!out) throw std::logic_error("a new table is not writable");
    {
        const rt::Unlocked unlocked;
        // One int64 row of nodes values per kept facet, filled in that facet's original, unsorted
        // node order.
        std::vector<std::int64_t> values(once.size() * static_cast<std::size_t>(nodes));
        each([&](std::size_t s, const auto& picked) {
            const std::size_t end = first_ids[s] + picked.id_space();
            for (std::size_t i = 0; i < once.size(); ++i) {
                // Each id falls in exactly one source's range [first_ids[s], end), so each output
                // row is written once.
                if (once[i] < first_ids[s] || once[i] >= end) continue;
                const std::size_t id = once[i] - first_ids[s];
                // A local id holds the cell row above the low pick_bits bits and the facet index
                // in them; get copies that facet's nodes from that row.
                picked.get(static_cast<int>(id & ((1u << nm::pick_bits) - 1)), id >> nm::pick_bits,
                           &values[i * static_cast<std::size_t>(nodes)]);
            }
        });
        out->visit_in_place([&](auto* p) {
            for (std::size_t i = 0; i < values.size(); ++i) p[i] = static_cast<Element<decltype(p)>>(values[i]);
        });
    }
    return boundary;
}

// The same as the array operations of the algorithm: facet tables stacked,
// rows sorted, npx's unique_rows, and the rows that occur once.
py::object boundary_generic(const rt::Env& env, const std::vector<Source>& sources) {
    py::object np = env.global("np");
    py::list tables;
    for (const Source& source : sources) {
        py::list positions;
        for (int f = 0; f < source.picks.count; ++f) {
            py::list facet;
            for (int k = 0; k < source.picks.nodes; ++k) facet.append(source.picks.positions[f * source.picks.nodes + k]);
            positions.append(facet);
        }
        // data.T indexed by the (count, nodes) positions has shape (count, nodes, cells); after
        // moveaxis, reshape and transpose, row f * cells + c holds facet f of cell c.
        py::object picked = source.data.attr("T")[np.attr("array")(positions)];
        tables.append(np.attr("moveaxis")(picked, 0, 1).attr("reshape")(source.picks.nodes, -1).attr("T"));
    }
    py::object facets = np.attr("vstack")(tables);
    // Sorting within each row makes the same facet match whatever node order its cells use, while
    // facets keeps the original order.
    py::object sorted_facets = np.attr("sort")(facets, "axis"_a = 1);
    py::object unique = env.global("npx").attr("unique_rows")(sorted_facets, "return_index"_a = true,
                                                             "return_counts"_a = true);
    py::object idx = unique[py::int_(1)], counts = unique[py::int_(2)];
    // Rows seen once are the boundary facets, taken from facets at the index unique_rows returns,
    // so they keep a cell's node order.
    return facets[idx[rt::compare(counts, py::int_(1), Py_EQ)]];
}

bool has_tag(py::handle cell_block, const char* tag) { return cell_block.attr("tags").contains(tag); }

// The blocks that add_boundary_cells appends to `cells`, one per facet type,
// made without changing anything.
py::list boundary_blocks(const rt::Env& env, py::handle cells) {
    // Every block is looked up before anything is computed.
    std::vector<std::pair<py::object, const nm::FacetEntry*>> blocks;
    // Every type is checked before any facet is computed, so an unsupported block raises
    // ValueError with nothing done.
    for (py::handle cell_block : cells) {
        py::object type = cell_block.attr("type");
        const nm::FacetEntry* entry = nullptr;
        if (PyUnicode_Check(type.ptr())) {
            Py_ssize_t size;
            // A type that is not str, or whose UTF-8 conversion fails (that error is cleared),
            // finds no entry and raises the same ValueError.
            if (const char* text = PyUnicode_AsUTF8AndSize(type.ptr(), &size))
                entry = nm::facets_of(std::string_view(text, static_cast<std::size_t>(size)));
            else
                PyErr_Clear();
        }
        if (!entry)
            throw py::value_error("extract_boundary() doesn't work for " + rt::format(type).cast<std::string>() + " cells");
        blocks.emplace_back(cell_block.attr("data"), entry);
    }

    // Facet types in the order in which they first appear.
    std::vector<std::pair<std::string_view, std::vector<Source>>> all_facets;
    for (const auto& [data, entry] : blocks) {
        for (int g = 0; g < entry->group_count; ++g) {
            const nm::Picks& picks = entry->groups[g];
            // A linear search keeps facet types in first-appearance order, so a facet type shared
            // by several blocks becomes one list of sources.
            auto it = all_facets.begin();
            while (it != all_facets.end() && it->first != picks.type) ++it;
            if (it == all_facets.end()) it = all_facets.insert(it, {picks.type, {}});
            it->second.push_back({data, picks});
        }
    }

    py::object np = env.global("np");
    py::object cell_block_type = env.global("meshio").attr("CellBlock");
    py::list added;
    for (const auto& [facet_type, sources] : all_facets) {
        // The native result is tried first; an empty optional falls back to the generic NumPy
        // version.
        auto boundary_facets = boundary_native(np, sources);
        if (!boundary_facets) boundary_facets = boundary_generic(env, sources);
        // Each new block is tagged boundary, the tag add_outer_normals uses to choose the blocks
        // that get normals.
        added.append(cell_block_type(py::str(std::string(facet_type)), *boundary_facets,
                                     "tags"_a = rt::make_list("boundary")));
    }
    return added;
}

// Plans appending `added` to `cells`, the mesh's block list, and one None
// per block to every list of cell data and cell sets.
void append_blocks(rt::Commit& commit, py::handle self, py::handle cells, const py::list& added) {
    if (added.empty()) return;
    commit.extend(cells, added);
    for (const char* field : {"cell_data", "cell_sets"}) {
        py::object lists = self.attr(field);
        for (const auto& [name, entries] : rt::items(lists)) {
            // Each entry is copied into a new list and padded with one None per added block,
            // keeping cell data and sets aligned with cells: 2 blocks plus 1 added give lists of
            // 3.
            auto list = py::reinterpret_steal<py::list>(PySequence_List(entries.ptr()));
            if (!list) throw py::error_already_set();
            for (std::size_t k = 0; k < added.size(); ++k) list.append(py::none());
            commit.set_item(lists, name, list);
        }
    }
}

}  // namespace

void add_outer_normals(const rt::Env& env, py::handle self) {
    py::object cells = self.attr("cells");
    bool has_boundary = false;
    // Any block already tagged boundary means no boundary cells are added.
    for (py::handle cell_block : cells) has_boundary = has_boundary || has_tag(cell_block, "boundary");
    // The boundary blocks join the mesh with the normals, unless a subclass
    // adds them its own way.
    py::list added;
    if (!has_boundary) {
        // When self's add_boundary_cells runs this file's function, the blocks are only computed
        // here and committed with the normals; an overriding method is called instead and changes
        // the mesh itself, so cells is read again.
        if (rt::method_runs<add_boundary_cells>(self, "add_boundary_cells")) {
            added = boundary_blocks(env, cells);
        } else {
            self.attr("add_boundary_cells")();
            cells = self.attr("cells");
        }
    }

    py::object np = env.global("np");
    py::object points = self.attr("points");
    py::object d = points.attr("shape")[py::int_(1)];
    const py::slice all{py::none(), py::none(), py::none()};
    const auto node = [&](py::handle cell_coords, int k) { return py::object(cell_coords[py::make_tuple(all, k)]); };
    // blocks is the final block order, existing blocks then added ones, so outer_normals gets one
    // entry per block, and untagged blocks get None.
    py::list blocks = rt::snapshot(cells);
    for (py::handle cell_block : added) blocks.append(cell_block);
    py::list outer_normals;
    for (py::handle cell_block : blocks) {
        if (!has_tag(cell_block, "boundary")) {
            outer_normals.append(py::none());
            continue;
        }
        py::object type = cell_block.attr("type");
        py::object normals;
        const auto is = [&](const char* name) { return rt::truth(rt::compare(type, py::str(name), Py_EQ)); };
        if (is("line") || is("line3")) {
            // Line normals are made only for 2D points; in any other dimension the block gets
            // None.
            if (rt::truth(rt::compare(d, py::int_(2), Py_NE))) {
                outer_normals.append(py::none());
                continue;
            }
            py::object cell_coords = points[cell_block.attr("data")];
            py::object e = node(cell_coords, 1) - node(cell_coords, 0);
            // For edge e = p1 - p0 the normal is (e_y, -e_x), e.g. e = (1, 0) gives (0, -1); the
            // array has shape (2, cells).
            normals = np.attr("array")(rt::make_list(node(e, 1), -node(e, 0)));
        } else if (is("triangle") || is("triangle6") || is("quad") || is("quad8")) {
            if (rt::truth(rt::compare(d, py::int_(3), Py_NE))) {
                outer_normals.append(py::none());
                continue;
            }
            py::object cell_coords = points[cell_block.attr("data")];
            // In 3D the normal is (p1 - p0) x (p2 - p1) from the first three nodes, transposed to
            // shape (3, cells).
            normals = np.attr("cross")(node(cell_coords, 1) - node(cell_coords, 0),
                                       node(cell_coords, 2) - node(cell_coords, 1), "axis"_a = 1)
                          .attr("T");
        } else {
            // The boundary blocks stay, as adding them before the normals would leave them.
            rt::Commit commit;
            append_blocks(commit, self, cells, added);
            commit.apply();
            rt::raise(PyExc_RuntimeError, py::str("Cannot handle boundary for `") + rt::format(type) + py::str("` yet."));
        }
        // einsum gives each column's squared length, and dividing makes unit normals, e.g. (3, 4)
        // becomes (0.6, 0.8); the transpose stores one row per cell.
        py::object lengths = np.attr("sqrt")(np.attr("einsum")("ij,ij->j", normals, normals));
        normals /= lengths;
        outer_normals.append(normals.attr("T"));
    }
    // Added blocks, padded cell data and sets, and the "outer normals" entry are applied in one
    // commit.
    rt::Commit commit;
    append_blocks(commit, self, cells, added);
    commit.set_item(self.attr("cell_data"), py::str("outer normals"), outer_normals);
    commit.apply();
}

void add_boundary_cells(const rt::Env& env, py::handle self) {
    py::object cells = self.attr("cells");
    rt::Commit commit;
    // Each call appends one boundary block per facet type, whatever tags the mesh already has.
    append_blocks(commit, self, cells, boundary_blocks(env, cells));
    commit.apply();
}

}  // namespace quorvex::mesh
