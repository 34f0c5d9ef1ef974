// Numbers in text: the plain forms natively, anything else through the
// interpreter's own float() and int(), so that what is accepted and the
// ValueError for what is not are the interpreter's.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/numbers.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

// float(token); takes the interpreter's lock where the interpreter judges.
double to_double(std::string_view token);

// int(token, base) as a Python int.
py::object to_int(std::string_view token, int base);

// str(token): a token of decoded text as a Python str.
py::str to_str(std::string_view token);

}  // namespace quorvex::rt
