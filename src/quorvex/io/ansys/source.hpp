// What the ANSYS reader needs of a file opened in binary mode, once over a
// native file and once over any Python binary file object, so that one
// reader serves `read(filename)` and the module's helper functions alike.
#pragma once

#include <memory>
#include <string_view>

#include "native/file_reader.hpp"
#include "runtime/function.hpp"

namespace quorvex::ansys {

class Source {
public:
    virtual ~Source() = default;
    // f.readline().decode(): one line with its line break, "" at the end of
    // the file; the text lives until the next call.
    virtual std::string_view readline() = 0;
    // f.read(1).decode(): the next character, `end` at the end of the file
    // and `other` for anything that is not a single byte.
    static constexpr int end = -1, other = 0x100;
    virtual int read_char() = 0;
    // np.fromfile(f, count=count, dtype=dtype)
    virtual py::object read_array(py::handle dtype, py::handle count) = 0;
};

// A file read natively through its descriptor.
std::unique_ptr<Source> native_source(const rt::Env& env, int fd);

// A Python binary file object, through its readline(), read() and NumPy.
std::unique_ptr<Source> python_source(const rt::Env& env, py::handle file);

}  // namespace quorvex::ansys
