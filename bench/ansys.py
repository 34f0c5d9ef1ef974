"""ANSYS msh reading and writing: quorvex against meshio's own ansys module.

A jittered structured grid of cubes, each cut into six tetrahedra, is written
and read by both in ASCII and in binary form in the same run; both readers
read the same files, which stay in the page cache. A binary read is also set
against a raw numpy.fromfile of the whole file, the floor for reading those
bytes. Times are the best of several runs, the two sides interleaved.

Peak memory of a read is measured in a fresh interpreter per read, as the
growth of its peak resident size (ru_maxrss) over its size just before the
read, and set against the bytes of the arrays that the read returns.
"""
import os
import subprocess
import sys
import tempfile
import time

import meshio
import numpy as np
from meshio.ansys import _ansys as theirs

import quorvex.io.ansys as ours

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from grids import SIX_TETRAHEDRA, grid  # noqa: E402

CUBES = 46  # per side: 47**3 = 103823 points, 6 * 46**3 = 584016 tetrahedra
MIB = 1024.0 * 1024.0

def tetrahedral_mesh(cubes):
    rng = np.random.default_rng(0)
    points, hexahedra = grid(cubes)
    points += rng.uniform(-0.3, 0.3, points.shape)
    return meshio.Mesh(points, [("tetra", hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4))])


def best(runs, *calls):
    """Best time of each call over `runs` rounds, the calls interleaved."""
    times = [float("inf")] * len(calls)
    for _ in range(runs):
        for k, call in enumerate(calls):
            start = time.perf_counter()
            call()
            times[k] = min(times[k], time.perf_counter() - start)
    return times


PEAK = """
import resource, sys
import numpy as np
module, path = sys.argv[1:]
if module == "quorvex":
    import quorvex.io.ansys as reader
else:
    from meshio.ansys import _ansys as reader
reader.warn = lambda *args, **kwargs: None
before = int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
peak_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
mesh = reader.read(path)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
assert peak > peak_before, "the read did not raise the peak: nothing measured"
result = mesh.points.nbytes + sum(block.data.nbytes for block in mesh.cells)
print(peak - before, result)
"""


# A process starts with the peak resident size of the one that forked it,
# which here is large: the measured interpreter is started by a small one.
LAUNCH = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"


def peak_memory(module, path):
    command = [sys.executable, "-c", LAUNCH, sys.executable, "-c", PEAK, module, path]
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, universal_newlines=True,
                         env=dict(os.environ, OPENBLAS_NUM_THREADS="1")).stdout
    growth, result = map(int, out.split())
    return growth, result


def same(a, b):
    return np.array_equal(a.points, b.points) and all(
        x.type == y.type and np.array_equal(x.data, y.data) for x, y in zip(a.cells, b.cells))


def main():
    ours.warn = theirs.warn = lambda *args, **kwargs: None
    mesh = tetrahedral_mesh(CUBES)
    print("ANSYS msh: %d points, %d tetrahedra (best of several runs, files in the page cache)"
          % (len(mesh.points), len(mesh.cells[0])))
    with tempfile.TemporaryDirectory() as directory:
        files = {form: os.path.join(directory, form + ".msh") for form in ("ASCII", "binary")}
        scratch = os.path.join(directory, "scratch.msh")

        # ASCII: meshio's side takes about a second a run, so it runs fewer times.
        path = files["ASCII"]
        (t_write,) = best(7, lambda: ours.write(path, mesh, binary=False))
        (t_meshio_write,) = best(2, lambda: theirs.write(scratch, mesh, binary=False))
        assert same(ours.read(path), theirs.read(path))
        (t_read,) = best(7, lambda: ours.read(path))
        (t_meshio_read,) = best(2, lambda: theirs.read(path))
        rows = [("ASCII read", t_read, t_meshio_read, "at least 20"),
                ("ASCII write", t_write, t_meshio_write, "at least 10")]

        path = files["binary"]
        t_write, t_meshio_write = best(9, lambda: ours.write(path, mesh, binary=True),
                                       lambda: theirs.write(scratch, mesh, binary=True))
        assert same(ours.read(path), theirs.read(path))
        t_read, t_meshio_read, t_raw = best(9, lambda: ours.read(path), lambda: theirs.read(path),
                                            lambda: np.fromfile(path, dtype=np.uint8))
        rows += [("binary read", t_read, t_meshio_read, None), ("binary write", t_write, t_meshio_write, None)]

        print("  %-13s %10s %10s %15s" % ("", "quorvex", "meshio", "meshio/quorvex"))
        for name, t, t_meshio, target in rows:
            goal = "  (target: %s)" % target if target else ""
            print("  %-13s %7.1f ms %7.1f ms %15.1f%s" % (name, t * 1e3, t_meshio * 1e3, t_meshio / t, goal))
        print("  binary read against numpy.fromfile of the whole file (%.1f MB): fromfile %.1f ms,"
              % (os.path.getsize(path) / MIB, t_raw * 1e3))
        print("    quorvex/fromfile %.2f  (target: below 2)" % (t_read / t_raw))

        print("peak memory of a read above the interpreter's size before it (fresh interpreter each):")
        for form, path in files.items():
            growth, result = peak_memory("quorvex", path)
            meshio_growth, _ = peak_memory("meshio", path)
            print("  %-6s quorvex %5.1f MB, meshio %5.1f MB, result arrays %5.1f MB, quorvex/result %.2f"
                  % (form, growth / MIB, meshio_growth / MIB, result / MIB, growth / result))


if __name__ == "__main__":
    main()
