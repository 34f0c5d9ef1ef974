// The interpreter's lock around native work.
//
// Native loops that touch no interpreter object run inside `Unlocked`, so
// that other threads run meanwhile, as they do between the bytecodes of
// interpreted code.  Code inside that has to touch the interpreter (a
// fallback to float(), an error to raise) takes the lock back with `Locked`
// for as long as it needs it.  Both nest, and both are no-ops where the lock
// already is as they want it, so a helper may take `Locked` whether or not
// its caller released the lock.
//
// Objects of the interpreter must neither be made nor dropped while the lock
// is released: keep every py::object of an `Unlocked` scope inside a
// `Locked` one within it.
#pragma once

#include "native/host.hpp"
#include "runtime/python.hpp"

namespace quorvex::rt {

class Unlocked {
public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    bool released_;
};

class Locked {
public:
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    bool taken_;
};

// Runs the handlers of pending signals, taking the lock for it if needed;
// throws what a handler raised (KeyboardInterrupt for Ctrl-C).
void checkpoint();

// The host of native work run from the interpreter: it waits without the
// lock and runs signal handlers at checkpoints.
native::Host& interpreter_host();

}  // namespace quorvex::rt
