// What several Mesh members share: the interpreter's operators spelled out,
// and the array steps that more than one member takes.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/mesh/rows.hpp"
#include "runtime/arrays.hpp"
#include "runtime/commit.hpp"
#include "runtime/python.hpp"

namespace quorvex::mesh {

// The n values of `a, b, ... = value`, with the interpreter's errors when
// there are more or fewer.
std::vector<py::object> unpack(py::handle value, std::size_t n);

// Whether the pointer that ArrayIn::visit passes points to integers: the
// branches that an index kernel takes.
template <class P>
inline constexpr bool to_integers = std::is_integral_v<std::remove_cv_t<std::remove_pointer_t<P>>>;

// array[flags], or with `drop` np.delete(array, flags, axis=0), for Boolean
// flags along the first axis.
py::object select_rows(py::handle np, py::handle array, py::handle flags, bool drop);
// table[array[flags]] in one native pass, for integer rows and a table of
// new numbers; nothing where that pass does not take them.
std::optional<py::object> select_renumbered(py::handle np, py::handle array, py::handle flags, py::handle table);

// Calls fn with the rows that `picks` takes from the cells of an integer
// table (PickedRows of the table's element type).
template <class Fn>
void visit_picks(const rt::ArrayIn& cells, const native::mesh::Picks& picks, Fn&& fn) {
    cells.visit([&](const auto* p) {
        if constexpr (to_integers<decltype(p)>) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(p)>>;
            fn(native::mesh::PickedRows<T>{p, cells.shape()[0], cells.shape()[1], picks});
        }
    });
}

// table[indices], for a one-dimensional table.
py::object take(py::handle np, py::handle table, py::handle indices);

// indices[...] = table[indices] for several index arrays, planned into a
// commit: `add` takes an array, `plan` checks them all and computes what
// NumPy would, raising NumPy's errors (an index out of range, a read-only
// array) while nothing has changed.  Arrays renumbered natively in place are
// the commit's last steps, which cannot fail; any other array (another kind,
// or one that shares memory with another target, which must not be read
// once renumbered) gets values computed ahead from the original numbers and
// a copy of them to put back.  An array added twice is renumbered once; a
// list or a tuple is refused, as NumPy's assignment into it would fail.
// Lives until the commit is applied.
class Renumbering {
public:
    Renumbering(py::handle np, py::object table);
    void add(py::handle indices);
    void plan(rt::Commit& commit);

private:
    struct Target {
        py::object indices;               // as given
        std::optional<rt::ArrayIn> in;    // natively, in place
    };
    void renumber_native() const;
    py::object np_, table_;
    std::optional<rt::ArrayIn> from_;
    std::vector<Target> targets_;
};

// A point or cell set entry after removing the members where `keep` is
// False: a list of indices loses the removed members and the others are
// renumbered to their new positions; a Boolean entry with one value per item
// is selected like data; an empty entry stays as it is.  Anything else is
// selected like data too, and fails as NumPy's selection does.
py::object filter_members(py::handle np, py::handle entry, py::handle keep);

}  // namespace quorvex::mesh
