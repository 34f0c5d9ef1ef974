#include "quorvex/io/ansys/sections.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include "native/text.hpp"
#include "quorvex/io/ansys/grammar.hpp"
#include "runtime/arrays.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"
#include "runtime/numbers.hpp"

namespace quorvex::ansys {

namespace {

struct ElementType {
    std::int64_t code;
    const char* key;
    int nodes;  // 0 for mixed
};

constexpr ElementType cell_types[] = {
    {0, "mixed", 0}, {1, "triangle", 3}, {2, "tetra", 4}, {3, "quad", 4},
    {4, "hexahedron", 8}, {5, "pyramid", 5}, {6, "wedge", 6},
};
constexpr ElementType face_types[] = {{0, "mixed", 0}, {2, "line", 2}, {3, "triangle", 3}, {4, "quad", 4}};

// table[code], with the KeyError of a dictionary lookup.
template <std::size_t N>
const ElementType& lookup(const ElementType (&table)[N], py::handle code) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow)
        for (const auto& type : table)
            if (type.code == value) return type;
    PyErr_SetObject(PyExc_KeyError, code.ptr());
    throw py::error_already_set();
}

[[noreturn]] void cut_off(const rt::Env& env, const char* what) {
    const rt::Locked lock;
    rt::raise(env.global("ReadError"), std::string("File ends ") + what + ".");
}

// The header fields, each int(field, 16).
std::vector<py::object> header_fields(const rt::Env& env, std::string_view fields) {
    std::vector<std::string_view> words;
    native::split_whitespace(fields, words);
    std::vector<py::object> a;
    for (const auto word : words) a.push_back(rt::to_int(word, 16));
    if (a.size() <= 4) malformed(env);
    return a;
}

// The next line that holds more than whitespace.
std::string_view next_filled_line(const rt::Env& env, Source& source) {
    for (;;) {
        const std::string_view line = source.readline();
        if (line.empty()) cut_off(env, "inside a section body");
        if (!native::is_blank(line)) return line;
    }
}

// Where a cell section's body bracket is not at the end of its header line:
// whitespace may come before it; anything else means there is no body.
bool find_cell_body(const rt::Env& env, Source& source) {
    for (;;) {
        const int c = source.read_char();
        if (c == '(') return true;
        if (c >= 0 && c < 0x80 && native::is_ascii_space(static_cast<char>(c))) continue;
        // A ')' closes the section itself.
        if (c != ')') skip_to(env, source, ')');
        return false;
    }
}

py::tuple shape_of(py::handle rows, py::handle columns) { return py::make_tuple(rows, columns); }

// The first `count` words of a row, each int(word, 16), stored into `out` as
// NumPy stores a list assigned to a row: every word is converted before any
// value is stored, so a word that is no number wins over one too large.
void hex_row(const std::vector<std::string_view>& words, std::size_t count, std::int64_t* out) {
    std::size_t j = 0;
    for (; j < count; ++j) {
        const auto value = native::parse_plain_int(words[j], 16);
        if (!value) break;
        out[j] = *value;
    }
    if (j == count) return;
    std::vector<py::object> values;
    for (j = 0; j < count; ++j) values.push_back(rt::to_int(words[j], 16));
    for (j = 0; j < count; ++j) {
        const long value = PyLong_AsLong(values[j].ptr());
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        out[j] = value;
    }
}

// Values of the ASCII hexadecimal digits; 0xFF for every other byte.
constexpr auto hex_digits = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& d : table) d = 0xFF;
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) table['a' + c] = table['A' + c] = static_cast<std::uint8_t>(10 + c);
    return table;
}();

// Up to eight hexadecimal digits at the start of the eight bytes at p, and
// their value, without a branch per digit: node numbers of every length
// follow one another in a body, and a loop that stops at the end of each
// would guess wrong at nearly every word.
std::size_t hex_word(const unsigned char* p, std::uint64_t& value) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x80 * ones;
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t low = x & ~high;  // each byte without its top bit
    const std::uint64_t ascii = ~x & high;
    const auto in_range = [](std::uint64_t bytes, unsigned char from, unsigned char to) {
        return (bytes + (0x80 - from) * ones) & ((0x80 + to) * ones - bytes);
    };
    const std::uint64_t letters = in_range(low | 0x20 * ones, 'a', 'f') & ascii;
    const std::uint64_t digits = (in_range(low, '0', '9') | letters) & ascii;
    const std::uint64_t stops = ~digits & high;
    const std::size_t count = stops ? static_cast<std::size_t>(__builtin_ctzll(stops)) / 8 : 8;
    if (count == 0 || count == 8) return count;
    // Digit values, the first digit the most significant: reverse, drop what
    // follows the word, then pack the nibbles pairwise into one number.
    std::uint64_t v = (x & 0x0F * ones) + (letters >> 7) * 9;
    v = __builtin_bswap64(v) >> (8 * (8 - count));
    v = (v | (v >> 4)) & 0x00FF00FF00FF00FFull;
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFull;
    value = (v | (v >> 16)) & 0x00000000FFFFFFFFull;
    return count;
}

// The common line of a cell or face body in one pass: ASCII, `width` words
// of at most 15 hexadecimal digits each, of which the first `columns` go to
// `out`.  False for anything else, which then takes the general path, so
// that what is accepted and what fails stays as int() and split() say.
bool plain_hex_line(std::string_view line, std::size_t width, std::size_t columns, std::int64_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const auto* end = p + line.size();
    std::size_t n = 0;
    for (;;) {
        while (p < end && *p < 0x80 && native::is_ascii_space(static_cast<char>(*p))) ++p;
        if (p == end) return n == width;
        const auto* start = p;
        std::uint64_t value = 0;
        std::size_t digits;
        if (end - p >= 8 && (digits = hex_word(p, value)) < 8) {
            p += digits;
        } else {
            value = 0;
            for (std::uint8_t d; p < end && (d = hex_digits[*p]) != 0xFF; ++p) value = value * 16 + d;
        }
        if (p == start || p - start > 15 || n == width) return false;
        if (p < end && !(*p < 0x80 && native::is_ascii_space(static_cast<char>(*p)))) return false;
        if (n < columns) out[n] = static_cast<std::int64_t>(value);
        ++n;
    }
}

// The common line of a node body in one pass: ASCII, `width` decimal
// numbers that from_chars reads as float() does.  False for anything else,
// which then takes the general path.
bool plain_float_line(std::string_view line, std::size_t width, double* out) {
    const char* p = line.data();
    const char* end = p + line.size();
    const auto space = [](char c) { return static_cast<unsigned char>(c) < 0x80 && native::is_ascii_space(c); };
    std::size_t n = 0;
    for (;;) {
        while (p < end && space(*p)) ++p;
        if (p == end) return n == width;
        if (n == width) return false;
        // from_chars takes no plus sign; float() takes one, but not before a minus.
        if (*p == '+' && end - p > 1 && p[1] != '-' && p[1] != '+') ++p;
        double value;
        const auto [stop, error] = std::from_chars(p, end, value, std::chars_format::general);
        // The number must fill its word; out of range and "nan(...)" are float()'s to judge.
        if (error != std::errc() || (stop < end && !space(*stop)) || stop[-1] == ')') return false;
        out[n++] = value;
        p = stop;
    }
}

// rows x columns of NumPy's default integer from the next lines, each of
// `width` words (more than `columns` for faces, whose last words are not
// read); a line of any other length is malformed.
py::object read_hex_rows(const rt::Env& env, Source& source, py::handle num_rows, int columns, std::size_t width) {
    py::object data = env.global("np").attr("empty")(shape_of(num_rows, py::int_(columns)), "dtype"_a = env.global("int"));
    const rt::ArrayMemory memory(data);
    auto* out = memory.data<std::int64_t>();
    const std::size_t rows = py::len(data);
    const auto count = static_cast<std::size_t>(columns);
    std::vector<std::string_view> words;
    const rt::Unlocked unlocked;
    for (std::size_t k = 0; k < rows; ++k, out += count) {
        const std::string_view line = source.readline();
        if (plain_hex_line(line, width, count, out)) continue;
        const rt::Locked lock;
        native::split_whitespace(line, words);
        if (words.size() != width) malformed(env);
        hex_row(words, count, out);
    }
    return data;
}

// The rows of one face type of a mixed face body, as np.array() of the
// lists of ints would make them: 64-bit integers, unless some value does
// not fit, when NumPy picks the type from the Python ints themselves.
class FaceRows {
public:
    explicit FaceRows(const ElementType& type) : type_(&type) {}
    const ElementType& type() const { return *type_; }

    // Node numbers are the words 1 to the type's node count.
    void add(const std::vector<std::string_view>& words) {
        const auto n = static_cast<std::size_t>(type_->nodes);
        if (!big_) {
            const std::size_t start = values_.size();
            std::size_t j = 1;
            for (; j <= n; ++j) {
                const auto value = native::parse_plain_int(words[j], 16);
                if (!value) break;
                values_.push_back(*value);
            }
            if (j > n) return;
            values_.resize(start);
        }
        // A word that is not a plain 64-bit number: the interpreter's int().
        py::list row;
        bool fits = true;
        for (std::size_t j = 1; j <= n; ++j) {
            py::object value = rt::to_int(words[j], 16);
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
            fits = fits && overflow == 0;
            row.append(value);
        }
        if (!big_ && fits) {
            for (py::handle value : row) values_.push_back(value.cast<std::int64_t>());
            return;
        }
        if (!big_) to_lists();
        lists_.append(row);
    }

    py::object array(const rt::Env& env) const {
        py::object np = env.global("np");
        if (big_) return np.attr("array")(lists_);
        const auto n = static_cast<std::size_t>(type_->nodes);
        py::object array = np.attr("empty")(shape_of(py::int_(values_.size() / n), py::int_(n)), "dtype"_a = env.global("int"));
        const rt::ArrayMemory memory(array);
        std::copy(values_.begin(), values_.end(), memory.data<std::int64_t>());
        return array;
    }

private:
    void to_lists() {
        const auto n = static_cast<std::size_t>(type_->nodes);
        big_ = true;
        for (std::size_t at = 0; at < values_.size(); at += n) {
            py::list row;
            for (std::size_t j = 0; j < n; ++j) row.append(py::int_(values_[at + j]));
            lists_.append(row);
        }
        values_.clear();
    }

    const ElementType* type_;
    std::vector<std::int64_t> values_;
    bool big_ = false;  // rows kept as lists of ints in lists_ once a value is too large
    py::list lists_;
};

py::object binary_dtype(const rt::Env& env, std::string_view prefix, bool floats) {
    py::object np = env.global("np");
    if (prefix == "20") return np.attr(floats ? "float32" : "int32");
    return np.attr(floats ? "float64" : "int64");
}

}  // namespace

void malformed(const rt::Env& env) {
    const rt::Locked lock;
    rt::raise(env.global("ReadError"));
}

void skip_close(const rt::Env& env, Source& source, std::int64_t open) {
    while (open > 0) {
        const int c = source.read_char();
        if (c == Source::end) cut_off(env, "before the section is closed");
        // A count past what any file could close stays there.
        if (c == '(') open += open < std::numeric_limits<std::int64_t>::max();
        else if (c == ')') --open;
    }
}

void skip_to(const rt::Env& env, Source& source, int target) {
    for (;;) {
        const int c = source.read_char();
        if (c == target) return;
        if (c == Source::end) {
            if (target >= 0 && target < 0x80)
                cut_off(env, (std::string("before '") + static_cast<char>(target) + "' is found").c_str());
            cut_off(env, "before the character looked for is found");
        }
    }
}

Points read_points(const rt::Env& env, Source& source, std::string_view line, py::object first_point_index_overall,
                   py::object last_point_index) {
    if (open_brackets(line) == 0) return {py::none(), py::none(), py::none()};
    const auto header = match_header(line, Family::node);
    if (!header) rt::failed_assertion();
    const std::vector<py::object> a = header_fields(env, header->fields);

    const py::object& first_point_index = a[1];
    if (first_point_index_overall.is_none()) first_point_index_overall = first_point_index;
    // Each node section continues the numbering of the one before.
    if (!last_point_index.is_none() && (last_point_index + py::int_(1)).not_equal(first_point_index)) malformed(env);
    last_point_index = a[2];
    const py::object num_points = last_point_index - first_point_index + py::int_(1);
    const py::object& dim = a[4];

    if (!ends_with_open_bracket(line)) {
        for (int c = 0; c != '(';) {
            c = source.read_char();
            if (c == Source::end) cut_off(env, "before '(' is found");
        }
    }

    py::object pts;
    if (header->prefix.empty()) {
        pts = env.global("np").attr("empty")(shape_of(num_points, dim));
        const rt::ArrayMemory memory(pts);
        double* out = memory.data<double>();
        const auto columns = dim.cast<std::size_t>();
        const std::size_t rows = py::len(pts);
        std::vector<std::string_view> words;
        const rt::Unlocked unlocked;
        for (std::size_t k = 0; k < rows; ++k, out += columns) {
            const std::string_view line = next_filled_line(env, source);
            if (plain_float_line(line, columns, out)) continue;
            const rt::Locked lock;
            native::split_whitespace(line, words);
            if (words.size() != columns) malformed(env);
            for (std::size_t d = 0; d < columns; ++d) out[d] = rt::to_double(words[d]);
        }
    } else {
        pts = source.read_array(binary_dtype(env, header->prefix, true), dim * num_points)
                  .attr("reshape")(shape_of(num_points, dim));
    }
    skip_close(env, source, 2);
    return {pts, first_point_index_overall, last_point_index};
}

std::pair<py::object, py::object> read_cells(const rt::Env& env, Source& source, std::string_view line) {
    const std::pair<py::object, py::object> nothing{py::none(), py::none()};
    if (open_brackets(line) == 0) return nothing;
    const auto header = match_header(line, Family::cell);
    if (!header) rt::failed_assertion();
    const std::vector<py::object> a = header_fields(env, header->fields);
    const py::object num_cells = a[2] - a[1] + py::int_(1);
    const bool body_follows_header = ends_with_open_bracket(line);

    // Zone type 0: no cells; a body, if there is one, is passed over.
    if (a[3].equal(py::int_(0))) {
        if (body_follows_header || find_cell_body(env, source)) skip_close(env, source, 2);
        return nothing;
    }
    const ElementType& type = lookup(cell_types, a[4]);
    if (!body_follows_header && !find_cell_body(env, source)) return nothing;

    py::object data = py::none();
    if (type.nodes == 0) {
        // Mixed: the body is passed over below.
    } else if (header->prefix.empty()) {
        data = read_hex_rows(env, source, num_cells, type.nodes, static_cast<std::size_t>(type.nodes));
    } else {
        py::tuple shape = shape_of(num_cells, py::int_(type.nodes));
        data = source.read_array(binary_dtype(env, header->prefix, false), num_cells * py::int_(type.nodes))
                   .attr("reshape")(shape);
    }
    skip_close(env, source, 2);
    return {py::str(type.key), data};
}

py::dict read_faces(const rt::Env& env, Source& source, std::string_view line) {
    if (open_brackets(line) == 0) return py::dict();
    const auto header = match_header(line, Family::face);
    if (!header) rt::failed_assertion();
    const std::vector<py::object> a = header_fields(env, header->fields);
    const py::object num_cells = a[2] - a[1] + py::int_(1);
    const ElementType& type = lookup(face_types, a[4]);
    if (!ends_with_open_bracket(line)) skip_to(env, source, '(');

    py::dict data;
    std::vector<std::string_view> words;
    if (header->prefix.empty() && type.nodes == 0) {
        // Each line: its face's code, the node numbers, two more fields.
        std::vector<FaceRows> by_type;  // in the order the types first occur
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(num_cells.ptr(), &overflow);
        if (overflow > 0) count = std::numeric_limits<long long>::max();
        for (long long k = 0; k < count; ++k) {
            native::split_whitespace(next_filled_line(env, source), words);
            const py::object code = rt::to_int(words[0], 16);
            if (code.equal(py::int_(0))) malformed(env);
            const ElementType& face = lookup(face_types, code);
            if (words.size() != static_cast<std::size_t>(face.nodes) + 3) malformed(env);
            auto rows = std::find_if(by_type.begin(), by_type.end(), [&](const FaceRows& r) { return &r.type() == &face; });
            if (rows == by_type.end()) rows = by_type.emplace(by_type.end(), face);
            rows->add(words);
        }
        for (const FaceRows& rows : by_type) data[rows.type().key] = rows.array(env);
    } else if (header->prefix.empty()) {
        data[type.key] = read_hex_rows(env, source, num_cells, type.nodes, static_cast<std::size_t>(type.nodes) + 2);
    } else {
        const py::object dtype = binary_dtype(env, header->prefix, false);
        if (type.nodes == 0) rt::raise(env.global("ReadError"), "Mixed element type for binary faces not supported yet");
        const py::int_ columns(type.nodes + 2);
        py::object rows = source.read_array(dtype, num_cells * columns).attr("reshape")(shape_of(num_cells, columns));
        data[type.key] = rows[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::slice(py::none(), py::int_(type.nodes), py::none()))];
    }
    skip_close(env, source, 2);
    return data;
}

}  // namespace quorvex::ansys
