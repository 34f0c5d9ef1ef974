// Arguments that several sub-commands add to their parsers.
#pragma once

#include "runtime/function.hpp"

namespace quorvex::cli {

// parser.add_argument(long_name, short_name, type=str,
//                     choices=sorted(list(<registry>.keys())), help=help, default=None)
// where `registry` names a format map among the sub-command module's globals,
// read at each call so that the choices are the formats registered now.
void add_format_option(const rt::Env& env, py::handle parser, const char* long_name, const char* short_name,
                       const char* registry, const char* help);

}  // namespace quorvex::cli
