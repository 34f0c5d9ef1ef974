// How an in-place rewrite keeps the file what it was.
//
// The new content is written into a scratch folder of the rewrite's own
// (see scratch.hpp).  Each file written there then takes the place of its
// namesake beside the file: moved there where that is the same as writing
// over the path (a regular file with one link and no extended attributes,
// whose owner and group the new file can take), else copied into the old
// file itself, whose bytes wait, synced, in the scratch folder until
// everything is in place.  A failure puts back what was placed, last first.
#include "quorvex/cli/rewrite.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "quorvex/cli/scratch.hpp"
#include "runtime/errors.hpp"
#include "runtime/files.hpp"
#include "runtime/lock.hpp"

namespace quorvex::cli {

namespace {

constexpr int block_size = 1 << 20;

// The signals that end the program by default and that it can catch: any
// of them, sent while the file is half replaced, would leave it so.  Faults
// of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT) cannot wait; SIGPIPE has a rule of its own (see Signals).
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

// The ending signals while a file is rewritten.  During `let_through` (the
// writing of the new content) they act as before, but where one would end
// the program at once it raises SystemExit, so that the rewrite cleans up,
// and is sent again once the former handlers are back.  What a handler
// raised is raised again should the step catch it and return: a writer must
// not turn a signal into a rewrite.  Otherwise (files being put in place or
// back, the report that they are) they wait, and act at the next
// `let_through` or are sent again at the end.  Those ignored, or handled
// outside the interpreter, are left as they are.  SIGPIPE, where it would
// end the program, is ignored meanwhile: a closed output shows as a failed
// write, which the report takes for what it is.  The interpreter runs
// handlers in its main thread only; in another thread this does nothing.
class Signals {
public:
    Signals() {
        py::module_ threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        py::object getsignal = signal_.attr("getsignal"), set = signal_.attr("signal");
        std::shared_ptr<State> state = state_;
        py::cpp_function handler([state](int number, py::handle frame) {
            if (state->writing)
                act(*state, number, frame);
            else
                add_once(state->waiting, number);  // as the system keeps a signal pending
        });
        py::object default_action = signal_.attr("SIG_DFL");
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
                set(SIGPIPE, signal_.attr("SIG_IGN"));
                state_->pipe = pipe;
            }
        } catch (...) {
            restore();
            throw;
        }
    }
    ~Signals() {
        rt::quietly([&] { restore(); });
    }
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Runs `step` with the signals acting, those that waited first.
    template <class Step>
    void let_through(Step&& step) {
        state_->writing = true;
        state_->raised = py::object();
        try {
            rt::checkpoint();
            while (!state_->waiting.empty()) {
                const int number = state_->waiting.front();
                state_->waiting.erase(state_->waiting.begin());
                act(*state_, number, py::none());
            }
            step();
        } catch (...) {
            state_->writing = false;
            throw;
        }
        state_->writing = false;
        if (state_->raised) {
            const py::object raised = std::move(state_->raised);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
            throw py::error_already_set();
        }
    }

private:
    struct Managed {
        int number;
        py::object previous;
        bool ends;  // the default action: the program ends
    };
    struct State {
        std::vector<Managed> managed;
        bool writing = false;
        std::vector<int> waiting;  // came while held
        std::vector<int> again;    // to be sent again at the end
        py::object raised;         // the first exception a handler raised in `let_through`
        py::object pipe;           // SIGPIPE's former action, where it was changed
    };

    static void act(State& state, int number, py::handle frame) {
        for (const Managed& m : state.managed) {
            if (m.number != number) continue;
            try {
                if (m.ends) {
                    add_once(state.again, number);
                    rt::raise(PyExc_SystemExit, 128 + number);
                }
                m.previous(number, frame);
            } catch (py::error_already_set& e) {
                if (!state.raised) state.raised = e.value();
                throw;
            }
            return;
        }
    }

    void restore() {
        for (const Managed& m : state_->managed) signal_.attr("signal")(m.number, m.previous);
        if (state_->pipe) signal_.attr("signal")(SIGPIPE, std::exchange(state_->pipe, py::object()));
        for (const int number : state_->again) kill(getpid(), number);
        for (const int number : state_->waiting) kill(getpid(), number);
        state_->managed.clear();
        state_->again.clear();
        state_->waiting.clear();
    }

    py::module_ signal_ = py::module_::import("signal");
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct System {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");

    py::object join(py::handle folder, py::handle name) const { return path.attr("join")(folder, name); }
};

enum class Locking { granted, busy, unsupported };

Locking try_lock(int fd, int operation) {
    try {
        py::module_::import("fcntl").attr("flock")(fd, operation);
        return Locking::granted;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_BlockingIOError)) return Locking::busy;
        if (!is_os_error(e)) throw;
        return Locking::unsupported;
    }
}

// Locks `fd`, open on the file at `path`, with `operation` (LOCK_EX or
// LOCK_SH): a second of trying, then a word on standard error (unless
// `told` says it was said), then waiting.  Polled at first, since a thread
// to time the wait might take the Ctrl-C that should end it.
Locking lock(int fd, int operation, py::handle path, bool& told) {
    Locking got = try_lock(fd, operation | LOCK_NB);
    if (got == Locking::busy && !told) {
        py::module_ time = py::module_::import("time");
        py::object monotonic = time.attr("monotonic"), sleep = time.attr("sleep");
        py::object deadline = monotonic() + py::float_(1.0);
        while (got == Locking::busy && rt::truth(rt::compare(monotonic(), deadline, Py_LT))) {
            sleep(0.01);
            got = try_lock(fd, operation | LOCK_NB);
        }
        if (got == Locking::busy) {
            print_on_stderr(py::str("Waiting for another rewrite of {!r} to end...").format(path));
            told = true;
        }
    }
    if (got != Locking::busy) return got;
    // A Ctrl-C that came while it was said: flock only looks after EINTR.
    rt::checkpoint();
    return try_lock(fd, operation);
}

}  // namespace

FileLock::FileLock(py::handle path, Kind kind) {
    const System s;
    bool told = false;
    for (;;) {
        try {
            // Not blocking: a FIFO would wait for a writer here.
            fd_ = rt::Descriptor(s.os.attr("open")(path, O_RDONLY | O_NONBLOCK | O_NOCTTY).cast<int>());
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            return;  // the calls that follow report it, as they did
        }
        try {
            py::object held = s.os.attr("fstat")(fd_.get());
            if (!S_ISREG(held.attr("st_mode").cast<unsigned long>())) {
                fd_.reset();
                return;
            }
            if (lock(fd_.get(), kind == shared ? LOCK_SH : LOCK_EX, path, told) == Locking::unsupported) {
                fd_.reset();  // no such locks here
                return;
            }
            py::object named;
            try {
                named = s.os.attr("stat")(path);
            } catch (py::error_already_set& e) {
                if (!is_os_error(e)) throw;
            }
            if (named && one_file(held, named)) return;
        } catch (...) {
            fd_.reset();
            throw;
        }
        // Replaced while we waited: the lock of the file there now.
        fd_.reset();
    }
}


FileLock take_turn(py::handle path) {
    FileLock lock(path);
    const System s;
    tell_of_leftovers(s.path.attr("realpath")(path));
    return lock;
}

bool same_file(py::handle a, py::handle b) {
    const System s;
    try {
        return one_file(s.os.attr("stat")(a), s.os.attr("stat")(b));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        return false;
    }
}

void rewrite_file(py::handle path, const std::function<void(py::handle)>& write, const std::function<void()>& report) {
    const System s;
    // Through a symbolic link the file it names is rewritten.
    py::object target = s.path.attr("realpath")(path);
    const py::tuple parts(s.path.attr("split")(target));

    Signals signals;
    // Writing over the path opens the file for writing first.
    const Descriptor file(s.os.attr("open")(path, O_RDWR | O_CLOEXEC).cast<int>());
    Scratch scratch(target, parts[0], parts[1]);
    // Companion files take their names from the file's: same name, own folder.
    signals.let_through([&] { write(scratch.writer_path()); });
    // A rewrite that opens the path once the new file is there waits until
    // this one is settled: placed or put back, its folder gone, the report
    // made.
    const FileLock new_lock(scratch.writer_path());
    // A signal that came while the files were placed undoes it all.
    scratch.place(file.get(), [&] { signals.let_through([] {}); });
    scratch.remove();
    // In place for good: signals from here on wait until it has been said.
    if (report) report();
}

}  // namespace quorvex::cli
