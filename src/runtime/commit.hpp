// Changes to interpreter objects that are made whole or not at all.
//
// An edit plans its changes as steps (an attribute assigned, a mapping's
// item set, a list extended, an array overwritten) and hands them to one
// Commit; apply() then runs them in order.  The rule lives here, so that no
// caller has to repeat it:
//
// - Everything that allocates is made while planning: the new values, the
//   names, the keys and their hashes.  Right before the first step, apply()
//   reads what each step replaces.  Replacing an existing attribute or item
//   allocates nothing; the rest may still fail (an insertion that grows a
//   table, a subclass's own __setattr__ or __setitem__, a property setter).
// - If a step raises, the steps done are undone, last first, through the
//   same kind of call with the former value, and the error is raised again.
// - The former values are held until the commit is over, so no object is
//   freed, and no finalizer runs, in the middle of it.
// - Steps that cannot fail (native writes into memory checked beforehand)
//   run last, once every step that can fail has been applied.
#pragma once

#include <functional>
#include <vector>

#include "runtime/python.hpp"

namespace quorvex::rt {

class Commit {
public:
    Commit() = default;
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;

    // target.name = value
    void set_attr(py::handle target, const char* name, py::object value);
    // mapping[key] = value; the key's hash is taken now, so that a key that
    // cannot be hashed fails before anything changes.
    void set_item(py::handle mapping, py::handle key, py::object value);
    // list.extend(items), in place.
    void extend(py::handle list, py::list items);
    // array[...] = values, with `former` (a copy of what the array holds) to
    // put back.
    void assign_all(py::handle array, py::object values, py::object former);
    // A step that cannot fail and touches no interpreter object; run after
    // all the others.
    void last(std::function<void()> step);

    // Runs the steps; on failure undoes those done and raises the error.
    void apply();

private:
    enum class Kind { attr, item, extend, assign };
    struct Step {
        Kind kind;
        py::object target, key, value, former;
        Py_hash_t hash = -1;       // item of a dict: the key's hash
        bool had = false;          // attr, item: there was a former value
        Py_ssize_t length = 0;     // extend: the list's length before
    };
    void read_former(Step& step);
    static int run(Step& step);
    static int undo(Step& step);

    std::vector<Step> steps_;
    std::vector<std::function<void()>> last_;
};

}  // namespace quorvex::rt
