"""In-place rewrites where something around them fails: the after line, the
working folder's place, the putting back of the signal handlers or of the
former content, standard error, the paths of open files."""
import errno
import fcntl
import os
import pathlib
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

import meshio
import numpy as np
import pytest

import quorvex._cli._binary
from conftest import LIBRARY_DIR
from test_cli_rewrite import (  # noqa: F401
    COMMAND,
    OVERRIDES,
    TETRA_POINTS,
    Stop,
    folders,
    link_again,
    listing,
    needs_setpriv,
    no_core_files,
    raise_stop,
    start_command,
    tetra,
    vtu_file,
    wait_until_stopped,
    wait_until_waiting,
)
from test_cli_rewrite_recovery import FORMER, NEW, UNDONE, contents, fake_io, rewrite, scratch_folders  # noqa: F401

SIZE_LINES = ["File size before: 0.00 MB", "File size after: 0.00 MB"]


def start_with(prepare, argv, system_temp, mode="-", stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """As start_command, with `prepare` run in the child before the command."""
    env = dict(os.environ, TMPDIR=str(system_temp), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [LIBRARY_DIR, os.environ.get("PYTHONPATH")] if p)

    def child():
        no_core_files()
        prepare()

    return subprocess.Popen(
        [sys.executable, "-c", COMMAND, mode] + argv, env=env, stdout=stdout, stderr=stderr, preexec_fn=child
    )


# --- the after line cannot be written ------------------------------------------

# An output with room for the first line alone: the command may make files
# of LIMIT bytes at most, and its output starts just short of that.  The
# mesh files, the record and the interpreter's own files stay far below.
# (A limit of the first line's length would fail the writer already.)
LIMIT = 1 << 24
FIRST_LINE = b"File size before: 0.00 MB\n"


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))


# Each sub-command on a VTU file that it changes.  The interpreter ignores
# SIGXFSZ, so the write of the after line fails with EFBIG: a real error,
# unlike a closed pipe, which test_cli_rewrite covers.
@pytest.mark.parametrize("names", [1, 2], ids=["one name", "two names"])
@pytest.mark.parametrize(
    "subcommand, original",
    [
        ("compress", {"binary": False}),
        ("decompress", {"compression": "zlib"}),
        ("ascii", {"compression": "zlib"}),
        ("binary", {"binary": False}),
    ],
)
def test_an_after_line_that_cannot_be_written_puts_all_back(folders, own_state_folder, subcommand, original, names):
    folder, system_temp = folders
    path = folder / "mesh.vtu"
    meshio.write(str(path), tetra(), **original)
    if names == 2:
        link_again(path)
    former, held, inode = path.read_bytes(), listing(folder), path.stat().st_ino
    output = folder.parent / "output"
    fd = os.open(str(output), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.lseek(fd, LIMIT - len(FIRST_LINE), os.SEEK_SET)
        process = start_with(limit_file_size, [subcommand, str(path)], system_temp, mode="pause-after", stdout=fd)
    finally:
        os.close(fd)
    wait_until_stopped(process)
    # The new file is in place when the line is to be written.
    assert path.read_bytes() != former
    process.send_signal(signal.SIGCONT)
    _, err = process.communicate(timeout=300)
    assert process.returncode == 1 and b"OSError: [Errno 27] File too large" in err, err
    with open(str(output), "rb") as f:
        f.seek(LIMIT - len(FIRST_LINE))
        assert f.read() == FIRST_LINE
    assert listing(folder) == held
    for name in held:
        assert (folder / name).read_bytes() == former
        assert (folder / name).stat().st_ino == inode
    assert scratch_folders(folder, own_state_folder, system_temp) == []


# --- a folder that takes no working folder, a temporary folder in memory --------


def in_memory(mount_point):
    with open("/proc/mounts") as mounts:
        return any(line.split()[1:3] in ([mount_point, "tmpfs"], [mount_point, "ramfs"]) for line in mounts)


@pytest.fixture
def memory_folder():
    """A folder of the test's own on /dev/shm, a file system in memory."""
    if not in_memory("/dev/shm"):
        pytest.skip("/dev/shm is no file system in memory here")
    path = tempfile.mkdtemp(dir="/dev/shm")
    yield pathlib.Path(path)
    shutil.rmtree(path)


@needs_setpriv
def test_a_folder_that_takes_none_has_the_work_done_in_the_own_folder(folders, memory_folder, own_state_folder):
    folder, _ = folders
    path = vtu_file(folder)
    former, inode = path.read_bytes(), path.stat().st_ino
    os.chmod(str(folder), 0o555)
    process = start_command(["binary", str(path)], memory_folder, without=OVERRIDES, mode="pause-after")
    wait_until_stopped(process)
    # Never in the temporary folder, which a power cut would empty.
    work, = scratch_folders(own_state_folder)
    assert (pathlib.Path(work) / "old" / "mesh.vtu").read_bytes() == former
    assert listing(memory_folder) == []
    process.send_signal(signal.SIGCONT)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    assert out.decode().splitlines() == SIZE_LINES
    assert b'format="binary"' in path.read_bytes() and path.stat().st_ino == inode
    np.testing.assert_array_equal(meshio.read(str(path)).points, TETRA_POINTS)
    assert listing(folder) == ["mesh.vtu"] and listing(own_state_folder) == [] and listing(memory_folder) == []


@needs_setpriv
def test_with_the_own_folder_in_memory_too_the_rewrite_is_refused(folders, memory_folder, monkeypatch):
    folder, _ = folders
    monkeypatch.setenv("XDG_STATE_HOME", str(memory_folder / "state"))
    path = vtu_file(folder)
    former = path.read_bytes()
    os.chmod(str(folder), 0o555)
    process = start_command(["binary", str(path)], memory_folder, without=OVERRIDES)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 1
    message = (
        re.escape("RuntimeError: Cannot rewrite %r safely: its folder takes no working folder (" % str(path))
        + r"\[Errno 13\] Permission denied: [^\n]*"
        + re.escape(
            "), and there is no folder of your own on disk to keep its former content in "
            "($XDG_STATE_HOME/quorvex or ~/.local/state/quorvex).\n"
        )
    )
    assert re.search(message, err.decode()), err
    assert out == FIRST_LINE
    assert path.read_bytes() == former and listing(folder) == ["mesh.vtu"]
    # At most the own folder made, empty: no file, no working folder.
    left = [os.path.join(r, n) for r, ds, fs in os.walk(str(memory_folder)) for n in ds + fs]
    assert [p for p in left if not os.path.isdir(p) or os.path.basename(p).startswith(".quorvex-")] == []


# --- a signal while the handlers are put back ----------------------------------


# The signal comes at the first handler put back, once the file is in place;
# it is sent to this thread, where the rewrite holds it: the process's other
# threads (BLAS workers) would take it at a pace of their own.
@pytest.mark.parametrize(
    "signum, handler, raised",
    [(signal.SIGINT, signal.default_int_handler, KeyboardInterrupt), (signal.SIGUSR1, raise_stop, Stop)],
    ids=["Ctrl-C", "own SIGUSR1 handler"],
)
def test_a_signal_while_the_handlers_are_put_back(tmp_path, fake_io, monkeypatch, capsys, signum, handler, raised):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    previous = signal.signal(signum, handler)
    try:
        before = {number: signal.getsignal(number) for number in range(1, signal.SIGRTMAX + 1)}
        set_handler, sent = signal.signal, []

        def putting_back(number, action):
            if not sent and action is before.get(number) and signal.getsignal(number) is not action:
                sent.append(path.read_bytes())
                signal.pthread_kill(threading.get_ident(), signum)
            return set_handler(number, action)

        monkeypatch.setattr(signal, "signal", putting_back)
        with pytest.raises(raised):
            rewrite(path)
        after = {number: signal.getsignal(number) for number in before}
    finally:
        signal.signal(signum, previous)
    assert sent == [NEW] and path.read_bytes() == NEW
    assert capsys.readouterr().out.splitlines()[-1].startswith("File size after")
    assert [n for n in before if after[n] is not before[n]] == []
    assert listing(tmp_path) == ["mesh.vtu", "tmp"]


# --- standard error closed -------------------------------------------------------


# With descriptor 2 closed the interpreter has no sys.stderr, and the first
# file the command opens takes that number: the wait is told nowhere.
def test_with_standard_error_closed_a_wait_is_told_nowhere(folders):
    folder, system_temp = folders
    path = vtu_file(folder)
    with open(str(path), "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)
        process = start_with(lambda: os.close(2), ["binary", str(path)], system_temp, stderr=None)
        # Waiting in the system by now, a second after it began to try.
        wait_until_waiting(process, path)
    out, _ = process.communicate(timeout=300)
    assert process.returncode == 0, out
    assert out.decode().splitlines() == SIZE_LINES
    assert b'format="binary"' in path.read_bytes() and listing(folder) == ["mesh.vtu"]
    np.testing.assert_array_equal(meshio.read(str(path)).points, TETRA_POINTS)


# --- no paths for open files ---------------------------------------------------


@pytest.fixture
def no_descriptor_paths(monkeypatch):
    """A system without /proc/self/fd: every call that names it fails."""

    def failing(function):
        def call(path, *args, **kwargs):
            if isinstance(path, (str, bytes)) and os.fsdecode(path).startswith("/proc/self/fd/"):
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
            return function(path, *args, **kwargs)

        return call

    for name in ["stat", "lstat", "open", "readlink", "link"]:
        monkeypatch.setattr(os, name, failing(getattr(os, name)))


# tmp_path lies in a folder of root's closed to others, under the sticky /tmp.
@pytest.mark.parametrize("names", [1, 2], ids=["one name", "two names"])
def test_without_descriptor_paths_a_closed_folder_is_worked_in_by_name(
    tmp_path, fake_io, no_descriptor_paths, monkeypatch, own_state_folder, names
):
    folder = tmp_path / "meshes"
    folder.mkdir(0o755)
    path = folder / "mesh.vtu"
    path.write_bytes(FORMER)
    if names == 2:
        link_again(path)
    read, paths = quorvex._cli._binary.read, []

    def recorded_read(filename, *args, **kwargs):
        paths.append(filename)
        return read(filename, *args, **kwargs)

    monkeypatch.setattr(quorvex._cli._binary, "read", recorded_read)
    rewrite(path)
    assert paths == [str(path)]
    written, = fake_io.paths
    assert re.match(re.escape(str(folder)) + r"/\.quorvex-[0-9a-f]{12}/new/mesh\.vtu$", written), written
    assert contents(folder) == dict.fromkeys(listing(folder), NEW) and len(listing(folder)) == names
    assert scratch_folders(folder, own_state_folder, tmp_path / "tmp") == []


@pytest.mark.parametrize("open_to_others", ["folder", "folder above"])
def test_without_descriptor_paths_a_folder_others_can_change_is_refused(
    tmp_path, fake_io, no_descriptor_paths, own_state_folder, open_to_others
):
    above = tmp_path / "above"
    folder = above / "meshes"
    folder.mkdir(parents=True)
    os.chmod(str(folder if open_to_others == "folder" else above), 0o777)
    path = folder / "mesh.vtu"
    path.write_bytes(FORMER)
    with pytest.raises(RuntimeError) as info:
        rewrite(path)
    assert "/proc/self/fd" in str(info.value) and repr(str(folder)) in str(info.value)
    assert fake_io.paths == [] and contents(folder) == {"mesh.vtu": FORMER} and listing(folder) == ["mesh.vtu"]
    assert scratch_folders(folder, above, own_state_folder, tmp_path / "tmp") == []


# --- the former content cannot be put back ---------------------------------------


def opened_in(fd):
    return os.path.basename(os.path.dirname(os.readlink("/proc/self/fd/%d" % fd)))


# With two names the new bytes are copied into the file, its former ones
# saved first.  Placing fails once they are copied (the file cannot be
# synced; a signal with a handler that raises comes meanwhile), and the
# saved bytes cannot be read back: the working folder keeps them, and the
# next rewrite, through either name, puts them back before anything else.
@pytest.mark.parametrize("failure", ["sync", "signal"])
@pytest.mark.parametrize("again_through", ["mesh.vtu", "again.vtu"])
def test_what_cannot_be_put_back_stays_for_the_next_rewrite(
    tmp_path, fake_io, monkeypatch, capsys, own_state_folder, failure, again_through
):
    folder = tmp_path / "meshes"
    folder.mkdir()
    path = folder / "mesh.vtu"
    path.write_bytes(FORMER)
    link_again(path)
    inode, failing = path.stat().st_ino, [True]
    fsync, sendfile = os.fsync, os.sendfile

    def unsynced(fd):
        if failing[0] and failure == "sync" and os.fstat(fd).st_ino == inode:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return fsync(fd)

    def unreadable_old(out_fd, in_fd, offset, count):
        if failing[0] and opened_in(in_fd) == "old":
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        if failing[0] and failure == "signal" and opened_in(in_fd) == "new":
            signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        return sendfile(out_fd, in_fd, offset, count)

    monkeypatch.setattr(os, "fsync", unsynced)
    monkeypatch.setattr(os, "sendfile", unreadable_old)
    previous = signal.signal(signal.SIGUSR1, raise_stop)
    try:
        with pytest.raises(RuntimeError) as info:
            rewrite(path)
        assert signal.getsignal(signal.SIGUSR1) is raise_stop
    finally:
        signal.signal(signal.SIGUSR1, previous)
    work, = scratch_folders(folder)
    message = str(info.value)
    assert "Could not put back" in message and os.path.join(work, "old") in message, message
    assert isinstance(info.value.__context__, Stop if failure == "signal" else OSError)
    assert (pathlib.Path(work) / "old" / "mesh.vtu").read_bytes() == FORMER
    assert scratch_folders(own_state_folder, tmp_path / "tmp") == []

    failing[0] = False
    capsys.readouterr()
    fake_io.folder, fake_io.seen, fake_io.paths = folder, [], []
    rewrite(folder / again_through)
    assert UNDONE.search(capsys.readouterr().err).group(1) == str(path)
    assert fake_io.seen == [{"mesh.vtu": FORMER, "again.vtu": FORMER}]
    assert contents(folder) == {"mesh.vtu": NEW, "again.vtu": NEW} and path.stat().st_ino == inode
    assert scratch_folders(folder, own_state_folder, tmp_path / "tmp") == []
