#include "quorvex/cli/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/lock.hpp"

namespace quorvex::cli {

namespace {

// Faults of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS, SIGABRT) cannot wait; SIGPIPE has a rule of its own.
std::vector<int> ending_signals() {
    std::vector<int> numbers = {
        SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPOLL
        SIGPOLL,  // SIGIO on Linux
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
#ifdef SIGRTMIN
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) numbers.push_back(number);
#endif
    return numbers;
}

// Whether the system would take the default action.  The interpreter says
// so too of a signal that was handled (faulthandler) or ignored outside it.
bool default_at_system(int number) {
    struct sigaction now {};
    return sigaction(number, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

void add_once(std::vector<int>& numbers, int number) {
    if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
}

}  // namespace

struct Signals::State {
    struct Managed {
        int number;
        py::object previous;
        bool ends;  // the default action: the program ends
    };
    std::vector<Managed> managed;
    bool writing = false;
    std::vector<int> waiting;  // came while held
    std::vector<int> again;    // to be sent again at the end
    py::object raised;         // the first exception a handler raised in `let_through`
    py::object pipe;           // SIGPIPE's former action, where it was changed

    void act(int number, py::handle frame) {
        for (const Managed& m : managed) {
            if (m.number != number) continue;
            try {
                if (m.ends) {
                    add_once(again, number);
                    rt::raise(PyExc_SystemExit, 128 + number);
                }
                m.previous(number, frame);
            } catch (py::error_already_set& e) {
                if (!raised) raised = e.value();
                throw;
            }
            return;
        }
    }
};

Signals::Signals() : state_(std::make_shared<State>()) {
    py::module_ threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::module_ signal = py::module_::import("signal");
    py::object getsignal = signal.attr("getsignal"), set = signal.attr("signal");
    py::cpp_function handler([state = state_](int number, py::handle frame) {
        if (state->writing)
            state->act(number, frame);
        else
            add_once(state->waiting, number);  // as the system keeps a signal pending
    });
    py::object default_action = signal.attr("SIG_DFL");
    py::object callable = py::module_::import("builtins").attr("callable");
    try {
        for (const int number : ending_signals()) {
            py::object previous = getsignal(number);
            const bool ends = previous.equal(default_action);
            // Ignored, or handled outside the interpreter: not ours.
            if (ends ? !default_at_system(number) : !rt::truth(callable(previous))) continue;
            state_->managed.push_back({number, previous, ends});
            set(number, handler);
        }
        py::object pipe = getsignal(SIGPIPE);
        if (pipe.equal(default_action)) {
            set(SIGPIPE, signal.attr("SIG_IGN"));
            state_->pipe = pipe;
        }
    } catch (...) {
        rt::quietly([&] { restore(); });
        throw;
    }
}

Signals::~Signals() {
    rt::quietly([&] { restore(); });
}

void Signals::open() {
    State& s = *state_;
    s.writing = true;
    s.raised = py::object();
    rt::checkpoint();
    while (!s.waiting.empty()) {
        const int number = s.waiting.front();
        s.waiting.erase(s.waiting.begin());
        s.act(number, py::none());
    }
}

void Signals::close(bool finished) {
    State& s = *state_;
    s.writing = false;
    if (!finished || !s.raised) return;
    const py::object raised = std::move(s.raised);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

void Signals::restore() {
    State& s = *state_;
    if (s.managed.empty() && !s.pipe) return;
    // Held by the system meanwhile, so that none comes between two handlers
    // put back; those that came before run our handler, which notes them.
    sigset_t held, before;
    sigemptyset(&held);
    for (const State::Managed& m : s.managed) sigaddset(&held, m.number);
    if (s.pipe) sigaddset(&held, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &held, &before);

    std::optional<py::error_already_set> raised;
    const auto keeping_the_first_error = [&](auto&& call) {
        try {
            call();
        } catch (py::error_already_set& e) {
            if (!raised) raised = std::move(e);
        }
    };
    // A handler of another signal may raise here, or in signal.signal,
    // which runs pending handlers: every handler goes back all the same.
    keeping_the_first_error([] { rt::checkpoint(); });
    py::object set = py::module_::import("signal").attr("signal");
    for (const State::Managed& m : s.managed) keeping_the_first_error([&] { set(m.number, m.previous); });
    if (s.pipe) keeping_the_first_error([&] { set(SIGPIPE, s.pipe); });
    // Pending until the mask is lifted, and then acting as they would have.
    for (const int number : s.again) kill(getpid(), number);
    for (const int number : s.waiting) kill(getpid(), number);
    s.managed.clear();
    s.again.clear();
    s.waiting.clear();
    s.pipe = py::object();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Their handlers run now, rather than in some later call that may not
    // let what they raise pass.
    keeping_the_first_error([] { rt::checkpoint(); });
    if (raised) throw *raised;
}

}  // namespace quorvex::cli
