"""Mutated PERMAS files end in a Python exception or a mesh, never a crash or a hang.

The whole batch runs in one fresh interpreter with a time limit.  Reading a
file natively must end exactly as reading it through the interpreter's own
text stream does: the same mesh, or the same error with the same message.
"""
from conftest import run_fuzz_batch

BATCH = r'''
import faulthandler, json, os, random, sys, warnings
import numpy as np
import quorvex
from quorvex.io import permas

faulthandler.enable()
directory = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from mutations import mutations
warnings.simplefilter("ignore")


def outcome(read, path):
    try:
        mesh = read(path)
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e), None
    # Older NumPy makes object arrays of ragged rows: compare their values.
    values = lambda a: a.tolist() if a.dtype == object else a.tobytes()
    return "Mesh", (mesh.points.dtype.str, mesh.points.shape, values(mesh.points),
                    [(b.type, b.data.dtype.str, b.data.shape, values(b.data)) for b in mesh.cells])


def through_stream(path):
    with open(path) as f:
        return permas.read_buffer(f)


rng = np.random.default_rng(0)
points = rng.standard_normal((12, 3))
written = os.path.join(directory, "written.post")
permas.write(written, quorvex.Mesh(points, [("tetra", rng.integers(0, 12, (5, 4))),
                                            ("triangle6", rng.integers(0, 12, (2, 6))),
                                            ("line", rng.integers(0, 12, (3, 2)))]))
hand = (
    "! made by hand\n$ENTER COMPONENT NAME=A\n$coor\n10 0 0 0\n-2 1.5e0 0 0\n7 0 1 0\n3 1 1 1\n"
    "$ELEMENT TYPE=TRIA3 PART=X\n1 10 -2 7\nx   7 3  10\n$NSET=LEFT\n10 7\n$ESET=E,generate\n1 3 1\n"
    "$ELEMENT TYPE=QUAD4\n5 10 -2 !\n5 3 7\n\r\n$FIN"
).encode()
seeds = [open(written, "rb").read(), hand]

r = random.Random(20241212)


counts, disagreements, case = {}, [], os.path.join(directory, "case.post")
for seed in seeds:
    for data in mutations(seed, r, b"$!\n\r =,.-eE0123456789\t\xff\xc3\xe9", cuts=30, changes=70):
        with open(case, "wb") as f:
            f.write(data)
        ours = outcome(permas.read, case)
        theirs = outcome(through_stream, case)
        name = ours[0].split(":")[0]
        counts[name] = counts.get(name, 0) + 1
        if ours != theirs:
            disagreements.append((repr(data), ours[0], theirs[0]))
print(json.dumps({"counts": counts, "disagreements": disagreements}))
'''


def test_mutated_files(tmp_path):
    counts = run_fuzz_batch(BATCH, tmp_path, "case.post")
    # Both ends are reached: some mutations still read, others do not.
    assert counts.get("Mesh", 0) > 0 and len(counts) > 1, counts
