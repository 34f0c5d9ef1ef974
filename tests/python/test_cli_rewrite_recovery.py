"""In-place rewrites in folders that others can write, and what the next
rewrite makes of a killed one."""
import fcntl
import os
import re
import shutil
import signal
import stat
import tempfile

import meshio
import numpy as np
import pytest

import quorvex._cli._binary
from quorvex._cli import main
from test_cli_rewrite import folders, link_again, listing, start_command, vtu_file, large_mesh, wait_until_stopped  # noqa: F401

FORMER = b"former content\n" * 4000
NEW = b"new content\n" * 3000
OTHER_USER = 54321  # a throwaway user and group, for the tests that run as root
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as a second user")
KEPT = re.compile(r"An earlier rewrite of '(.*)' did not end; the former content of '(.*)' is kept in '(.*)'\.")
UNDONE = re.compile(r"An earlier rewrite of '(.*)' did not end; all it changed is as it was again\.")


@pytest.fixture
def fake_io(monkeypatch, tmp_path):
    """The file is read as nothing and written as NEW, with NEW_H5 beside
    it where `companion` is set; the system's temporary folder is one of the
    test's own."""

    class Fake:
        companion = False
        paths = []
        seen = []  # the folder's files at each read: what the rewrite found
        folder = None
        before_writing = after_writing = staticmethod(lambda: None)

        def read(self, *args, **kwargs):
            if self.folder is not None:
                self.seen.append(contents(self.folder))
            return object()

        def write(self, filename, mesh, **kwargs):
            self.paths.append(filename)
            self.before_writing()
            with open(filename, "wb") as f:
                f.write(NEW)
            if self.companion:
                with open(os.path.splitext(filename)[0] + ".h5", "wb") as f:
                    f.write(NEW + b"h5")
            self.after_writing()

    fake = Fake()
    monkeypatch.setattr(quorvex._cli._binary, "read", fake.read)
    monkeypatch.setattr(meshio.vtu, "write", fake.write)
    system_temp = tmp_path / "tmp"
    system_temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(system_temp))
    return fake


def rewrite(path):
    return main(["binary", str(path), "-i", "vtu"])


def as_other_user(action):
    """Runs `action` in a child process of the throwaway user."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgroups([])
            os.setgid(OTHER_USER)
            os.setuid(OTHER_USER)
            action()
            code = 0
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0


def scratch_folders(*places):
    return [
        os.path.join(str(p), n)
        for p in places
        if os.path.isdir(str(p))
        for n in sorted(os.listdir(str(p)))
        if n.startswith(".quorvex-")
    ]


def contents(folder):
    """The regular files of `folder` (no working folders), by name."""
    return {
        n: (folder / n).read_bytes()
        for n in listing(folder)
        if not n.startswith(".quorvex-") and (folder / n).is_file()
    }


# Another user renames the scratch folder away and puts one of theirs in its
# place, whose new file is a link to a file of root's: before the writer
# writes, or after.
@needs_root
@pytest.mark.parametrize("names", [1, 2], ids=["one name", "two names"])
@pytest.mark.parametrize("moment", ["before_writing", "after_writing"])
def test_a_second_user_cannot_turn_a_rewrite_against_the_first(tmp_path, fake_io, names, moment):
    secret = tmp_path / "secret"
    secret.write_bytes(b"root's own")
    os.chmod(str(secret), 0o600)
    base = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(base, 0o755)
        shared = os.path.join(base, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        path = os.path.join(shared, "mesh.vtu")
        with open(path, "wb") as f:
            f.write(FORMER)
        if names == 2:
            os.link(path, os.path.join(shared, "again.vtu"))

        def swap():
            scratch, = [n for n in os.listdir(shared) if n.startswith(".quorvex-")]
            os.rename(os.path.join(shared, scratch), os.path.join(shared, "moved"))
            for folder in ["", "new", "old", "part"]:
                os.mkdir(os.path.join(shared, scratch, folder), 0o777)
            os.symlink(str(secret), os.path.join(shared, scratch, "new", "mesh.vtu"))
            os.symlink(path, os.path.join(shared, scratch, "file"))

        setattr(fake_io, moment, lambda: as_other_user(swap))
        rewrite(path)
        after = os.lstat(str(secret))
        assert secret.read_bytes() == b"root's own"
        assert (after.st_mode & 0o777, after.st_uid, after.st_gid) == (0o600, 0, 0)
        for name in ["mesh.vtu", "again.vtu"][:names]:
            status = os.lstat(os.path.join(shared, name))
            assert stat.S_ISREG(status.st_mode) and status.st_uid == 0 and status.st_nlink == names
            with open(os.path.join(shared, name), "rb") as f:
                assert f.read() == NEW
        # Theirs as they made it, nothing of ours in it; ours emptied.
        theirs, = scratch_folders(shared)
        assert sorted(os.listdir(theirs)) == ["file", "new", "old", "part"]
        assert os.listdir(os.path.join(theirs, "new")) == ["mesh.vtu"] and os.listdir(os.path.join(theirs, "old")) == []
        assert os.listdir(os.path.join(shared, "moved")) == []
    finally:
        shutil.rmtree(base)


# A companion that is a link of another user in a folder that others write
# is not followed: the rewrite fails, everything as it was.
@needs_root
def test_a_companion_linked_by_another_user_is_not_followed(tmp_path, fake_io):
    secret = tmp_path / "secret"
    secret.write_bytes(b"root's own")
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(str(folder), 0o777)
    path = folder / "mesh.vtu"
    path.write_bytes(FORMER)
    (folder / "mesh.h5").symlink_to(secret)
    os.lchown(str(folder / "mesh.h5"), OTHER_USER, OTHER_USER)
    fake_io.companion = True
    with pytest.raises(PermissionError):
        rewrite(path)
    assert secret.read_bytes() == b"root's own" and path.read_bytes() == FORMER
    assert listing(folder) == ["mesh.h5", "mesh.vtu"] and os.readlink(str(folder / "mesh.h5")) == str(secret)



FILE_CALLS = [
    "open", "close", "read", "write", "stat", "lstat", "fstat", "mkdir", "rmdir", "unlink", "remove", "symlink",
    "readlink", "link", "rename", "replace", "fsync", "fchmod", "fchown", "ftruncate", "lseek", "sendfile",
    "pread", "pwrite", "listdir", "listxattr", "scandir",
]


def killed_at(call, action):
    """Runs `action` in a child process that is killed (SIGKILL) just before
    its file-system call number `call` (from 1); whether it was."""
    pid = os.fork()
    if pid == 0:
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            calls, kill, getpid = [0], os.kill, os.getpid

            def counted(function):
                def call_(*args, **kwargs):
                    calls[0] += 1
                    if calls[0] == call:
                        kill(getpid(), signal.SIGKILL)
                    return function(*args, **kwargs)

                return call_

            for name in FILE_CALLS:
                if hasattr(os, name):
                    setattr(os, name, counted(getattr(os, name)))
            action()
        finally:
            os._exit(0)
    return os.waitpid(pid, 0)[1] == signal.SIGKILL


def kills(folder, prepare, action, start=1):
    """Runs `action` in a child killed just before its file-system call
    `start`, `start` + 1, ..., each time with `folder` emptied (or made) and
    filled by `prepare`, until a run is not killed; yields the number of
    each call it was killed at."""
    call = start - 1
    folder.mkdir(exist_ok=True)
    while True:
        call += 1
        for name in listing(folder):
            entry = folder / name
            shutil.rmtree(str(entry)) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
        prepare()
        if not killed_at(call, action):
            return
        yield call


CASES = {
    # the files before, the files the rewrite makes, what it is given as the file
    "one name": ({"mesh.vtu": FORMER}, {"mesh.vtu": NEW}, "mesh.vtu"),
    "two names": ({"mesh.vtu": FORMER, "again.vtu": FORMER}, {"mesh.vtu": NEW, "again.vtu": NEW}, "mesh.vtu"),
    "companion": ({"mesh.vtu": FORMER, "mesh.h5": FORMER + b"h5"}, {"mesh.vtu": NEW, "mesh.h5": NEW + b"h5"}, "mesh.vtu"),
    "new companion": ({"mesh.vtu": FORMER}, {"mesh.vtu": NEW, "mesh.h5": NEW + b"h5"}, "mesh.vtu"),
}


# A rewrite killed at each of its file-system calls.  The next one, through
# the same name or another name of the file, finds the file and what the
# writer puts beside it all as they were or all as they were to be, and
# says so where it put them back; nothing of the killed one is left.
@pytest.mark.parametrize("through", ["same name", "other name"])
@pytest.mark.parametrize("case", list(CASES))
def test_after_a_kill_at_any_call_the_next_rewrite_finds_all_old_or_all_new(
    tmp_path, fake_io, capsys, own_state_folder, case, through
):
    former, new, name = CASES[case]
    folder = tmp_path / "meshes"
    fake_io.companion = "mesh.h5" in new

    def prepare():
        for n, data in former.items():
            if n == "again.vtu":
                os.link(str(folder / "mesh.vtu"), str(folder / n))
            else:
                (folder / n).write_bytes(data)
        if through == "other name" and "again.vtu" not in former:
            os.link(str(folder / "mesh.vtu"), str(folder / "other.vtu"))
        fake_io.folder = None

    links = 2 if "again.vtu" in former or through == "other name" else 1
    call = 0
    for call in kills(folder, prepare, lambda: rewrite(folder / name)):
        capsys.readouterr()
        fake_io.folder, fake_io.seen = folder, []
        used = name if through == "same name" else "again.vtu" if "again.vtu" in former else "other.vtu"
        rewrite(folder / used)
        err = capsys.readouterr().err
        found, = fake_io.seen
        found.pop("other.vtu", None)
        assert found in (former, new), call
        if UNDONE.search(err):
            assert found == former, call
        assert not KEPT.search(err), call
        # Then the file is rewritten, with a companion named after the name used.
        after = dict(found, **{n: NEW for n in ["mesh.vtu", "again.vtu", "other.vtu"] if n in listing(folder)})
        if fake_io.companion:
            after[os.path.splitext(used)[0] + ".h5"] = NEW + b"h5"
        assert contents(folder) == after, (call, err)
        assert (folder / "mesh.vtu").stat().st_nlink == links
        assert scratch_folders(folder, tmp_path / "tmp", own_state_folder) == [], call
    assert call > 20  # the sweep went through the rewrite


# The new content reaches the disk before it takes the file's place; the
# former bytes reach it before the file is overwritten.
@pytest.mark.parametrize("names", [1, 2], ids=["one name", "two names"])
def test_sync_comes_before_the_file_is_replaced_or_overwritten(tmp_path, fake_io, monkeypatch, names):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    if names == 2:
        link_again(path)
    events = []

    def content(fd):
        """NEW, FORMER or None, for what the file open as `fd` holds."""
        try:
            with open("/proc/self/fd/%d" % fd, "rb") as f:
                held = f.read()
        except OSError:
            return None  # a folder
        return {NEW: "NEW", FORMER: "FORMER"}.get(held)

    def recorded(name, what):
        function = getattr(os, name)

        def call(*args, **kwargs):
            events.append(what(*args, **kwargs))
            return function(*args, **kwargs)

        monkeypatch.setattr(os, name, call)

    def renamed(source, destination, src_dir_fd=None, dst_dir_fd=None):
        return ("rename", os.stat(source, dir_fd=src_dir_fd, follow_symlinks=False).st_ino)

    recorded("fsync", lambda fd: ("sync", os.fstat(fd).st_ino, content(fd)))
    recorded("replace", renamed)
    recorded("rename", renamed)
    for name in ["sendfile", "pwrite", "ftruncate"]:
        recorded(name, lambda fd, *args: ("write", os.fstat(fd).st_ino))
    file = path.stat().st_ino
    rewrite(path)
    placed = path.stat().st_ino
    assert path.read_bytes() == NEW
    if names == 1:
        assert placed != file
        assert events.index(("sync", placed, "NEW")) < events.index(("rename", placed))
    else:
        assert placed == file
        first_write = events.index(("write", file))
        saved, = [e[1] for e in events[:first_write] if e[0] == "sync" and e[2] == "FORMER"]
        assert events.index(("sync", saved, "FORMER")) < events.index(("rename", saved)) < first_write
        assert ("sync", file, "NEW") in events[first_write:]


# When the size after is printed, the new file is in place and locked, and
# the former content still kept; once it is printed, the working folder goes.
def test_the_former_content_is_let_go_only_after_the_report(tmp_path, fake_io, monkeypatch, capsys):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    seen = []

    def print_(text):
        if text.startswith("File size after"):
            with open(str(path), "r+b") as f:
                with pytest.raises(OSError):
                    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                assert f.read() == NEW
            scratch, = scratch_folders(tmp_path)
            seen.append(sorted(os.listdir(os.path.join(scratch, "old"))))

    monkeypatch.setattr(quorvex._cli._binary, "print", print_, raising=False)
    rewrite(path)
    assert seen == [["mesh.vtu"]] and listing(tmp_path) == ["mesh.vtu", "tmp"]


# A rewrite killed outright half-way through copying into the file: the
# next rewrite of it, through another name, puts the former content back
# and says so, before it rewrites the file whole.
def test_the_next_rewrite_puts_back_what_a_killed_one_left(folders):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    original, expected = path.read_bytes(), meshio.read(str(path))
    link_again(path)
    killed = start_command(["compress", str(path)], system_temp, mode="pause")
    wait_until_stopped(killed)
    killed.kill()
    killed.communicate(timeout=300)
    assert path.read_bytes() != original  # half written
    again = folder / "again.vtu"
    message = "An earlier rewrite of %r did not end; all it changed is as it was again.\n" % str(path)
    process = start_command(["binary", str(again)], system_temp, mode="pause-after")
    wait_until_stopped(process)
    process.send_signal(signal.SIGCONT)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0 and err.decode().startswith(message), err
    assert b'format="binary"' in path.read_bytes() and listing(folder) == ["again.vtu", "large.vtu"]
    np.testing.assert_array_equal(meshio.read(str(again)).points, expected.points)


def killed_while_copying(folder, calls=[]):
    """A rewrite of `folder`/mesh.vtu, a file of two names, killed once its
    former bytes are saved and the new ones half copied in: its working
    folder, which the next rewrite would put back from.  The call to kill
    it at is found once."""
    path = folder / "mesh.vtu"

    def prepare():
        path.write_bytes(FORMER)
        link_again(path)

    for call in kills(folder, prepare, lambda: rewrite(path), start=calls[0] if calls else 1):
        scratch = scratch_folders(folder)
        record = os.path.join(scratch[0], "record") if scratch else None
        if record and os.path.exists(record) and path.read_bytes() != FORMER:
            with open(record, "rb") as f:
                if b"\ncopied " in f.read():
                    calls[:] = [call]
                    return scratch[0]
    pytest.fail("no call leaves the former content saved")


# Only a folder that proves itself that of a dead rewrite of the file is
# looked into: one open to others, another user's, one behind a link, or
# one whose rewrite still runs, is neither put back nor named nor touched.
@pytest.mark.parametrize("where", ["beside the file", "own folder"])
@pytest.mark.parametrize(
    "kind", ["open to others", pytest.param("other owner", marks=needs_root), "link", "running"]
)
def test_folders_that_are_not_a_dead_rewrites_are_left_alone(tmp_path, fake_io, capsys, own_state_folder, where, kind):
    folder = tmp_path / "meshes"
    folder.mkdir()
    scratch = killed_while_copying(folder)
    path = folder / "mesh.vtu"
    if where == "own folder":
        own_state_folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        scratch = shutil.move(scratch, str(own_state_folder))
    if kind == "open to others":
        os.chmod(scratch, 0o755)
    elif kind == "other owner":
        for root, dirs, files in os.walk(scratch):
            for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                os.lchown(name, OTHER_USER, OTHER_USER)
    elif kind == "link":
        real = str(tmp_path / "elsewhere")
        os.rename(scratch, real)
        os.symlink(real, scratch)
    before = {p: open(p, "rb").read() for p in (os.path.join(r, f) for r, _, fs in os.walk(scratch) for f in fs)}
    held = os.open(scratch, os.O_RDONLY)
    try:
        if kind == "running":
            fcntl.flock(held, fcntl.LOCK_EX)
        capsys.readouterr()
        rewrite(path)
    finally:
        os.close(held)
    assert "earlier rewrite" not in capsys.readouterr().err
    assert {p: open(p, "rb").read() for p in before} == before
    assert path.read_bytes() == NEW


# The next rewrite through a name of the file that leads into a rewrite's
# working folder (a link to the former content it keeps) is refused, and
# the kept content stays whole; through the file's own name, it is put back.
def test_a_name_that_leads_into_a_working_folder_is_refused(tmp_path, fake_io, capsys):
    folder = tmp_path / "meshes"
    folder.mkdir()
    scratch = killed_while_copying(folder)
    kept = os.path.join(scratch, "old", "mesh.vtu")
    (folder / "kept.vtu").symlink_to(kept)
    with pytest.raises(RuntimeError, match="lies in the working folder of a rewrite"):
        rewrite(folder / "kept.vtu")
    with open(kept, "rb") as f:
        assert f.read() == FORMER
    capsys.readouterr()
    fake_io.folder, fake_io.seen = folder, []
    rewrite(folder / "again.vtu")
    assert UNDONE.search(capsys.readouterr().err)
    assert fake_io.seen[0]["mesh.vtu"] == FORMER and scratch_folders(folder) == []
