"""Mutated ANSYS files end in a Python exception or a mesh, never a crash or a hang.

The whole batch runs in one fresh interpreter with a time limit. Where
meshio's own reader (kept from waiting at the end of the file) also returns
a mesh, both meshes must agree.
"""
from conftest import run_fuzz_batch

BATCH = r'''
import faulthandler, io, json, os, random, sys
import numpy as np
import meshio
from meshio.ansys import _ansys as theirs
import quorvex.io.ansys as ours

faulthandler.enable()
directory = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from mutations import mutations
ours.warn = theirs.warn = lambda *args, **kwargs: None


class AtTheEnd(Exception):
    pass


class Guarded(io.BufferedReader):
    """A second read in a row at the end of the file means meshio would wait."""
    ends = 0

    def seen(self, data):
        self.ends = self.ends + 1 if data == b"" else 0
        if self.ends > 1:
            raise AtTheEnd()
        return data

    def read(self, *args):
        return self.seen(super().read(*args))

    def readline(self, *args):
        return self.seen(super().readline(*args))


theirs.open_file = lambda name, mode: Guarded(io.FileIO(name, "rb"))


def outcome(read, path):
    try:
        mesh = read(path)
    except Exception as e:
        return type(e).__name__, None
    return "Mesh", (mesh.points.dtype.str, mesh.points.shape, mesh.points.tobytes(),
                    [(b.type, b.data.dtype.str, b.data.shape, b.data.tobytes()) for b in mesh.cells])


text = (
    b'(0 "made (by) hand\n for testing")\n(1 "x")\n(2 2)\n(10 (0 1 5 0))\n'
    b"(10 (1 1 3 1 2)(\n0 0\n1 0\n\n0 1\n))\n(10 (2 4 5 1 2)\n(\n1 1\n2 2\n))\n"
    b"(12 (3 1 2 1 1)(\n1 2 3\n2 4 3\n))\n(12 (3 3 3 1 3)\n (1 2 4 3\n))\n"
    b"(13 (4 1 4 2 0)(\n3 1 2 3 0 0\n4 1 2 4 3 0 0\n\n2 4 5 0 1\n3 2 4 5 1 0\n))\n"
    b"(13 (5 5 6 3 2)(\n1 2 1 0\n2 3 1 0\n))\n(39 (1 fluid x)(\n(a b)))\n"
    b"(45 (2 fluid inner)())\n(99 (a (b) c))\n"
)
rng = np.random.default_rng(0)
points = rng.standard_normal((12, 3))
mesh = meshio.Mesh(points, [("tetra", rng.integers(0, 12, (6, 4)).astype(np.int32)),
                            ("wedge", rng.integers(0, 12, (3, 6)))])
binary_path = os.path.join(directory, "binary.msh")
ours.write(binary_path, mesh, binary=True)
binary = open(binary_path, "rb").read() + (
    b"(2013 (9 1 2 3 2)\n(" + np.array([[1, 2, 1, 0], [2, 3, 1, 0]], dtype=np.int32).tobytes()
    + b"\n)End of Binary Section 2013)\n"
)
ascii_path = os.path.join(directory, "ascii.msh")
ours.write(ascii_path, meshio.Mesh(points[:, :2], [("quad", rng.integers(0, 12, (4, 4)))]), binary=False)
seeds = [text, binary, open(ascii_path, "rb").read()]

r = random.Random(20240501)


counts, disagreements, case = {}, [], os.path.join(directory, "case.msh")
for seed in seeds:
    with open(case, "wb") as f:
        f.write(seed)
    assert outcome(ours.read, case)[0] == "Mesh"
    for data in mutations(seed, r, bytes(range(256)) + b"()\n 0123456789abcdef-.e" * 4, brackets=True):
        with open(case, "wb") as f:
            f.write(data)
        name, mesh = outcome(ours.read, case)
        counts[name] = counts.get(name, 0) + 1
        their_mesh = outcome(theirs.read, case)[1]
        if mesh is not None and their_mesh is not None and mesh != their_mesh:
            disagreements.append(repr(data))
print(json.dumps({"counts": counts, "disagreements": disagreements}))
'''


def test_mutated_files(tmp_path):
    counts = run_fuzz_batch(BATCH, tmp_path, "case.msh")
    assert sum(counts.values()) == 3 * 100  # every case of every seed ran
    # Both ends are reached: some mutations still read, most do not.
    assert counts.get("Mesh", 0) > 0 and sum(counts.values()) - counts.get("Mesh", 0) > 0
    assert set(counts) <= {"Mesh", "ReadError", "ValueError", "KeyError", "AssertionError", "UnicodeDecodeError",
                           "OverflowError", "MemoryError"}, counts
