// What several Mesh members share: the interpreter's operators spelled out,
// and the array steps that more than one member takes.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/python.hpp"

namespace quorvex::mesh {

// bool(value)
bool truth(py::handle value);
// format(value), as f-strings and str.format write values.
py::object text_of(py::handle value);
// The comparison `a op b` (Py_EQ, Py_NE, Py_LT, ...) as the interpreter makes it.
py::object compare(py::handle a, py::handle b, int op);
// list(mapping.items()), as pairs.
std::vector<std::pair<py::object, py::object>> items_of(py::handle mapping);
// The n values of `a, b, ... = value`, with the interpreter's errors when
// there are more or fewer.
std::vector<py::object> unpack(py::handle value, std::size_t n);
// An exception of `type` without arguments, as a bare `raise type` makes it.
[[noreturn]] void raise_bare(py::handle type);

// Whether the pointer that ArrayIn::visit passes points to integers, or to
// floating-point numbers: the branches that a kernel takes.
template <class P>
inline constexpr bool to_integers = std::is_integral_v<std::remove_cv_t<std::remove_pointer_t<P>>>;
template <class P>
inline constexpr bool to_floats = std::is_floating_point_v<std::remove_cv_t<std::remove_pointer_t<P>>>;

// table[indices], for a one-dimensional table.
py::object take(py::handle np, py::handle table, py::handle indices);
// indices[...] = table[indices]
void take_in_place(py::handle table, py::handle indices);

// A point or cell set entry after removing the members where `keep` is
// False: a list of indices loses the removed members and the others are
// renumbered to their new positions; a Boolean entry with one value per item
// is selected like data; an empty entry stays as it is.  Anything else is
// selected like data too, and fails as NumPy's selection does.
py::object filter_members(py::handle np, py::handle entry, py::handle keep);

}  // namespace quorvex::mesh
