#include "quorvex/mesh/support.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "native/mesh/indices.hpp"
#include "runtime/arrays.hpp"
#include "runtime/lock.hpp"

namespace quorvex::mesh {

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    std::vector<py::object> values;
    for (py::handle item : py::iter(value)) {
        if (values.size() == n)
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        values.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (values.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(values.size()) + ")");
    return values;
}

namespace {

// The table as int64 values, or int32 where `narrow` allows them, which the
// native steps index with.
std::optional<rt::ArrayIn> index_table(py::handle table, bool narrow = false) {
    auto in = rt::intake(table, {rt::signed_ints, 1, false, rt::Access::shared});
    if (in && (in->itemsize() == 8 || (narrow && in->itemsize() == 4)) &&
        table.attr("dtype").attr("isnative").cast<bool>())
        return in;
    return std::nullopt;
}

}  // namespace

namespace {

// The native part of select_rows; with a `table`, each value v of the rows
// taken is written as table[v].  Nothing where the kernel does not take the
// arrays, or where a value names no entry of the table.
std::optional<py::object> select_native(py::handle np, py::handle array, py::handle flags, bool drop,
                                        const rt::ArrayIn* table) {
    // The flags decide the size of the result: the kernel's own copy of them.
    const auto marks = rt::intake(flags, {rt::bools, 1});
    const auto in =
        marks ? rt::intake(array, {rt::floats | rt::ints | rt::bools, -1, false, rt::Access::shared, rt::Layout::rows})
              : std::nullopt;
    if (!in || in->shape().empty() || in->shape()[0] != marks->shape()[0]) return std::nullopt;
    if (table && in->kind() != 'i' && in->kind() != 'u') return std::nullopt;
    const auto* set = static_cast<const std::uint8_t*>(marks->data());
    const std::size_t rows = in->shape()[0];
    std::size_t kept = 0;
    for (std::size_t j = 0; j < rows; ++j) kept += (set[j] != 0) != drop;
    py::list shape = rt::make_list(kept);
    for (std::size_t k = 1; k < in->shape().size(); ++k) shape.append(in->shape()[k]);
    py::object out = np.attr("empty")(py::tuple(shape), "dtype"_a = array.attr("dtype"));
    // Values are copied as they are: only where the result has their type.
    const auto to = rt::intake(out, {rt::floats | rt::ints | rt::bools, -1, false, rt::Access::in_place});
    if (!to) return std::nullopt;
    const std::size_t width = rows ? in->size() / rows : 0;
    bool done = !table;  // with a table, once renumbered
    {
        const rt::Unlocked unlocked;
        to->visit_in_place([&](auto* q) {
            using T = std::remove_pointer_t<decltype(q)>;
            const auto values = in->rows(static_cast<const T*>(in->data()));
            if (!table) {
                native::mesh::select_rows(values, rows, width, set, drop, q);
                return;
            }
            // Named here, outside the inner lambda, where GCC 12 would get it wrong.
            constexpr bool integers = to_integers<decltype(q)>;
            table->visit([&](const auto* numbers) {
                if constexpr (integers && to_integers<decltype(numbers)>)
                    done = native::mesh::select_renumbered(values, rows, width, set, drop, numbers,
                                                           table->shape()[0], q);
            });
        });
    }
    if (!done) return std::nullopt;
    return out;
}

}  // namespace

py::object select_rows(py::handle np, py::handle array, py::handle flags, bool drop) {
    if (auto out = select_native(np, array, flags, drop, nullptr)) return std::move(*out);
    if (drop) return np.attr("delete")(array, flags, "axis"_a = 0);
    return array[flags];
}

std::optional<py::object> select_renumbered(py::handle np, py::handle array, py::handle flags, py::handle table) {
    const auto from = index_table(table, true);
    if (!from) return std::nullopt;
    return select_native(np, array, flags, false, &*from);
}

py::object take(py::handle np, py::handle table, py::handle indices) {
    const auto from = index_table(table);
    const auto in = from ? rt::intake(indices, {rt::ints, -1, false, rt::Access::shared, rt::Layout::either_order})
                         : std::nullopt;
    if (in) {
        // Value by value in memory order, into the order that NumPy gives too.
        py::list shape;
        for (const std::size_t extent : in->shape()) shape.append(extent);
        py::object out = np.attr("empty")(py::tuple(shape), "dtype"_a = table.attr("dtype"),
                                          "order"_a = in->fortran() ? "F" : "C");
        const rt::ArrayMemory memory(out, true, rt::Contiguity::either_order);
        const auto* values = static_cast<const std::int64_t*>(from->data());
        const std::size_t n = from->shape()[0];
        bool done = false;
        {
            const rt::Unlocked unlocked;
            in->visit([&](const auto* p) {
                if constexpr (to_integers<decltype(p)>)
                    done = native::mesh::take(p, in->size(), values, n, memory.data<std::int64_t>());
            });
        }
        if (done) return out;
        return table[rt::settled(indices)];
    }
    return table[indices];
}

Renumbering::Renumbering(py::handle np, py::object table)
    : np_(py::reinterpret_borrow<py::object>(np)), table_(std::move(table)), from_(index_table(table_, true)) {}

void Renumbering::add(py::handle indices) {
    for (const Target& target : targets_)
        if (target.indices.is(indices)) return;
    targets_.push_back({py::reinterpret_borrow<py::object>(indices), {}});
}

namespace {

// Which of the arrays share memory with another one (the bounds of their
// bytes overlap, as for np.may_share_memory); where one has no bounds to
// compare, all of them.
std::vector<bool> sharing(const std::vector<py::handle>& arrays) {
    std::vector<bool> shares(arrays.size(), false);
    std::vector<std::tuple<std::uintptr_t, std::uintptr_t, std::size_t>> spans;
    for (std::size_t k = 0; k < arrays.size(); ++k) {
        const auto bounds = rt::byte_bounds(arrays[k]);
        if (!bounds) return std::vector<bool>(arrays.size(), arrays.size() > 1);
        if (bounds->first < bounds->second) spans.emplace_back(bounds->first, bounds->second, k);
    }
    std::sort(spans.begin(), spans.end());
    // Runs of spans each of which begins before the ones ahead of it end.
    std::size_t start = 0;
    std::uintptr_t end = 0;
    for (std::size_t i = 0; i <= spans.size(); ++i) {
        if (i < spans.size() && i > start && std::get<0>(spans[i]) < end) {
            end = std::max(end, std::get<1>(spans[i]));
            continue;
        }
        if (i - start > 1)
            for (std::size_t j = start; j < i; ++j) shares[std::get<2>(spans[j])] = true;
        if (i < spans.size()) {
            start = i;
            end = std::get<1>(spans[i]);
        }
    }
    return shares;
}

}  // namespace

void Renumbering::plan(rt::Commit& commit) {
    std::vector<py::handle> arrays;
    for (const Target& target : targets_) arrays.push_back(target.indices);
    const std::vector<bool> shares = sharing(arrays);
    bool native = false;
    for (std::size_t k = 0; k < targets_.size(); ++k) {
        Target& target = targets_[k];
        py::handle indices = target.indices;
        py::object values;
        if (from_ && !shares[k])
            target.in = rt::intake(indices, {rt::ints, -1, false, rt::Access::in_place, rt::Layout::either_order});
        if (target.in) {
            const std::size_t n = from_->shape()[0];
            bool in_range = false;
            {
                const rt::Unlocked unlocked;
                target.in->visit([&](const auto* p) {
                    if constexpr (to_integers<decltype(p)>)
                        in_range = native::mesh::all_entries(p, target.in->size(), n, rt::interpreter_host());
                });
            }
            if (in_range) {
                native = true;
                continue;
            }
            target.in.reset();
            values = table_[rt::settled(indices)];
        } else {
            values = table_[indices];
        }
        py::object into = py::reinterpret_borrow<py::object>(indices);
        const bool array = py::isinstance(indices, np_.attr("ndarray"));
        if (array) {
            // Written as a plain array: a subclass's own assignment is interpreted code.
            into = np_.attr("asarray")(indices);
            // NumPy refuses a read-only destination with its own error, writing nothing.
            if (!into.attr("flags").attr("writeable").cast<bool>()) into[py::ellipsis()] = values;
        } else if (PyList_CheckExact(indices.ptr()) || PyTuple_CheckExact(indices.ptr())) {
            // Refused as NumPy's way refuses it, by the failing assignment itself.
            into[py::ellipsis()] = values;
        }
        commit.assign_all(into, values, array ? into.attr("copy")() : np_.attr("array")(into));
    }
    if (native) commit.last([this] { renumber_native(); });
}

void Renumbering::renumber_native() const {
    const rt::Unlocked unlocked;
    for (const Target& target : targets_) {
        if (!target.in) continue;
        const std::size_t n = from_->shape()[0];
        from_->visit([&](const auto* values) {
            // Named here, outside the inner lambda, where GCC 12 would get it wrong.
            constexpr bool table_of_integers = to_integers<decltype(values)>;
            target.in->visit_in_place([&](auto* p) {
                if constexpr (to_integers<decltype(p)> && table_of_integers)
                    native::mesh::renumber(p, target.in->size(), values, n);
            });
        });
    }
}

py::object filter_members(py::handle np, py::handle entry, py::handle keep) {
    py::object members = np.attr("asarray")(entry);
    py::object dtype = members.attr("dtype");
    if (py::str(dtype.attr("kind")).equal(py::str("b")) && members.attr("shape").equal(keep.attr("shape")))
        return members[keep];
    if (members.attr("size").cast<std::size_t>() == 0) return py::reinterpret_borrow<py::object>(entry);
    if (rt::truth(np.attr("issubdtype")(dtype, np.attr("integer")))) {
        py::object new_position = np.attr("cumsum")(keep) - py::int_(1);
        return py::object(new_position[members[keep[members]]]).attr("astype")(dtype);
    }
    return members[keep];
}

}  // namespace quorvex::mesh
