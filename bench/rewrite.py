"""Time of an in-place rewrite (`quorvex binary`) against the read and the
write that it wraps, for a file of one name (moved into place) and of two
names (copied into the file, its former bytes saved first).

Both sides run in this process on the same file; the figures are the
fastest of interleaved runs (what else runs on the machine only adds).  The rewrite syncs what it writes before it takes
the file's place: the peer syncs the file it writes too.
"""
import contextlib
import io
import os
import sys
import tempfile
import time

import meshio
import numpy as np

from quorvex._cli import main

RUNS = 9


def large_mesh(n=400000):
    rng = np.random.default_rng(7)
    return meshio.Mesh(rng.random((n, 3)), [("tetra", rng.integers(0, n, (n, 4)))])


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main_():
    mesh = large_mesh()
    with tempfile.TemporaryDirectory(dir=os.getcwd()) as folder:
        path = os.path.join(folder, "mesh.vtu")
        for names in (1, 2):
            meshio.write(path, mesh, binary=False)
            if names == 2:
                os.link(path, os.path.join(folder, "again.vtu"))
            plain, rewrite = [], []

            def read_write_and_sync():
                meshio.vtu.write(path + ".plain.vtu", meshio.read(path), binary=True)
                fd = os.open(path + ".plain.vtu", os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)

            for _ in range(RUNS):
                plain.append(timed(read_write_and_sync))
                with contextlib.redirect_stdout(io.StringIO()):
                    rewrite.append(timed(lambda: main(["binary", path])))
            size = os.stat(path).st_size / 1048576
            p, r = (min(t) for t in (plain, rewrite))
            print("%d name(s), %.0f MB: read+write+sync %.3f s, rewrite %.3f s, ratio %.3f" % (names, size, p, r, r / p))
            os.unlink(path + ".plain.vtu")
            if names == 2:
                os.unlink(os.path.join(folder, "again.vtu"))


if __name__ == "__main__":
    sys.exit(main_())
