// What killed rewrites left (a SIGKILL, a power cut), sorted out by the
// next rewrite of the file.
#pragma once

#include "quorvex/cli/target.hpp"

namespace quorvex::cli {

// Looks, beside the file and in the user's own folder (own_folder), for
// working folders of rewrites of the target, by any of its names, or of
// its name in its folder, that did not end.  Only folders that prove
// themselves so are looked into: ours, closed to others, not a link, not
// in use (their lock is granted), with a record that names the target.
//
// Where such a rewrite changed nothing, or ended, its folder goes.  Else
// all it placed is put back, so that the file and its companions are all
// as they were, and that is said on standard error.  Where that cannot be
// (something else took a name since), nothing is changed, and each former
// content the folder keeps is named on standard error: "An earlier
// rewrite of '…' did not end; the former content of '…' is kept in
// '…/old/…'."  The caller holds the target's lock; where the target may
// not be written, and so is not locked, nothing is done.
void sort_out_leftovers(const Target& target);

}  // namespace quorvex::cli
