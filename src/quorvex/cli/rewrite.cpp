// How an in-place rewrite keeps the file what it was.
//
// The new content is written into a scratch folder: beside the file where
// its folder takes one, else in the system's temporary folder.  Each file
// written there then takes the place of its namesake beside the file: moved
// there where that is the same as writing over the path (a regular file with
// one link and no extended attributes, whose owner and group the new file
// can take, with the scratch folder beside it), else copied into the old
// file itself, whose bytes wait in the scratch folder until everything is in
// place.  A failure puts back what was placed, last first.
//
// The scratch folder names the file it works for (a symbolic link "file"),
// so that where a rewrite is killed outright (SIGKILL, a power cut) and the
// file is left half copied, the next one finds the former bytes in "old".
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
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            restore();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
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

bool is_os_error(py::error_already_set& e) { return e.matches(PyExc_OSError); }

// Replaces the content of `target`, open for writing, by that of `source`,
// open for reading.
void copy_content(py::handle source, py::handle target) {
    source.attr("seek")(0);
    target.attr("seek")(0);
    py::object read = source.attr("read"), write = target.attr("write");
    for (;;) {
        py::object block = read(block_size);
        if (!rt::truth(block)) break;
        write(block);
    }
    target.attr("truncate")();
    target.attr("flush")();
}

// A file put in place, and what puts back what was there.
struct Placed {
    enum Kind { created, moved, copied } kind;
    py::object destination;
    py::object former;  // moved: a link to the former file; copied: a copy of its bytes
    py::object file;    // copied: the former file, open for writing
};

// Moving the new file in keeps what writing over the path keeps: there is
// no other name, and the new file takes the mode, owner and group.
bool movable(const System& s, py::handle status, py::handle destination, py::handle source) {
    const auto mode = status.attr("st_mode").cast<unsigned long>();
    if (!S_ISREG(mode) || status.attr("st_nlink").cast<long>() != 1) return false;
    if (py::hasattr(s.os, "listxattr")) {
        try {
            // ACLs and other attributes would stay behind with the old file.
            if (py::len(s.os.attr("listxattr")(destination)) != 0) return false;
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
        }
    }
    py::object uid = status.attr("st_uid"), gid = status.attr("st_gid");
    py::object s_imode = py::module_::import("stat").attr("S_IMODE");
    py::object permissions = s_imode(status.attr("st_mode"));
    // The mode first, while the file is ours; a new owner may drop its set-id bits.
    s.os.attr("chmod")(source, permissions);
    py::object own = s.os.attr("stat")(source);
    if (!py::object(own.attr("st_uid")).equal(uid) || !py::object(own.attr("st_gid")).equal(gid)) {
        try {
            s.os.attr("chown")(source, uid, gid);
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            return false;
        }
        own = s.os.attr("stat")(source);
    }
    return s_imode(own.attr("st_mode")).equal(permissions);
}

// Puts `source` in the place of `destination`, keeping what was there as
// `former`; `file` is the destination open for writing, or None to open it
// into `opened`.
void place(const System& s, py::handle source, py::handle destination, py::handle former, bool beside,
           py::object file, std::deque<rt::OpenedFile>& opened, std::vector<Placed>& placed) {
    const auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    py::object status;
    try {
        status = s.os.attr("lstat")(destination);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!status) {
        if (beside) {
            s.os.attr("replace")(source, destination);
            placed.push_back({Placed::created, own(destination), {}, {}});
        } else {
            rt::OpenedFile from(source, "rb"), to(destination, "xb");
            placed.push_back({Placed::created, own(destination), {}, {}});
            copy_content(from.file(), to.file());
            to.close();
        }
        return;
    }
    // Writing over the path would fail here, before anything changed.
    if (file.is_none()) file = opened.emplace_back(destination, "r+b").file();

    if (beside && movable(s, status, destination, source)) {
        bool linked = true;
        try {
            s.os.attr("link")(destination, former);
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            linked = false;  // no hard links here: copy
        }
        if (linked) {
            placed.push_back({Placed::moved, own(destination), own(former), {}});
            try {
                s.os.attr("replace")(source, destination);
                return;
            } catch (py::error_already_set& e) {
                // A file mounted on its own name, for one: copy.
                if (!is_os_error(e)) throw;
                placed.pop_back();
                s.os.attr("unlink")(former);
            }
        }
    }

    {
        rt::OpenedFile keep(former, "xb");
        copy_content(file, keep.file());
        keep.close();
    }
    placed.push_back({Placed::copied, own(destination), own(former), file});
    rt::OpenedFile from(source, "rb");
    copy_content(from.file(), file);
}

// Puts back what `placed` replaced, last first; returns the message for a
// former content that could not be put back, or an empty text.
py::str put_back(const System& s, std::vector<Placed>& placed) {
    py::str failed("");
    for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
        try {
            switch (p->kind) {
                case Placed::created:
                    s.os.attr("unlink")(p->destination);
                    break;
                case Placed::moved:
                    s.os.attr("replace")(p->former, p->destination);
                    break;
                case Placed::copied: {
                    rt::OpenedFile from(p->former, "rb");
                    copy_content(from.file(), p->file);
                    break;
                }
            }
        } catch (py::error_already_set&) {
            // A file of ours is only in the way; a former content must not go.
            if (p->kind != Placed::created && !rt::truth(failed))
                failed = py::str("Could not put back the former content of {!r}; it is kept in {!r}.")
                             .format(p->destination, p->former);
        }
    }
    return failed;
}

constexpr const char* scratch_prefix = ".quorvex-";
constexpr const char* marker = "file";  // in a scratch folder: a link to the file rewritten

// A folder of our own beside the file `target`, else in the system's
// temporary folder, that names the file; and whether it is beside the file.
std::pair<py::object, bool> make_scratch(const System& s, py::handle folder, py::handle target) {
    py::module_ tempfile = py::module_::import("tempfile");
    std::pair<py::object, bool> scratch;
    try {
        scratch = {tempfile.attr("mkdtemp")("prefix"_a = scratch_prefix, "dir"_a = folder), true};
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;
        scratch = {tempfile.attr("mkdtemp")("prefix"_a = scratch_prefix), false};
    }
    try {
        s.os.attr("symlink")(target, s.join(scratch.first, py::str(marker)));
    } catch (py::error_already_set& e) {
        if (!is_os_error(e)) throw;  // no links here: nothing to find later
    }
    return scratch;
}

// Whether two results of os.stat are of one file.
bool one_file(py::handle a, py::handle b) {
    const auto identity = [](py::handle status) { return py::make_tuple(status.attr("st_dev"), status.attr("st_ino")); };
    return identity(a).equal(identity(b));
}

void print_on_stderr(py::handle text) {
    py::module_::import("builtins").attr("print")(text, "file"_a = py::module_::import("sys").attr("stderr"),
                                                  "flush"_a = true);
}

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

// Names on standard error the former contents that killed rewrites of the
// file `target` (a real path) left in their scratch folders, beside it or
// in the system's temporary folder.
void tell_of_leftovers(const System& s, py::handle target) {
    py::object folder = s.path.attr("dirname")(target);
    py::object temporary = s.path.attr("realpath")(py::module_::import("tempfile").attr("gettempdir")());
    py::object sorted = py::module_::import("builtins").attr("sorted");
    for (py::handle place : {folder, temporary}) {
        if (place.is(temporary) && temporary.equal(folder)) break;
        py::list entries;
        try {
            entries = sorted(s.os.attr("listdir")(place));
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            continue;
        }
        for (py::handle entry : entries) {
            if (!rt::truth(entry.attr("startswith")(scratch_prefix))) continue;
            py::object scratch = s.join(place, entry), former = s.join(scratch, py::str("old"));
            py::list kept;
            try {
                if (!s.os.attr("readlink")(s.join(scratch, py::str(marker))).equal(target)) continue;
                kept = sorted(s.os.attr("listdir")(former));
            } catch (py::error_already_set& e) {
                if (!is_os_error(e)) throw;
                continue;  // not a scratch folder of this file, or not ours to read
            }
            for (py::handle name : kept)
                print_on_stderr(
                    py::str("An earlier rewrite of {!r} did not end; the former content of {!r} is kept in {!r}.")
                        .format(target, s.join(folder, name), s.join(former, name)));
        }
    }
}

}  // namespace

FileLock::FileLock(py::handle path, Kind kind) {
    const System s;
    bool told = false;
    for (;;) {
        try {
            // Not blocking: a FIFO would wait for a writer here.
            fd_ = s.os.attr("open")(path, O_RDONLY | O_NONBLOCK | O_NOCTTY).cast<int>();
        } catch (py::error_already_set& e) {
            if (!is_os_error(e)) throw;
            return;  // the calls that follow report it, as they did
        }
        try {
            py::object held = s.os.attr("fstat")(fd_);
            if (!S_ISREG(held.attr("st_mode").cast<unsigned long>())) {
                release();
                return;
            }
            if (lock(fd_, kind == shared ? LOCK_SH : LOCK_EX, path, told) == Locking::unsupported) {
                release();  // no such locks here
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
            release();
            throw;
        }
        // Replaced while we waited: the lock of the file there now.
        release();
    }
}

void FileLock::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

FileLock take_turn(py::handle path) {
    FileLock lock(path);
    const System s;
    tell_of_leftovers(s, s.path.attr("realpath")(path));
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
    py::object folder = parts[0], name = parts[1];

    Signals signals;
    // Writing over the path opens the file for writing first.
    rt::OpenedFile original(path, "r+b");
    const auto [scratch, beside] = make_scratch(s, folder, target);
    bool keep_scratch = false;
    try {
        py::object fresh = s.join(scratch, py::str("new")), former = s.join(scratch, py::str("old"));
        s.os.attr("mkdir")(fresh);
        s.os.attr("mkdir")(former);
        // Companion files take their names from the file's: same name, own folder.
        signals.let_through([&] { write(s.join(fresh, name)); });

        // The file first, then its companions.
        py::list written = py::module_::import("builtins").attr("sorted")(s.os.attr("listdir")(fresh));
        std::vector<py::object> entries;
        if (rt::contains(written, name)) entries.push_back(name);
        for (py::handle entry : written)
            if (!entry.equal(name)) entries.push_back(py::reinterpret_borrow<py::object>(entry));

        // A rewrite that opens the path once the new file is there waits
        // until this one is settled: placed, or put back.
        FileLock new_lock;
        if (!entries.empty() && entries.front().equal(name)) new_lock = FileLock(s.join(fresh, name));

        std::deque<rt::OpenedFile> companions;
        std::vector<Placed> placed;
        try {
            for (const py::object& entry : entries) {
                const bool is_file = entry.equal(name);
                place(s, s.join(fresh, entry), is_file ? target : s.join(folder, entry), s.join(former, entry),
                      beside, is_file ? original.file() : py::object(py::none()), companions, placed);
            }
            // A signal that came while the files were placed undoes it all.
            signals.let_through([] {});
        } catch (py::error_already_set& e) {
            py::str failed = put_back(s, placed);
            if (!rt::truth(failed)) throw;
            keep_scratch = true;
            rt::raise_in_handler(e, PyExc_RuntimeError, failed);
        } catch (...) {
            keep_scratch = rt::truth(put_back(s, placed));
            throw;
        }
    } catch (...) {
        if (!keep_scratch) py::module_::import("shutil").attr("rmtree")(scratch, "ignore_errors"_a = true);
        throw;
    }
    py::module_::import("shutil").attr("rmtree")(scratch, "ignore_errors"_a = true);
    // In place for good: signals from here on wait until it has been said.
    if (report) report();
}

}  // namespace quorvex::cli
