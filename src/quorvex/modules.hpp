// The top levels of the package's modules, one per module.
#pragma once

#include "runtime/scope.hpp"

namespace quorvex {

void package_top_level(rt::Scope& s);  // quorvex

namespace about { void top_level(rt::Scope& s); }            // quorvex.__about__
namespace exceptions { void top_level(rt::Scope& s); }       // quorvex._exceptions
namespace common { void top_level(rt::Scope& s); }           // quorvex._common
namespace mesh { void top_level(rt::Scope& s); }             // quorvex._mesh
namespace boundary { void top_level(rt::Scope& s); }         // quorvex._boundary
namespace merge { void top_level(rt::Scope& s); }            // quorvex._merge
namespace submesh { void top_level(rt::Scope& s); }          // quorvex._submesh
namespace pyvista { void top_level(rt::Scope& s); }          // quorvex._pyvista
namespace io { void top_level(rt::Scope& s); }               // quorvex.io
namespace ansys { void top_level(rt::Scope& s); }            // quorvex.io.ansys
namespace permas { void top_level(rt::Scope& s); }           // quorvex.io.permas
namespace io_main { void top_level(rt::Scope& s); }          // quorvex.io._main
namespace cli { void top_level(rt::Scope& s); }              // quorvex._cli
namespace cli_main { void top_level(rt::Scope& s); }         // quorvex._cli._main
namespace cli_convert { void top_level(rt::Scope& s); }      // quorvex._cli._convert
namespace cli_ascii { void top_level(rt::Scope& s); }        // quorvex._cli._ascii
namespace cli_binary { void top_level(rt::Scope& s); }       // quorvex._cli._binary
namespace cli_compress { void top_level(rt::Scope& s); }     // quorvex._cli._compress
namespace cli_decompress { void top_level(rt::Scope& s); }   // quorvex._cli._decompress

}  // namespace quorvex
