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
import pytest

import quorvex._cli._binary
from quorvex._cli import main
from test_cli_rewrite import folders, link_again, listing, start_command, vtu_file, large_mesh, wait_until_stopped  # noqa: F401

FORMER = b"former content\n" * 4000
NEW = b"new content\n" * 3000
OTHER_USER = 54321  # a throwaway user and group, for the tests that run as root
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as a second user")
KEPT = re.compile(r"An earlier rewrite of '(.*)' did not end; the former content of '(.*)' is kept in '(.*)'\.")


@pytest.fixture
def fake_io(monkeypatch, tmp_path):
    """The file is read as nothing and written as NEW, with NEW_H5 beside
    it where `companion` is set; the system's temporary folder is one of the
    test's own."""

    class Fake:
        companion = False
        paths = []
        before_writing = after_writing = staticmethod(lambda: None)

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
    monkeypatch.setattr(quorvex._cli._binary, "read", lambda *args, **kwargs: object())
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
    return [os.path.join(str(p), n) for p in places for n in sorted(os.listdir(str(p))) if n.startswith(".quorvex-")]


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


# Where the writer cannot be given a path through the scratch folder's
# descriptor, the folder is made where others cannot rename it.
def test_without_proc_the_scratch_folder_is_in_the_temporary_folder(tmp_path, fake_io, monkeypatch):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    stat_ = os.stat

    def no_proc(name, *args, **kwargs):
        if str(name).startswith("/proc/self/fd/"):
            raise FileNotFoundError(2, "No such file or directory", name)
        return stat_(name, *args, **kwargs)

    monkeypatch.setattr(os, "stat", no_proc)
    rewrite(path)
    written, = fake_io.paths
    scratch = os.path.dirname(os.path.dirname(written))
    assert os.path.dirname(scratch) == str(tmp_path / "tmp") and os.path.basename(scratch).startswith(".quorvex-")
    assert path.read_bytes() == NEW and listing(tmp_path) == ["mesh.vtu", "tmp"] and listing(tmp_path / "tmp") == []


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


def plant(place, target, kind):
    """A folder like a rewrite's in `place`, holding former content of
    `target`; for "link", a link to one elsewhere.  Returns the folder."""
    real = place / ".quorvex-planted" if kind != "link" else place.parent / "elsewhere"
    (real / "old").mkdir(parents=True)
    (real / "file").symlink_to(os.path.realpath(str(target)))
    (real / "old" / target.name).write_bytes(b"planted")
    os.chmod(str(real), 0o755 if kind == "open to others" else 0o700)
    if kind == "other owner":
        for p in [real, real / "old", real / "old" / target.name]:
            os.chown(str(p), OTHER_USER, OTHER_USER)
    if kind == "link":
        (place / ".quorvex-planted").symlink_to(real)
    return real


# Only folders of our own, closed to others, whose rewrite is over, are
# looked into: the others are neither named nor touched.
@pytest.mark.parametrize("where", ["beside the file", "temporary folder"])
@pytest.mark.parametrize(
    "kind", ["open to others", pytest.param("other owner", marks=needs_root), "link", "running"]
)
def test_folders_that_are_not_a_dead_rewrites_are_left_alone(tmp_path, fake_io, capsys, where, kind):
    folder = tmp_path / "meshes"
    folder.mkdir()
    path = folder / "mesh.vtu"
    path.write_bytes(FORMER)
    planted = plant(folder if where == "beside the file" else tmp_path / "tmp", path, kind)
    held = os.open(str(planted), os.O_RDONLY)
    try:
        if kind == "running":
            fcntl.flock(held, fcntl.LOCK_EX)
        rewrite(path)
    finally:
        os.close(held)
    assert "earlier rewrite" not in capsys.readouterr().err
    assert (planted / "old" / "mesh.vtu").read_bytes() == b"planted" and os.path.lexists(str(planted / "file"))
    assert path.read_bytes() == NEW


FILE_CALLS = [
    "open", "close", "stat", "lstat", "fstat", "mkdir", "rmdir", "unlink", "remove", "symlink", "readlink",
    "link", "rename", "replace", "fsync", "fchmod", "fchown", "ftruncate", "lseek", "sendfile", "pread",
    "pwrite", "write", "listdir", "listxattr", "scandir",
]


def killed_at(call, path):
    """Rewrites `path` in a child process that is killed (SIGKILL) just
    before its file-system call number `call` (from 1); whether it was."""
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
            rewrite(path)
        finally:
            os._exit(0)
    return os.waitpid(pid, 0)[1] == signal.SIGKILL


# A rewrite killed at each of its file-system calls; the next rewrite names
# the complete former content where the file may need it, clears the rest,
# and gives the file its own links back.
@pytest.mark.parametrize("case", ["one name", "two names", "companion"])
def test_after_a_kill_at_any_call_the_next_rewrite_names_only_former_content(tmp_path, fake_io, capsys, case):
    folder, system_temp = tmp_path / "meshes", tmp_path / "tmp"
    path = folder / "mesh.vtu"
    former = {"mesh.vtu": FORMER, "again.vtu": FORMER, "mesh.h5": FORMER + b"h5"}
    new = {"mesh.vtu": NEW, "again.vtu": NEW, "mesh.h5": NEW + b"h5"}
    fake_io.companion = case == "companion"
    names = {"one name": ["mesh.vtu"], "two names": ["mesh.vtu", "again.vtu"], "companion": ["mesh.vtu", "mesh.h5"]}[case]
    links = 2 if case == "two names" else 1
    call = 0
    while True:
        call += 1
        if folder.exists():
            shutil.rmtree(str(folder))
        folder.mkdir()
        path.write_bytes(FORMER)
        if case == "two names":
            link_again(path)
        if case == "companion":
            (folder / "mesh.h5").write_bytes(former["mesh.h5"])
        if not killed_at(call, path):
            break
        left = {name: (folder / name).read_bytes() for name in names}
        capsys.readouterr()
        try:
            rewrite(path)
        except Exception:
            pass  # a file left half copied need not be read
        kept = KEPT.findall(capsys.readouterr().err)
        named = set()
        for target, of, where in kept:
            assert target == os.path.realpath(str(path))
            with open(where, "rb") as f:
                assert f.read() == former[os.path.basename(of)], (call, where)
            named.add(where)
        if not kept:
            # Nothing named: every name was whole, as it was or as it was to be.
            assert all(left[n] in (former[n], new[n]) for n in names), call
        for scratch in scratch_folders(folder, system_temp):
            assert sorted(os.listdir(scratch)) == ["file", "old"], call
            assert {os.path.join(scratch, "old", n) for n in os.listdir(os.path.join(scratch, "old"))} <= named
        assert len(named) == len(kept)
        assert (folder / "mesh.vtu").stat().st_nlink == links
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
    for name in ["sendfile", "pwrite", "write", "ftruncate"]:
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


# Until the size after is printed, the scratch folder is gone and the new
# file is still locked.
def test_the_new_file_stays_locked_until_the_report(tmp_path, fake_io, monkeypatch, capsys):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    seen = []

    def print_(text):
        if text.startswith("File size after"):
            with open(str(path), "rb") as f:
                with pytest.raises(BlockingIOError):
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            seen.append(listing(tmp_path))

    monkeypatch.setattr(quorvex._cli._binary, "print", print_, raising=False)
    rewrite(path)
    assert seen == [["mesh.vtu", "tmp"]]


# A rewrite killed outright half-way through copying into the file: the
# next rewrite of it says where the former content is, and leaves it there;
# once the user has put it back, it holds nothing the file needs, and goes.
def test_the_next_rewrite_names_what_a_killed_one_left(folders):
    folder, system_temp = folders
    path = vtu_file(folder, "large.vtu", large_mesh())
    original = path.read_bytes()
    link_again(path)
    killed = start_command(["compress", str(path)], system_temp, mode="pause")
    wait_until_stopped(killed)
    killed.kill()
    killed.communicate(timeout=300)
    scratch, = set(listing(folder)) - {"large.vtu", "again.vtu"}
    real = os.path.realpath(str(path))
    kept = os.path.join(os.path.dirname(real), scratch, "old", "large.vtu")
    message = "An earlier rewrite of %r did not end; the former content of %r is kept in %r.\n" % (real, real, kept)
    # Told on the way to a read that fails.
    process = start_command(["binary", str(path)], system_temp)
    _, err = process.communicate(timeout=300)
    assert err.decode().startswith(message)
    with open(kept, "rb") as former:
        assert former.read() == original
    path.write_bytes(original)
    process = start_command(["binary", str(path)], system_temp)
    _, err = process.communicate(timeout=300)
    assert process.returncode == 0 and b"earlier rewrite" not in err
    assert b'format="binary"' in path.read_bytes() and listing(folder) == ["again.vtu", "large.vtu"]
