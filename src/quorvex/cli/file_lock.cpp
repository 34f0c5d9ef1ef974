#include "quorvex/cli/file_lock.hpp"

#include <sys/file.h>

#include "runtime/held_folder.hpp"
#include "runtime/lock.hpp"

namespace quorvex::cli {

namespace {

enum class Locking { granted, busy, unsupported };

Locking try_lock(int fd, int operation) {
    try {
        py::module_::import("fcntl").attr("flock")(fd, operation);
        return Locking::granted;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_BlockingIOError)) return Locking::busy;
        if (!rt::is_os_error(e)) throw;
        return Locking::unsupported;
    }
}

}  // namespace

void print_on_stderr(py::handle text) {
    py::object stderr_ = py::module_::import("sys").attr("stderr");
    // print(file=None) would write to standard output.
    if (stderr_.is_none()) return;
    py::module_::import("builtins").attr("print")(text, "file"_a = stderr_, "flush"_a = true);
}

bool lock_file(int fd, LockKind kind, py::handle path, bool& told) {
    const int operation = kind == LockKind::shared ? LOCK_SH : LOCK_EX;
    // Polled at first, since a thread to time the wait might take the
    // Ctrl-C that should end it.
    Locking got = try_lock(fd, operation | LOCK_NB);
    if (got == Locking::busy && !told) {
        py::module_ time = py::module_::import("time");
        py::object monotonic = time.attr("monotonic"), sleep = time.attr("sleep");
        py::object deadline = monotonic() + py::float_(1.0);
        while (got == Locking::busy && rt::truth(rt::compare(monotonic(), deadline, Py_LT))) {
            sleep(0.01);
            got = try_lock(fd, operation | LOCK_NB);
        }
    }
    if (got == Locking::busy) {
        // Whose lock it is, the system does not say: any process that can
        // open the file may hold one.
        if (!told) print_on_stderr(py::str("Waiting for {!r}: another process holds a lock on it...").format(path));
        told = true;
        // A Ctrl-C that came while it was said: flock only looks after EINTR.
        rt::checkpoint();
        got = try_lock(fd, operation);
    }
    return got == Locking::granted;
}

}  // namespace quorvex::cli
