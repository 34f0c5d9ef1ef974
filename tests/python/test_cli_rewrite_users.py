"""In-place rewrites run by root in folders that another user can write,
where that user tries to turn the rewrite against root."""
import contextlib
import errno
import fcntl
import os
import pathlib
import re
import shutil
import signal
import stat
import tempfile

import pytest

import quorvex._cli._binary
from test_cli_rewrite import listing, start_command, vtu_file, wait_for, wait_until_waiting
from test_cli_rewrite_recovery import (  # noqa: F401
    FORMER,
    KEPT,
    NEW,
    OTHER_USER,
    UNDONE,
    as_other_user,
    fake_io,
    killed_while_copying,
    kills,
    needs_root,
    rewrite,
    scratch_folders,
)

pytestmark = needs_root

THEIRS = b"the other user's own\n"
SECRET = b"root:x:0:0:root:/root:/bin/bash\n"
BEFORE = "File size before: 0.06 MB"  # FORMER
AFTER = "File size after: 0.03 MB"  # NEW


@pytest.fixture
def base():
    """A folder that the other user can reach, unlike the test's own."""
    path = tempfile.mkdtemp(dir="/tmp")
    try:
        os.chmod(path, 0o755)
        yield pathlib.Path(path)
    finally:
        shutil.rmtree(path)


def made(parent, name, mode, owner=0):
    folder = parent / name
    folder.mkdir()
    os.chown(str(folder), owner, owner)
    os.chmod(str(folder), mode)
    return folder


def stand_in(base):
    """A file that only root may read or write, as /etc/passwd."""
    secret = made(base, "etc", 0o755) / "passwd"
    secret.write_bytes(SECRET)
    os.chmod(str(secret), 0o600)
    return secret


def tree(top):
    """Each entry under `top`, and `top` itself, by its path there: its
    identity, owner, group, mode, and its bytes or where it links."""
    top = str(top)
    paths = [top] + [os.path.join(f, n) for f, folders, files in os.walk(top) for n in folders + files]
    found = {}
    for path in paths:
        status = os.lstat(path)
        what = None
        if stat.S_ISLNK(status.st_mode):
            what = os.readlink(path)
        elif stat.S_ISREG(status.st_mode):
            with open(path, "rb") as f:
                what = f.read()
        found[os.path.relpath(path, top)] = (status.st_ino, status.st_uid, status.st_gid, status.st_mode, what)
    return found


def before_placing(monkeypatch, action):
    """Runs `action` once, just before the first new file goes into the
    file's folder: moved there, or copied into the file."""
    pending = [action]

    def in_new(fd):
        return "new" in os.readlink("/proc/self/fd/%d" % fd).split("/")

    def hooked(function, fd_of):
        def call(*args, **kwargs):
            fd = fd_of(*args, **kwargs)
            if pending and fd is not None and in_new(fd):
                pending.pop()()
            return function(*args, **kwargs)

        return call

    monkeypatch.setattr(os, "replace", hooked(os.replace, lambda *args, **kwargs: kwargs.get("src_dir_fd")))
    monkeypatch.setattr(os, "sendfile", hooked(os.sendfile, lambda out_fd, in_fd, *args: in_fd))


# The other user renames the file away and puts a link to a file of root's,
# or a file of their own, under its name: once the rewrite has opened it,
# once the writer has written, or just as the new file goes into place.
@pytest.mark.parametrize("names", [1, 2], ids=["one name", "two names"])
@pytest.mark.parametrize("planted", ["link to root's file", "file of theirs"])
@pytest.mark.parametrize("moment", ["reading", "written", "placing"])
def test_a_name_swapped_by_another_user_turns_nothing_against_root(
    base, fake_io, monkeypatch, capsys, moment, planted, names
):
    secret = stand_in(base)
    shared = made(base, "shared", 0o777)
    path = shared / "mesh.vtu"
    path.write_bytes(FORMER)
    os.chmod(str(path), 0o644)
    opened = path.stat().st_ino
    if names == 2:
        os.link(str(path), str(shared / "again.vtu"))

    def their_file():
        (shared / "theirs.vtu").write_bytes(THEIRS)
        os.chmod(str(shared / "theirs.vtu"), 0o666)

    def swap():
        os.rename(str(path), str(shared / "moved.vtu"))
        if planted == "file of theirs":
            os.link(str(shared / "theirs.vtu"), str(path))
        else:
            os.symlink(str(secret), str(path))

    as_other_user(their_file)
    before = tree(base)
    if moment == "reading":
        read = quorvex._cli._binary.read

        def swapped_while_read(*args, **kwargs):
            as_other_user(swap)
            return read(*args, **kwargs)

        monkeypatch.setattr(quorvex._cli._binary, "read", swapped_while_read)
    elif moment == "written":
        fake_io.after_writing = lambda: as_other_user(swap)
    else:
        before_placing(monkeypatch, lambda: as_other_user(swap))
    try:
        rewrite(path)
        succeeded = True
    except Exception:
        succeeded = False
    after = tree(base)
    assert after["etc/passwd"] == before["etc/passwd"]
    assert after["shared/theirs.vtu"] == before["shared/theirs.vtu"]
    # Whatever is theirs holds their own bytes, or is their link.
    assert {e[4] for e in after.values() if e[1] == OTHER_USER} <= {THEIRS, str(secret)}
    # The file that was opened: rewritten whole or as it was, and root's.
    for name in ["moved.vtu", "again.vtu"][:names]:
        ino, uid, _, mode, content = after["shared/" + name]
        assert (ino, uid, mode) == (opened, 0, stat.S_IFREG | 0o644) and content in (FORMER, NEW)
    assert capsys.readouterr().out.splitlines() == ([BEFORE, AFTER] if succeeded else [BEFORE])
    assert scratch_folders(shared) == []


# A companion that the other user put beside root's file, in a folder that
# root or they own and all can write: a link to a file of root's, or a file
# of theirs.  Refused before anything changes.
@pytest.mark.parametrize("planted", ["link to root's file", "file of theirs"])
@pytest.mark.parametrize("folder_owner", [0, OTHER_USER], ids=["root's folder", "their folder"])
def test_a_companion_planted_by_another_user_is_refused(base, fake_io, capsys, planted, folder_owner):
    secret = stand_in(base)
    shared = made(base, "shared", 0o777, folder_owner)
    path = shared / "mesh.vtu"
    path.write_bytes(FORMER)
    companion = shared / "mesh.h5"

    def plant():
        if planted == "file of theirs":
            companion.write_bytes(THEIRS)
            os.chmod(str(companion), 0o666)
        else:
            companion.symlink_to(secret)

    as_other_user(plant)
    before = tree(base)
    fake_io.companion = True
    with pytest.raises(PermissionError) as info:
        rewrite(path)
    assert info.value.errno == errno.EACCES and info.value.filename == str(companion)
    assert "Another user's file, which a rewrite does not write over" in str(info.value)
    assert tree(base) == before
    assert capsys.readouterr().out.splitlines() == [BEFORE]


# The writer's own file would be open to all (no umask here); the companion
# takes the file's mode, owner and group instead.
@pytest.mark.parametrize("owner", [0, OTHER_USER], ids=["root's file", "their file"])
def test_a_new_companion_is_no_more_open_than_the_file(tmp_path, fake_io, owner):
    path = tmp_path / "mesh.vtu"
    path.write_bytes(FORMER)
    os.chown(str(path), owner, owner)
    os.chmod(str(path), 0o600)
    fake_io.companion = True
    umask = os.umask(0)
    try:
        rewrite(path)
    finally:
        os.umask(umask)
    for name, content in [("mesh.vtu", NEW), ("mesh.h5", NEW + b"h5")]:
        status = os.lstat(str(tmp_path / name))
        assert (status.st_mode, status.st_uid, status.st_gid) == (stat.S_IFREG | 0o600, owner, owner), name
        assert (tmp_path / name).read_bytes() == content
    assert listing(tmp_path) == ["mesh.h5", "mesh.vtu", "tmp"]


def left_by_a_killed_rewrite(folder):
    """The working folder that a rewrite of `folder`/other.vtu leaves when it
    is killed once its new file is in place, with the step in its record."""
    path = folder / "other.vtu"
    for _ in kills(folder, lambda: path.write_bytes(FORMER), lambda: rewrite(path)):
        left = scratch_folders(folder)
        if path.read_bytes() == NEW and left:
            assert os.listdir(os.path.join(left[0], "old")) == ["other.vtu"]
            return left[0]
    pytest.fail("the rewrite ended before it was killed")


def private_folder(parent, name):
    """A folder of root's own, closed to others, that looks like a working
    folder inside, but for a record of arbitrary bytes."""
    private = made(parent, name, 0o700)
    for part, content in [("new", NEW), ("part", b"half"), ("old", FORMER)]:
        made(private, part, 0o700)
        (private / part / "mesh.vtu").write_bytes(content)
    (private / "record").write_bytes(bytes(range(256)) * 3)
    return private


# The other user renames root's private folder beside the files to look
# like a rewrite's working folder.  The next rewrite of any file there
# leaves all of it as it was: its record is no record, or one of another
# file's rewrite (left by a kill, then moved there by root).
@pytest.mark.parametrize("record", ["arbitrary bytes", "another file's rewrite"])
def test_a_folder_of_roots_renamed_by_another_user_is_left_alone(base, fake_io, record):
    parent = made(base, "theirs", 0o755, OTHER_USER)
    if record == "arbitrary bytes":
        private = private_folder(parent, "private")
    else:
        private = parent / "private"
        os.rename(left_by_a_killed_rewrite(base / "elsewhere"), str(private))
    (private / "notes").write_bytes(b"root's notes\n")
    # The same name as the file that the record names, in another folder.
    names = ["mesh.vtu", "other.vtu"]
    for name in names:
        (parent / name).write_bytes(FORMER)
    renamed = parent / ".quorvex-0123456789ab"
    as_other_user(lambda: os.rename(str(private), str(renamed)))
    before = tree(renamed)
    for name in names:
        rewrite(parent / name)
        assert (parent / name).read_bytes() == NEW
        assert tree(renamed) == before
    assert listing(parent) == [renamed.name] + names


# A rewrite of a file of two names killed half-way through copying into
# it: its working folder keeps the former content.  The other user makes
# one of the names a link to that copy.  A rewrite through the link is
# refused; one through the other name keeps the former content: back in
# the file, or left in the copy that it names.
def test_a_link_to_a_kept_copy_is_refused_and_the_copy_kept(base, fake_io, capsys):
    shared = made(base, "shared", 0o777)
    work = killed_while_copying(shared)
    kept = os.path.join(work, "old", "mesh.vtu")
    path, again = shared / "mesh.vtu", shared / "again.vtu"

    def link_to_the_copy():
        with pytest.raises(PermissionError):
            os.listdir(work)
        os.unlink(str(path))
        os.symlink(kept, str(path))

    as_other_user(link_to_the_copy)
    capsys.readouterr()
    before = tree(shared)
    message = "%r lies in the working folder of a rewrite, which rewrites leave alone; copy it elsewhere first."
    with pytest.raises(RuntimeError, match="^%s$" % re.escape(message % str(path))):
        rewrite(path)
    assert tree(shared) == before
    fake_io.folder, fake_io.seen = shared, []
    rewrite(again)
    err = capsys.readouterr().err
    after = tree(shared)
    assert after["mesh.vtu"] == before["mesh.vtu"]
    named = KEPT.search(err)
    if named:
        assert named.groups() == (str(path), str(path), kept)
        assert after[os.path.relpath(kept, str(shared))] == before[os.path.relpath(kept, str(shared))]
    else:
        # Put back, and then rewritten from it.
        assert UNDONE.search(err).group(1) == str(path), err
        assert fake_io.seen[0]["again.vtu"] == FORMER
    assert again.read_bytes() == NEW


@contextlib.contextmanager
def locked_by_other_user(path):
    """The other user, who may only read the file at `path`, holds a shared
    lock on it in a process of theirs until the block ends."""
    ready_read, ready_write = os.pipe()
    stop_read, stop_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(ready_read)
            os.close(stop_write)
            os.setgroups([])
            os.setgid(OTHER_USER)
            os.setuid(OTHER_USER)
            try:
                os.open(str(path), os.O_RDWR)
            except PermissionError:
                fd = os.open(str(path), os.O_RDONLY)
                fcntl.lockf(fd, fcntl.LOCK_SH)
                os.write(ready_write, b"locked")
                os.read(stop_read, 1)
                code = 0
        finally:
            os._exit(code)
    os.close(ready_write)
    os.close(stop_read)
    try:
        assert os.read(ready_read, 16) == b"locked", "the other user could not lock the file"
        yield
    finally:
        os.close(stop_write)
        os.close(ready_read)
        status = os.waitpid(pid, 0)[1]
    assert status == 0


# A lock needs only read access: the other user's shared lock holds up
# root's rewrite, which says so, once, on stderr.  Ctrl-C ends the wait
# with the file as it was; once they let go, the rewrite goes on.
@pytest.mark.parametrize("then", ["Ctrl-C", "lock released"])
def test_a_lock_of_a_user_who_can_only_read_the_file_is_waited_for(base, then):
    folder, system_temp = made(base, "meshes", 0o755), made(base, "tmp", 0o755)
    path = vtu_file(folder)
    os.chmod(str(path), 0o644)
    before = tree(folder)
    message = ("Waiting for %r: another process holds a lock on it...\n" % str(path)).encode()
    process = None
    try:
        with locked_by_other_user(path):
            process = start_command(["binary", str(path)], system_temp)
            said = wait_for(process, message, timeout=60, stream="stderr")
            wait_until_waiting(process, path)
            if then == "Ctrl-C":
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=300)
        if then == "lock released":
            out, err = process.communicate(timeout=300)
    finally:
        if process is not None and process.poll() is None:
            process.kill()
            process.communicate()
    assert (said + err).count(message) == 1 and b"Waiting" not in out
    if then == "Ctrl-C":
        assert process.returncode != 0 and b"KeyboardInterrupt" in err
        assert out == b"" and tree(folder) == before
    else:
        assert process.returncode == 0, err
        assert out.decode().splitlines() == ["File size before: 0.00 MB", "File size after: 0.00 MB"]
        assert b'format="binary"' in path.read_bytes() and listing(folder) == ["mesh.vtu"]
        status = path.stat()
        assert (status.st_mode, status.st_uid) == (stat.S_IFREG | 0o644, 0)
    assert listing(system_temp) == []
