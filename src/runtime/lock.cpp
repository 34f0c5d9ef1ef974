#include "runtime/lock.hpp"

#include <vector>

namespace quorvex::rt {

namespace {

// The thread's state while this thread has released the lock through us.
thread_local PyThreadState* released = nullptr;

bool release() {
    if (released) return false;
    released = PyEval_SaveThread();
    return true;
}

void restore() {
    PyThreadState* state = released;
    released = nullptr;
    PyEval_RestoreThread(state);
}

class InterpreterHost final : public native::Host {
public:
    void begin_wait() override { waits().push_back(release()); }
    void end_wait() override {
        if (waits().back()) restore();
        waits().pop_back();
    }
    void checkpoint() override { rt::checkpoint(); }

private:
    // Whether each wait in progress on this thread released the lock.
    static std::vector<bool>& waits() {
        thread_local std::vector<bool> stack;
        return stack;
    }
};

}  // namespace

Unlocked::Unlocked() : released_(release()) {}

Unlocked::~Unlocked() {
    if (released_) restore();
}

Locked::Locked() : taken_(released != nullptr) {
    if (taken_) restore();
}

Locked::~Locked() {
    if (taken_) release();
}

void checkpoint() {
    Locked lock;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

native::Host& interpreter_host() {
    static InterpreterHost host;
    return host;
}

}  // namespace quorvex::rt
