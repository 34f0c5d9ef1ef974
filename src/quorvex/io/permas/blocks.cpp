/*
 * Reads a PERMAS text mesh from a TextSource. read_buffer walks the lines and hands $COOR,
 * $ELEMENT and $NSET/$ESET blocks to read_nodes, read_cells and read_set. Each block reader marks
 * the source before every line and resets to that mark when a line ends the block, so the outer
 * loop reads that line next. NodeIds maps each file node id to its row in the points array, and
 * element lines are translated through it into point indices. Rows are collected natively with the
 * lock released and become one NumPy array at the end.
 */
#include "quorvex/io/permas/blocks.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "native/grow_buffer.hpp"
#include "native/text.hpp"
#include "quorvex/io/permas/node_orders.hpp"
#include "runtime/arrays.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"
#include "runtime/numbers.hpp"

namespace quorvex::permas {

namespace {

// substr clamps to the string's length, so a prefix longer than `s` simply does not match.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Ends the block at the end of the file or at a line starting with one of
// `enders`; the source is then back before that line.
template <class Enders>
bool block_ends(TextSource& source, std::string_view line, Enders enders) {
    // An empty line means the end of the file and always ends the block; otherwise the block ends
    // only when the first character is one of `enders`.
    if (!line.empty() && std::string_view(enders).find(line[0]) == std::string_view::npos) return false;
    // Returns to the mark set before this line, so the caller's next readline() gives the ending
    // line again.
    source.reset();
    return true;
}

std::vector<std::string_view>& fields_of(std::string_view line, std::vector<std::string_view>& fields) {
    native::split_at(native::strip(line), ' ', fields);
    return fields;
}

// Raises the same error that Python list indexing would raise.
[[noreturn]] void index_error() {
    PyErr_SetString(PyExc_IndexError, "list index out of range");
    throw py::error_already_set();
}

// Rows of numbers collected natively and made into one array at the end.
// What NumPy would not make into a plain 2-D array of this type (no rows,
// empty rows, rows of different lengths) goes to NumPy as lists.
template <class T>
class Rows {
public:
    void add(T value) { values_.push_back(value); }
    void end_row() {
        // The length of the row is the number of values added since the previous end_row.
        lengths_.push_back(values_.size() - ends_);
        ends_ = values_.size();
    }
    std::size_t size() const { return lengths_.size(); }

    // np.array(rows, **kwargs)
    py::object array(const rt::Env& env, py::dict kwargs, py::handle dtype) const {
        const std::size_t columns = lengths_.size() == 0 ? 0 : lengths_[0];
        // The array is plain only when there is at least one row and every row has the same
        // nonzero length; lengths {3, 3, 2} go to NumPy as lists.
        const bool plain = columns > 0 && std::all_of(lengths_.begin(), lengths_.end(), [&](std::size_t n) { return n == columns; });
        py::object np = env.global("np");
        if (!plain) return np.attr("array")(as_lists(), **kwargs);
        py::object array = np.attr("empty")(py::make_tuple(lengths_.size(), columns), "dtype"_a = dtype);
        const rt::ArrayMemory memory(array);
        // Values after the last finished row belong to a dropped element.
        std::copy(values_.begin(), values_.begin() + ends_, memory.data<T>());
        return array;
    }

private:
    py::list as_lists() const {
        py::list rows;
        auto value = values_.begin();
        for (const std::size_t n : lengths_) {
            py::list row;
            for (std::size_t j = 0; j < n; ++j) row.append(*value++);
            rows.append(row);
        }
        return rows;
    }

    native::GrowBuffer<T> values_;
    native::GrowBuffer<std::size_t> lengths_;
    std::size_t ends_ = 0;
};

// Element rows whose node ids are looked up in a Python mapping: the
// values may be anything, so NumPy makes the array from lists.
class ObjectRows {
public:
    void add(py::object value) { row_.append(std::move(value)); }
    void end_row() {
        rows_.append(row_);
        row_ = py::list();
    }
    py::object array(const rt::Env& env) const { return env.global("np").attr("array")(rows_); }

private:
    py::list rows_;
    py::list row_;
};

// The element lines of a block: each gives its node ids after the element
// id; a trailing "!" continues the element on the next line.
template <class AddNode, class EndRow>
void read_element_lines(TextSource& source, AddNode add_node, EndRow end_row) {
    for (;;) {
        // The mark is set before the read so that block_ends can step back over a keyword line.
        source.mark();
        std::string_view line = source.readline();
        // A line starting with '$', or the end of the file, ends the block.
        if (block_ends(source, line, "$")) return;  // an open element is dropped
        line = native::strip(line);
        const bool continued = !line.empty() && line.back() == '!';
        // Each physical line's first field is skipped, continuation lines included: "7 1 2 !"
        // followed by "3 4" gives nodes 1, 2 and 4.
        if (continued) line.remove_suffix(1);
        // The fields after the first, skipping the empty ones between spaces.
        const std::size_t first = line.find(' ');
        if (first != std::string_view::npos) {
            const char* p = line.data() + first + 1;
            const char* end = line.data() + line.size();
            while (p < end) {
                const char* start = p;
                while (p < end && *p != ' ') ++p;
                // Consecutive spaces produce empty stretches, which are not passed on.
                if (p > start) add_node(std::string_view(start, static_cast<std::size_t>(p - start)));
                // Steps over the space that ended this field, or past `end`, which also stops the
                // loop.
                ++p;
            }
        }
        if (!continued) end_row();
    }
}

// The element type of an element keyword line.
py::object cell_type_of(const rt::Env& env, std::string_view line0) {
    std::vector<std::string_view> fields;
    native::split_at(line0, ' ', fields);
    // Fewer than two fields raises the IndexError that indexing fields[1] would raise.
    if (fields.size() < 2) index_error();
    const std::string_view type_field = fields[1];
    // A second field without "TYPE" raises ReadError with that field as its message.
    if (type_field.find("TYPE") == std::string_view::npos) rt::raise(env.global("ReadError"), rt::to_str(type_field));
    std::vector<std::string_view> parts;
    native::split_at(type_field, '=', parts);
    if (parts.size() < 2) index_error();
    // keyword_of keeps the line break, so it is stripped here: "TYPE=X\n" gives "X".
    const py::str name = rt::to_str(native::strip(parts[1]));
    py::object table = env.global("permas_to_meshio_type");
    if (!table.contains(name)) rt::raise(env.global("ReadError"), py::str("Element type not available: ") + name);
    return table[name];
}

// Second-order cells come in the file's node order; give them the mesh's.
py::object mesh_node_order(py::handle cell_type, py::object data) {
    // A cell type that is not a str is returned as it is.
    if (!PyUnicode_Check(cell_type.ptr())) return data;
    const std::vector<int>* order = node_order(cell_type.cast<std::string>());
    // Columns are reordered only for a 2-D array whose column count equals the length of the
    // order.
    if (!order || data.attr("ndim").cast<int>() != 2 || data.attr("shape")[py::int_(1)].cast<std::size_t>() != order->size())
        return data;
    std::vector<int> inverse(order->size());
    // The order is inverted: {1, 2, 0} gives {2, 0, 1}, so result column 0 takes data column 2.
    for (std::size_t j = 0; j < order->size(); ++j) inverse[static_cast<std::size_t>((*order)[j])] = static_cast<int>(j);
    py::list columns;
    for (const int j : inverse) columns.append(j);
    return data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), columns)];
}

std::string keyword_of(std::string_view line) {
    // line.strip("$").upper(): only '$' goes, the newline stays.
    while (!line.empty() && line.front() == '$') line.remove_prefix(1);
    while (!line.empty() && line.back() == '$') line.remove_suffix(1);
    std::string keyword(line);
    // Pure ASCII is upper-cased natively; anything else goes through Python's str.upper().
    if (std::all_of(keyword.begin(), keyword.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        return keyword;
    }
    return rt::to_str(keyword).attr("upper")().cast<std::string>();
}

}  // namespace

// --- node ids -------------------------------------------------------------------

void NodeIds::set(std::string_view id_text, std::int64_t index) {
    // Text that parse_plain_int does not accept goes through Python's int(). When the value fits
    // in 64 bits it is stored again under its canonical digits; otherwise it is kept in `big_`.
    const auto plain = native::parse_plain_int(id_text, 10);
    if (!plain) {
        const rt::Locked lock;
        const py::object id = rt::to_int(id_text, 10);
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
        if (overflow) {
            big_[id] = index;
            return;
        }
        return set(std::to_string(v), index);
    }
    const std::int64_t value = *plain;
    if (dense_) {
        // The first id becomes the base of the dense vector.
        if (order_.empty()) base_ = value;
        const __int128 offset = static_cast<__int128>(value) - base_;
        // An id is accepted densely while its offset from the base is below twice the current id
        // count plus 1024: with 10 ids and base 1, offsets 0..1043 fit.
        const auto limit = static_cast<__int128>(2 * order_.size() + 1024);
        if (offset >= 0 && offset < limit) {
            const auto at = static_cast<std::size_t>(offset);
            if (at >= dense_index_.size()) dense_index_.resize(at + 1, -1);
            // Only the first appearance of an id extends `order_`; a repeated id just overwrites
            // its index.
            if (dense_index_[at] < 0) order_.push_back(value);
            dense_index_[at] = index;
            return;
        }
        // Too spread out for a vector.
        dense_ = false;
        // Every filled dense slot is moved into the map under its id, computed as base plus
        // offset.
        for (std::size_t at = 0; at < dense_index_.size(); ++at)
            if (dense_index_[at] >= 0) map_[base_ + static_cast<std::int64_t>(at)] = dense_index_[at];
        dense_index_ = {};
    }
    const auto [it, fresh] = map_.insert_or_assign(value, index);
    if (fresh) order_.push_back(value);
}

// Returns -1 for an id that is not known, in both the dense and the map form.
std::int64_t NodeIds::find(std::int64_t id) const {
    if (dense_) {
        const __int128 offset = static_cast<__int128>(id) - base_;
        if (offset < 0 || offset >= static_cast<__int128>(dense_index_.size())) return -1;
        return dense_index_[static_cast<std::size_t>(offset)];
    }
    const auto it = map_.find(id);
    return it == map_.end() ? -1 : it->second;
}

std::int64_t NodeIds::at(std::string_view id_text) const {
    if (const auto plain = native::parse_plain_int(id_text, 10)) {
        const std::int64_t index = find(*plain);
        if (index >= 0) return index;
        const rt::Locked lock;
        // A missing id raises KeyError with the id as an int, as a dict lookup would.
        PyErr_SetObject(PyExc_KeyError, py::int_(*plain).ptr());
        throw py::error_already_set();
    }
    const rt::Locked lock;
    const py::object id = rt::to_int(id_text, 10);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (!overflow) return at(std::to_string(v));
    return py::object(big_[id]).cast<std::int64_t>();
}

py::dict NodeIds::to_dict() const {
    py::dict ids;
    // Ids come out in order of first appearance, followed by the over-64-bit ids.
    for (const std::int64_t id : order_) ids[py::int_(id)] = find(id);
    for (const auto& [id, index] : big_) ids[id] = index;
    return ids;
}

// --- blocks -----------------------------------------------------------------------

Nodes read_nodes(const rt::Env& env, TextSource& source) {
    Nodes nodes;
    Rows<double> rows;
    std::vector<std::string_view> fields;
    {
        // The lock is released while lines are parsed; only the fallbacks in NodeIds and rt take
        // it back.
        const rt::Unlocked unlocked;
        for (std::int64_t index = 0;; ++index) {
            source.mark();
            const std::string_view line = source.readline();
            // A node block ends at a '!' comment line as well as at a '$' keyword line.
            if (block_ends(source, line, "!$")) break;
            fields_of(line, fields);
            nodes.ids.set(fields[0], index);
            // Every field after the id is a coordinate.
            for (std::size_t i = 1; i < fields.size(); ++i) rows.add(rt::to_double(fields[i]));
            rows.end_row();
        }
    }
    nodes.points = rows.array(env, py::dict("dtype"_a = env.global("float")), env.global("float"));
    return nodes;
}

std::pair<py::object, py::object> read_cells(const rt::Env& env, TextSource& source, std::string_view line0,
                                             const NodeIds& ids) {
    py::object cell_type = cell_type_of(env, line0);
    Rows<std::int64_t> rows;
    {
        const rt::Unlocked unlocked;
        read_element_lines(
            source, [&](std::string_view id) { rows.add(ids.at(id)); }, [&] { rows.end_row(); });
    }
    return {cell_type, mesh_node_order(cell_type, rows.array(env, py::dict(), env.global("int")))};
}

std::pair<py::object, py::object> read_cells(const rt::Env& env, TextSource& source, std::string_view line0,
                                             py::handle point_gids) {
    py::object cell_type = cell_type_of(env, line0);
    ObjectRows rows;
    // No Unlocked here, because every node id is looked up in a Python mapping.
    read_element_lines(
        source, [&](std::string_view id) { rows.add(point_gids[rt::to_int(id, 10)]); }, [&] { rows.end_row(); });
    return {cell_type, mesh_node_order(cell_type, rows.array(env))};
}

py::object read_set(const rt::Env& env, TextSource& source, py::handle params_map) {
    std::vector<std::int64_t> ids;
    py::list big;  // every id as a Python int, once one needs more than 64 bits
    bool wide = false;  // ids are in `big`
    std::vector<std::string_view> fields;
    {
        const rt::Unlocked unlocked;
        for (;;) {
            source.mark();
            const std::string_view line = source.readline();
            if (block_ends(source, line, "$")) break;
            for (const auto field : fields_of(line, fields)) {
                // Once `wide` is set, every later field goes through Python ints too.
                if (const auto plain = native::parse_plain_int(field, 10); plain && !wide) {
                    ids.push_back(*plain);
                    continue;
                }
                const rt::Locked lock;
                const py::object id = rt::to_int(field, 10);
                int overflow = 0;
                const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
                if (!overflow && !wide) {
                    ids.push_back(value);
                    continue;
                }
                if (!wide)
                    for (const std::int64_t v : ids) big.append(v);
                wide = true;
                big.append(id);
            }
        }
    }
    const auto as_list = [&] {
        if (wide) return big;
        py::list list;
        for (const std::int64_t v : ids) list.append(v);
        return list;
    };

    py::object np = env.global("np");
    // The check is for "generate" as a key of the parameter map.
    const int generate = PySequence_Contains(params_map.ptr(), py::str("generate").ptr());
    if (generate < 0) throw py::error_already_set();
    if (generate) {
        const py::list list = as_list();
        // Generation needs exactly three numbers, taken as start, stop and step: "1 10 2" gives
        // arange(1, 10, step=2), which is 1, 3, 5, 7, 9.
        if (list.size() != 3) rt::raise(env.global("ReadError"), list);
        return np.attr("arange")(list[0], list[1], "step"_a = list[2]);
    }
    const bool fit = !wide && std::all_of(ids.begin(), ids.end(), [](std::int64_t v) {
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    });
    // What does not fit 32 bits is left to NumPy's conversion.
    if (!fit) return np.attr("unique")(np.attr("array")(as_list(), "dtype"_a = "int32"));
    py::object array = np.attr("empty")(ids.size(), "dtype"_a = "int32");
    const rt::ArrayMemory memory(array);
    std::copy(ids.begin(), ids.end(), memory.data<std::int32_t>());
    // np.unique sorts the ids and drops duplicates.
    return np.attr("unique")(array);
}

py::dict get_param_map(const rt::Env& env, py::handle word, py::handle required_keys) {
    py::object required = required_keys.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(required_keys);
    py::dict param_map;
    for (py::handle part : word.attr("split")(",")) {
        // A part without '=' becomes a key whose value is None.
        if (!py::reinterpret_borrow<py::object>(part).contains("=")) {
            param_map[part.attr("strip")()] = py::none();
            continue;
        }
        py::list pieces = part.attr("split")("=");
        // A part with more than one '=' raises ReadError with its pieces.
        if (pieces.size() != 2) rt::raise(env.global("ReadError"), pieces);
        param_map[pieces[0].attr("strip")()] = pieces[1].attr("strip")();
    }
    py::str message("");
    // Every missing required key adds one line, so all of them are reported in a single
    // RuntimeError.
    for (py::handle key : required)
        if (!param_map.contains(key))
            message = message + py::str("{} not found in {}\n").format(key, word);
    if (py::len(message) > 0) rt::raise(PyExc_RuntimeError, message);
    return param_map;
}

py::object read_buffer(const rt::Env& env, TextSource& source) {
    py::list cells;
    std::unique_ptr<Nodes> nodes;
    py::object read_error = env.global("ReadError");
    for (;;) {
        const std::string_view line = source.readline();
        // An empty line means the end of the file.
        if (line.empty()) break;
        if (line[0] == '!') continue;
        const std::string keyword = keyword_of(line);
        if (starts_with(keyword, "COOR")) {
            // A later $COOR block replaces the nodes of an earlier one.
            nodes = std::make_unique<Nodes>(read_nodes(env, source));
        } else if (starts_with(keyword, "ELEMENT")) {
            if (!nodes) rt::raise(read_error, "Element block before the first node block ($COOR).");
            auto [cell_type, data] = read_cells(env, source, keyword, nodes->ids);
            cells.append(env.global("CellBlock")(cell_type, data));
        } else if (starts_with(keyword, "NSET") || starts_with(keyword, "ESET")) {
            const char* key = keyword[0] == 'N' ? "NSET" : "ESET";
            py::dict params = get_param_map(env, rt::to_str(keyword), rt::make_list(key));
            // The set's lines are read here, so the loop carries on after the block.
            read_set(env, source, params);
        }
    }
    if (!nodes) rt::raise(read_error, "No node block ($COOR) in the file.");
    return env.global("Mesh")(nodes->points, cells, "point_data"_a = py::dict(), "cell_data"_a = py::dict(),
                              "field_data"_a = py::dict());
}

}  // namespace quorvex::permas
