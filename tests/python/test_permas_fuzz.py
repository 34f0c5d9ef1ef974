"""Mutated PERMAS files end in a Python exception or a mesh, never a crash or a hang.

The whole batch runs in one fresh interpreter with a time limit.  Reading a
file natively must end exactly as reading it through the interpreter's own
text stream does: the same mesh, or the same error with the same message.
"""
import json

from conftest import run_python

BATCH = r'''
import faulthandler, json, os, random, sys, warnings
import numpy as np
import quorvex
from quorvex.io import permas

faulthandler.enable()
directory = sys.argv[1]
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


def mutations(data):
    for k in range(30):  # cut short at evenly spread positions
        yield data[: len(data) * k // 30]
    for _ in range(70):
        b = bytearray(data)
        kind = r.randrange(5)
        if kind == 0:
            for _ in range(r.randint(1, 3)):
                b[r.randrange(len(b))] = r.choice(b"$!\n\r =,.-eE0123456789\t\xff\xc3")
        elif kind == 1:
            lines = bytes(b).split(b"\n")
            i = r.randrange(len(lines))
            lines.insert(i, lines[i])
            b = bytearray(b"\n".join(lines))
        elif kind == 2:
            lines = bytes(b).split(b"\n")
            del lines[r.randrange(len(lines))]
            b = bytearray(b"\n".join(lines))
        elif kind == 3:
            b.insert(r.randrange(len(b) + 1), r.choice(b"$!\n\r =,9\xe9"))
        else:
            start = r.randrange(len(b))
            del b[start : start + r.randint(1, 30)]
        yield bytes(b)


counts, disagreements, case = {}, [], os.path.join(directory, "case.post")
for seed in seeds:
    for data in mutations(seed):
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
    code = "import sys; sys.argv[1:] = [%r]\n" % str(tmp_path) + BATCH
    result = run_python(code, check=False, timeout=120)
    assert result.returncode == 0, (result.stderr, (tmp_path / "case.post").read_bytes())
    report = json.loads(result.stdout)
    assert report["disagreements"] == []
    counts = report["counts"]
    # Both ends are reached: some mutations still read, others do not.
    assert counts.get("Mesh", 0) > 0 and len(counts) > 1, counts
