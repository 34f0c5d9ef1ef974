// remove_orphaned_points, remove_points and remove_cells.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "native/mesh/indices.hpp"
#include "quorvex/mesh/members.hpp"
#include "quorvex/mesh/support.hpp"
#include "runtime/arrays.hpp"
#include "runtime/commit.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {

namespace {

// np.any(mask[data], axis=1): for each cell, whether it uses a removed point.
py::object uses_removed_point(py::handle np, py::handle mask, py::handle data) {
    const auto flags = rt::intake(mask, {rt::bools, 1, false, rt::Access::shared});
    const auto rows =
        flags ? rt::intake(data, {rt::ints, 2, false, rt::Access::shared, rt::Layout::rows}) : std::nullopt;
    if (rows) {
        const std::size_t n = flags->shape()[0], count = rows->shape()[0], width = rows->shape()[1];
        py::object out = np.attr("empty")(count, "dtype"_a = np.attr("bool_"));
        const rt::ArrayMemory memory(out);
        const auto* marks = static_cast<const std::uint8_t*>(flags->data());
        bool done = false;
        {
            const rt::Unlocked unlocked;
            rows->visit([&](const auto* p) {
                if constexpr (to_integers<decltype(p)>)
                    done = native::mesh::any_flagged(rows->rows(p), count, width, marks, n,
                                                     memory.data<std::uint8_t>());
            });
        }
        if (done) return out;
        return np.attr("any")(mask[rt::settled(data)], "axis"_a = 1);
    }
    return np.attr("any")(mask[data], "axis"_a = 1);
}

// The mask function of remove_points: uses_removed_point(np, mask, block.data)
// with (np, mask) as its state.
PyObject* call_uses_removed_point(PyObject* state, PyObject* cell_block) noexcept {
    try {
        const py::tuple t = py::reinterpret_borrow<py::tuple>(state);
        return uses_removed_point(t[0], t[1], py::handle(cell_block).attr("data")).release().ptr();
    } catch (...) {
        rt::set_error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef uses_removed_point_def = {"uses_removed_point", call_uses_removed_point, METH_O, nullptr};

// flags[indices] = False
void clear_at(py::handle flags, py::handle indices) {
    const auto marks = rt::intake(flags, {rt::bools, 1, false, rt::Access::in_place});
    const auto in = marks ? rt::intake(indices, {rt::ints, -1, false, rt::Access::shared, rt::Layout::either_order})
                          : std::nullopt;
    if (in) {
        const std::size_t n = marks->shape()[0];
        bool done = false;
        {
            const rt::Unlocked unlocked;
            marks->visit_in_place([&](auto* out) {
                // Named here, outside the inner lambda: there GCC 12 gets this
                // condition wrong once the branch uses `out`, and compiles the
                // kernel away.
                constexpr bool flags = to_integers<decltype(out)>;
                in->visit([&](const auto* p) {
                    if constexpr (to_integers<decltype(p)> && flags)
                        done = native::mesh::clear_flags(p, in->size(), reinterpret_cast<std::uint8_t*>(out), n);
                });
            });
        }
        if (done) return;
        flags[rt::settled(indices)] = py::bool_(false);
        return;
    }
    flags[indices] = py::bool_(false);
}

// np.arange(len(mask)) - np.cumsum(mask): the number of each point once the
// masked ones are gone.  Natively for Boolean masks, and then in int32 where
// that holds every number: the table is only indexed with, never shown.
py::object numbers_after_removal(py::handle np, py::handle mask) {
    if (const auto flags = rt::intake(mask, {rt::bools, 1, false, rt::Access::shared})) {
        const std::size_t n = flags->shape()[0];
        const bool narrow = n <= static_cast<std::size_t>(INT32_MAX);
        py::object out = np.attr("empty")(n, "dtype"_a = np.attr(narrow ? "int32" : "int64"));
        const rt::ArrayMemory memory(out);
        const auto* set = static_cast<const std::uint8_t*>(flags->data());
        const rt::Unlocked unlocked;
        if (narrow)
            native::mesh::numbers_after_removal(set, n, memory.data<std::int32_t>());
        else
            native::mesh::numbers_after_removal(set, n, memory.data<std::int64_t>());
        return out;
    }
    py::object cs = np.attr("cumsum")(mask);
    return np.attr("arange")(py::len(cs)) - cs;
}

// entries.setdefault(name, []).append(entry)
void add_entry(py::dict entries, py::handle name, py::handle entry) {
    if (!entries.contains(name)) entries[name] = py::list();
    entries[name].cast<py::list>().append(entry);
}

// What remove_cells makes of the mesh, computed and checked while the mesh
// is as it was, for a commit to change it.
struct CellRemoval {
    bool none = true;  // no cell blocks: nothing changes
    py::list new_cells;
    py::dict new_cell_data, new_cell_sets;
    std::vector<std::pair<py::object, py::object>> new_block_data;  // blocks that lose some cells, and their rows
    // The data of the blocks that stay, as it will be, that still needs new
    // point numbers (given `renumber`: those that lose no cell).
    std::vector<py::object> to_renumber;
};

// With `renumber`, the new point numbers, the rows that blocks keep are
// renumbered as they are taken, where that can be done in one pass.
CellRemoval plan_cell_removal(py::handle np, py::handle self, py::handle mask, py::handle invert_mask,
                              py::handle renumber = py::handle()) {
    CellRemoval removal;
    py::object cells = self.attr("cells");
    if (!rt::truth(cells)) return removal;
    removal.none = false;

    // The blocks are taken once: masks are interpreted code, which may change the list.
    const py::list blocks = rt::snapshot(cells);
    // Every block's mask is tested before anything else.
    const bool by_call = PyCallable_Check(mask.ptr());
    std::vector<py::object> masks;
    for (py::handle cell_block : blocks) {
        py::object cb_mask = np.attr("asarray")(by_call ? mask(cell_block) : mask[py::int_(masks.size())]);
        if (rt::truth(invert_mask)) cb_mask = ~cb_mask;
        const py::int_ length(py::len(cell_block));
        py::object shape = cb_mask.attr("shape");
        if (!shape.equal(py::make_tuple(length)) && !shape.equal(py::tuple()))
            throw py::value_error("Expected cell mask of shape (" + rt::format(length).cast<std::string>() +
                                  ",) or (),got shape " + rt::format(shape).cast<std::string>() + ".");
        masks.push_back(std::move(cb_mask));
    }

    py::object cell_data = self.attr("cell_data"), cell_sets = self.attr("cell_sets");
    for (std::size_t idx = 0; idx < masks.size(); ++idx) {
        py::handle cell_block = blocks[idx];
        py::object cb_mask = masks[idx];
        const py::int_ position(idx);
        if (rt::truth(np.attr("all")(cb_mask))) continue;
        removal.new_cells.append(cell_block);
        if (!rt::truth(np.attr("any")(cb_mask))) {
            removal.to_renumber.push_back(cell_block.attr("data"));
            for (const auto& [name, entries] : rt::items(cell_data))
                add_entry(removal.new_cell_data, name, entries[position]);
            for (const auto& [name, entries] : rt::items(cell_sets))
                add_entry(removal.new_cell_sets, name, entries[position]);
            continue;
        }
        py::object keep = ~cb_mask;
        py::object data = cell_block.attr("data");
        std::optional<py::object> renumbered;
        if (renumber) renumbered = select_renumbered(np, data, keep, renumber);
        if (!renumbered) removal.to_renumber.push_back(select_rows(np, data, keep, false));
        removal.new_block_data.emplace_back(py::reinterpret_borrow<py::object>(cell_block),
                                            renumbered ? *renumbered : removal.to_renumber.back());
        for (const auto& [name, entries] : rt::items(cell_data)) {
            py::object entry = entries[position];
            add_entry(removal.new_cell_data, name, entry.is_none() ? entry : select_rows(np, entry, keep, false));
        }
        for (const auto& [name, entries] : rt::items(cell_sets)) {
            py::object entry = entries[position];
            add_entry(removal.new_cell_sets, name, entry.is_none() ? entry : filter_members(np, entry, keep));
        }
    }
    // Names whose entries are all None go.
    py::list all_none;
    for (auto [name, entries] : removal.new_cell_data) {
        bool only_none = true;
        for (py::handle entry : entries) only_none = only_none && entry.is_none();
        if (only_none) all_none.append(name);
    }
    for (py::handle name : all_none)
        if (PyDict_DelItem(removal.new_cell_data.ptr(), name.ptr()) < 0) throw py::error_already_set();

    // The masks are for the blocks taken: a list changed meanwhile would lose
    // the blocks added to it, or bring back those taken out.
    if (!py::object(self.attr("cells")).is(cells) || !rt::same_items(cells, blocks))
        rt::raise(PyExc_RuntimeError, "cell blocks changed during remove_cells()");
    return removal;
}

void commit_to(rt::Commit& commit, py::handle self, const CellRemoval& removal) {
    if (removal.none) return;
    for (const auto& [cell_block, data] : removal.new_block_data) commit.set_attr(cell_block, "data", data);
    commit.set_attr(self, "cells", removal.new_cells);
    commit.set_attr(self, "cell_data", removal.new_cell_data);
    commit.set_attr(self, "cell_sets", removal.new_cell_sets);
}

// What remove_points makes of the points and of what refers to them, given
// the new point numbers and the data of the blocks that stay still to
// renumber; computed and checked while the mesh is as it was, into `commit`.
// The renumbering lives until the commit is applied.
void plan_point_removal(rt::Commit& commit, Renumbering& renumbering, py::handle np, py::handle self,
                        py::handle mask, const std::vector<py::object>& to_renumber) {
    py::object point_data = self.attr("point_data");
    if (point_data.contains("GLOBAL_ID")) {
        py::object global_id = point_data["GLOBAL_ID"];
        const py::int_ n(py::len(global_id));
        if (!rt::truth(np.attr("all")(rt::compare(global_id, np.attr("arange")(1, n + py::int_(1)), Py_EQ))))
            rt::failed_assertion();
    }
    py::object points = select_rows(np, self.attr("points"), mask, true);
    py::dict new_point_data;
    for (const auto& [name, values] : rt::items(point_data)) new_point_data[name] = select_rows(np, values, mask, true);
    if (new_point_data.contains("GLOBAL_ID"))
        new_point_data["GLOBAL_ID"] = np.attr("arange")(1, py::len(points) + 1);
    commit.set_attr(self, "points", points);
    commit.set_attr(self, "point_data", new_point_data);
    for (const py::object& data : to_renumber) renumbering.add(data);
    renumbering.plan(commit);
    py::object point_sets = self.attr("point_sets");
    if (rt::truth(point_sets)) {
        py::object keep = ~py::reinterpret_borrow<py::object>(mask);
        for (const auto& [name, members] : rt::items(point_sets))
            commit.set_item(point_sets, name, filter_members(np, members, keep));
    }
}

}  // namespace

void remove_orphaned_points(const rt::Env& env, py::handle self) {
    py::object np = env.global("np");
    py::object is_orphaned_point = np.attr("ones")(py::len(self.attr("points")), "dtype"_a = env.global("bool"));
    for (py::handle cell_block : self.attr("cells")) clear_at(is_orphaned_point, cell_block.attr("data"));
    if (rt::method_runs<remove_points>(self, "remove_points"))
        remove_points(env, self, is_orphaned_point);
    else
        self.attr("remove_points")(is_orphaned_point);
}

void remove_points(const rt::Env& env, py::handle self, py::handle mask_arg) {
    py::object np = env.global("np");
    py::object mask = np.attr("asarray")(mask_arg);
    const py::int_ num_points(py::len(self.attr("points")));
    // Indices of any integer type: NumPy's issubdtype(..., int) would take int64 alone.
    if (rt::truth(np.attr("issubdtype")(mask.attr("dtype"), np.attr("integer")))) {
        py::object indices = mask;
        mask = np.attr("zeros")(num_points, "dtype"_a = env.global("bool"));
        mask[indices] = py::bool_(true);
    }
    py::object shape = mask.attr("shape");
    if (!shape.equal(py::make_tuple(num_points)))
        throw py::value_error("Point mask has incorrect size. Expected (" + rt::format(num_points).cast<std::string>() +
                              ",), got " + rt::format(shape).cast<std::string>() + ".");

    const py::tuple state = py::make_tuple(np, mask);
    const py::object cell_mask =
        py::reinterpret_steal<py::object>(PyCFunction_New(&uses_removed_point_def, state.ptr()));
    if (!cell_mask) throw py::error_already_set();
    py::object new_idx = numbers_after_removal(np, mask);
    Renumbering renumbering(np, new_idx);
    rt::Commit commit;
    if (!rt::method_runs<remove_cells>(self, "remove_cells")) {
        // A remove_cells of a subclass's own changes the mesh as it will.
        self.attr("remove_cells")(cell_mask);
        std::vector<py::object> data;
        for (py::handle cell_block : self.attr("cells")) data.push_back(cell_block.attr("data"));
        plan_point_removal(commit, renumbering, np, self, mask, data);
        commit.apply();
        return;
    }
    const CellRemoval cells = plan_cell_removal(np, self, cell_mask, py::bool_(false), new_idx);
    commit_to(commit, self, cells);
    plan_point_removal(commit, renumbering, np, self, mask, cells.to_renumber);
    commit.apply();
}

void remove_cells(const rt::Env& env, py::handle self, py::handle mask, py::handle invert_mask) {
    rt::Commit commit;
    commit_to(commit, self, plan_cell_removal(env.global("np"), self, mask, invert_mask));
    commit.apply();
}

}  // namespace quorvex::mesh
