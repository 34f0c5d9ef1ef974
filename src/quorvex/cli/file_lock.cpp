#include "quorvex/cli/file_lock.hpp"

#include <errno.h>
#include <fcntl.h>

#include "runtime/lock.hpp"

namespace quorvex::cli {

namespace {

enum class Locking { granted, busy, unsupported };

Locking try_lock(int fd, LockKind kind, bool wait) {
    struct flock lock {};
    lock.l_type = kind == LockKind::shared ? F_RDLCK : F_WRLCK;
    lock.l_whence = SEEK_SET;  // from the start to the end, however long
    for (;;) {
        int result, number;
        {
            const rt::Unlocked unlocked;
            result = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
            number = errno;
        }
        if (result == 0) return Locking::granted;
        if (number == EAGAIN || number == EACCES) return Locking::busy;
        if (number != EINTR) return Locking::unsupported;
        // A signal: its handler runs, and a Ctrl-C ends the wait.
        rt::checkpoint();
    }
}

}  // namespace

bool lock_now(int fd) { return try_lock(fd, LockKind::exclusive, false) == Locking::granted; }

void print_on_stderr(py::handle text) {
    py::object stderr_ = py::module_::import("sys").attr("stderr");
    // print(file=None) would write to standard output.
    if (stderr_.is_none()) return;
    py::module_::import("builtins").attr("print")(text, "file"_a = stderr_, "flush"_a = true);
}

bool lock_file(int fd, LockKind kind, py::handle path, bool& told) {
    // Polled at first, since a thread to time the wait might take the
    // Ctrl-C that should end it.
    Locking got = try_lock(fd, kind, false);
    if (got == Locking::busy && !told) {
        py::module_ time = py::module_::import("time");
        py::object monotonic = time.attr("monotonic"), sleep = time.attr("sleep");
        py::object deadline = monotonic() + py::float_(1.0);
        while (got == Locking::busy && rt::truth(rt::compare(monotonic(), deadline, Py_LT))) {
            sleep(0.01);
            got = try_lock(fd, kind, false);
        }
    }
    if (got == Locking::busy) {
        // Whose lock it is, the system does not say: any process that can
        // open the file may hold one.
        if (!told) print_on_stderr(py::str("Waiting for {!r}: another process holds a lock on it...").format(path));
        told = true;
        // A Ctrl-C that came while it was said.
        rt::checkpoint();
        got = try_lock(fd, kind, true);
    }
    return got == Locking::granted;
}

}  // namespace quorvex::cli
