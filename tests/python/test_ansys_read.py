"""Reading ANSYS msh files: sections, warnings, errors, helpers, real files."""
import builtins
import contextlib
import io
import os
import time

import meshio
import numpy as np
import pytest

import quorvex
import quorvex.io.ansys as ansys
from conftest import outcome, run_python
from quorvex._exceptions import ReadError

# Files written by meshing tools, not by quorvex; data/ansys/SOURCES.md says whence.
REAL_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "ansys")


def i32(*values):
    return np.array(values, dtype=np.int32).tobytes()


def i64(*values):
    return np.array(values, dtype=np.int64).tobytes()


def f32(*values):
    return np.array(values, dtype=np.float32).tobytes()


def f64(*values):
    return np.array(values, dtype=np.float64).tobytes()


# Three 2-D text nodes numbered 1 to 3, and a triangle on them.
NODES = b"(10 (1 1 3 1 2)(\n0 0\n1 0\n0 1\n))\n"
TRIANGLE = b"(12 (2 1 1 1 1)(\n1 2 3\n))\n"
UNIT = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]


@pytest.fixture
def said(monkeypatch):
    """The warnings the reader gives, as (args, kwargs) pairs."""
    calls = []
    monkeypatch.setattr(ansys, "warn", lambda *args, **kwargs: calls.append((args, kwargs)))
    return calls


@pytest.fixture
def read_bytes(tmp_path, said):
    def read(data):
        path = tmp_path / "mesh.msh"
        path.write_bytes(data)
        return ansys.read(str(path))

    return read


def cells_of(mesh):
    return [(block.type, block.data.dtype, block.data.tolist()) for block in mesh.cells]


# --- what a file reads into -----------------------------------------------

READS = {
    "text with declarations and a blank line in the node body": (
        b'(1 "made by hand")\n(2 3)\n(10 (0 1 4 0))\n(12 (0 1 1 0))\n'
        b"(10 (1 1 4 1 3)(\n0 0 0\n1 0 0\n\n   \n0 1 0\n0 0 1\n))\n"
        b"(12 (2 1 1 1 2)(\n1 2 3 4\n))\n",
        [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64,
        [("tetra", np.int64, [[0, 1, 2, 3]])],
    ),
    "nodes numbered from 5": (
        b"(10 (1 5 7 1 2)(\n0 0\n1 0\n0 1\n))\n(12 (2 1 1 1 1)(\n5 6 7\n))\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "two node sections continuing the numbering": (
        b"(10 (1 1 2 1 2)(\n0 0\n1 0\n))\n(10 (2 3 3 1 2)(\n0 1\n))\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "a node declaration after the nodes keeps the numbering": (
        b"(10 (1 5 6 1 2)(\n0 0\n1 0\n))\n(10 (0 1 3 0))\n(10 (2 7 7 1 2)(\n0 1\n))\n"
        b"(12 (2 1 1 1 1)(\n5 6 7\n))\n(10 (0 1 3 0))\n(12 (2 2 2 1 1)(\n7 6 5\n))\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]]), ("triangle", np.int64, [[2, 1, 0]])],
    ),
    "header fields in upper and lower case hexadecimal": (
        b"(10 (1 1F4 1f6 1 2)(\n0 0\n1 0\n0 1\n))\n(12 (2 A a 1 1)(\n1f4 1F5 1f6\n))\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "CRLF line ends and spaces inside the brackets": (
        b"( 2 2)\r\n(  10(1 1 3 1 2)  (  \r\n0 0\r\n1 0\r\n0 1\r\n))\r\n(12(2 1 1 1 1)(\r\n1 2 3\r\n))\r\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "numbers the interpreter reads": (
        b"(10 (1 1 4 1 2)(\n1_0 -0\ninf 1e400\n.5 1e-400\n+.5 -InFinity\n))\n(12 (2 1 1 1 1)(\n+1 0x2 0_3\n))\n",
        [[10.0, -0.0], [np.inf, np.inf], [0.5, 0.0], [0.5, -np.inf]], np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "hexadecimal words of every length and case": (
        NODES + b"(12 (2 1 2 1 3)(\n1 aBcDeF0 ABCDEF01 00000000000000F\n 2\t3  4\t\t1 \r\n))\n",
        UNIT, np.float64, [("quad", np.int64, [[0, 0xABCDEF0 - 1, 0xABCDEF01 - 1, 14], [1, 2, 3, 0]])],
    ),
    "whitespace of the interpreter and long digit runs": (
        "(10 (1 1 3 1 2)(\n0\u00a00\n1\x1c0\v\n\u30000\u2003  1\u2028\n))\n"
        "(12 (2 1 1 1 1)(\n0000000000000000001\x1f00000000000000002\u00853\n))\n".encode(),
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "node body bracket alone on the next line": (
        b"(10 (1 1 3 1 2)\n  (  \n0 0\n1 0\n0 1\n))\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "cell body after line breaks and spaces": (
        NODES + b"(12 (2 1 1 1 1)\r\n\n   (1 2 3\n))\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "cell header followed by a word: no cells, read up to the next bracket": (
        NODES + b"(12 (2 1 1 1 1)\n  x (3 2 1\n)\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "cell header followed by a closing bracket: the section ends there": (
        NODES + b"(12 (2 1 1 1 1)\n )\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "zone type 0 with a body is passed over, code not looked up": (
        NODES + b"(12 (2 1 2 0 9)(\n1 2 3\n3 2 1\n))\n(12 (2 1 1 0 1)\n(\n1 2 3\n))\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "zone type 0 without a body": (
        NODES + b"(12 (2 1 1 0 9)\n x)\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "mixed text cell section yields no cells": (
        NODES + b"(12 (2 1 2 1 0)(\n1 3\n))\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "mixed binary cell section is passed over byte by byte": (
        NODES + b"(2012 (2 1 2 1 0)(\n" + i32(1, 3, 7) + b"\n)End of Binary Section 2012)\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "mixed text faces in the order their types first occur": (
        b"(10 (1 1 4 1 2)(\n0 0\n1 0\n0 1\n1 1\n))\n"
        b"(13 (3 1 4 0 0)(\n3 1 2 3 0 0\n\n4 1 2 4 3 0 0\n3 2 4 3 1 0\n2 1 2 0 1\n))\n",
        [[0, 0], [1, 0], [0, 1], [1, 1]], np.float64,
        [("triangle", np.int64, [[0, 1, 2], [1, 3, 2]]), ("quad", np.int64, [[0, 1, 3, 2]]),
         ("line", np.int64, [[0, 1]])],
    ),
    "text faces of one type keep their node columns": (
        NODES + b"(13 (3 1 2 2 3)(\n1 2 3 1 0\n3 2 1 zz 0\n))\n(13 (4 3 3 3 2)\n\n(1 2 0 1\n))\n",
        UNIT, np.float64,
        [("triangle", np.int64, [[0, 1, 2], [2, 1, 0]]), ("line", np.int64, [[0, 1]])],
    ),
    "cell and face blocks stay in file order, unmerged": (
        NODES + TRIANGLE + b"(13 (3 1 1 2 2)(\n1 2 1 0\n))\n" + TRIANGLE,
        UNIT, np.float64,
        [("triangle", np.int64, [[0, 1, 2]]), ("line", np.int64, [[0, 1]]), ("triangle", np.int64, [[0, 1, 2]])],
    ),
    "comment over three lines with brackets in quoted text": (
        b'(0 "starts (here\nstill (inside) it\ndone)")\n' + NODES
        + b'(0 "a quoted ( counts")\nso the comment ends here)\n' + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "two complete sections on one line": (
        b'(1 "head")(2 2)\n' + NODES + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "binary 2010, 2012, 2013": (
        b"(2010 (1 1 3 1 2)(\n" + f32(0, 0, 1, 0, 0, 1) + b")End of Binary Section 2010)\n"
        b"(2012 (2 1 1 1 1)(\n" + i32(1, 2, 3) + b")End of Binary Section 2012)\n"
        b"(2013 (3 1 2 2 4)(\n" + i32(1, 2, 3, 1, 0, 0, 3, 2, 1, 3, 0, 0) + b"\n)End of Binary Section 2013)\n",
        UNIT, np.float32,
        [("triangle", np.int32, [[0, 1, 2]]), ("quad", np.int32, [[0, 1, 2, 0], [2, 1, 0, 2]])],
    ),
    "binary 3010, 3012, 3013 with the body bracket on the next line": (
        b"(3010 (1 1 3 1 2)\n(" + f64(0, 0, 1, 0, 0, 1) + b"\n) junk )\n"
        b"(3012 (2 1 1 1 1)\n (" + i64(1, 2, 3) + b")End of Binary Section 3012)\n"
        b"(3013 (3 1 1 2 2)\nx(" + i64(3, 1, 7, 7) + b")End of Binary Section 3013)\n",
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]]), ("line", np.int64, [[2, 0]])],
    ),
    "two float32 node sections stay float32": (
        b"(2010 (1 1 2 1 2)(\n" + f32(0, 0, 1, 0) + b"))\n(2010 (1 3 3 1 2)(\n" + f32(0, 1) + b"))\n" + TRIANGLE,
        UNIT, np.float32, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "float32 and float64 node sections give float64": (
        b"(2010 (1 1 2 1 2)(\n" + f32(0, 0, 1, 0) + b"))\n(3010 (1 3 3 1 2)\n(" + f64(0, 1) + b"))\n" + TRIANGLE,
        UNIT, np.float64, [("triangle", np.int64, [[0, 1, 2]])],
    ),
    "nodes only": (NODES, UNIT, np.float64, []),
}


@pytest.mark.parametrize("data, points, dtype, cells", READS.values(), ids=list(READS))
def test_reads(read_bytes, data, points, dtype, cells):
    mesh = read_bytes(data)
    assert type(mesh) is quorvex.Mesh
    assert mesh.points.dtype == dtype
    np.testing.assert_array_equal(mesh.points, points)
    assert cells_of(mesh) == cells
    assert mesh.point_data == {} and mesh.cell_data == {} and mesh.field_data == {}
    assert mesh.point_sets == {} and mesh.cell_sets == {}


def test_first_node_number_beyond_the_cells_type_is_subtracted_by_numpys_rules(read_bytes):
    # int32 cells less 2**31: NumPy 1 promotes them to int64, NumPy 2 raises OverflowError.
    data = b"(10 (1 80000000 80000002 1 2)(\n0 0\n1 0\n0 1\n))\n(2012 (2 1 1 1 1)(\n" + i32(0, 1, 2) + b"))\n"

    def renumbered():
        cells = np.array([[0, 1, 2]], dtype=np.int32) - 0x80000000
        return [("triangle", cells.dtype, cells.tolist())]

    assert outcome(lambda: cells_of(read_bytes(data))) == outcome(renumbered)


def test_signed_zero_and_nan_come_through(read_bytes):
    mesh = read_bytes(b"(10 (1 1 1 1 4)(\n-0.0 nan -NaN +nan\n))\n")
    assert np.isnan(mesh.points[0, 1:]).all()
    assert np.signbit(mesh.points[0]).tolist() == [True, False, True, False]


# --- sections that are passed over with a warning --------------------------

WARNINGS = {
    "zone 39, over two lines": (b"(39 (1 fluid x)(\n(a b)\n))\n", ["Zone specification not supported yet. Skipping."]),
    "zone 45 with two words": (b"(45 (2 fluid inner)())\n", ["Zone specification not supported yet (fluid, inner). Skipping."]),
    "zone 45 with brackets in its words": (
        b"(45 (17 wall a(b)c)())\n", ["Zone specification not supported yet (wall, a(b)c). Skipping."]
    ),
    "zone 45 with three words": (b"(45 (2 fluid inner x)())\n", ["Zone specification not supported yet."]),
    "zone 45 after whitespace": (b" (45 (2 fluid inner)())\n", ["Zone specification not supported yet."]),
    "zone 45 with a tab": (b"(45 (2 fluid\tinner)())\n", ["Zone specification not supported yet."]),
    "unknown index": (b"(99 (a b))\n", ["Unknown index 99. Skipping."]),
    "unknown index over lines": (b"(64 (1 2)(\nx (y) z\n))\n", ["Unknown index 64. Skipping."]),
    "leading zero": (b'(00 "no comment")\n', ["Unknown index 00. Skipping."]),
    "zone index with a leading zero": (b"(039 (1 a b)())\n", ["Unknown index 039. Skipping."]),
    "several in order": (
        b"(39 (1 a b)())\n(45 (2 c d)())\n(7 x)\n",
        ["Zone specification not supported yet. Skipping.",
         "Zone specification not supported yet (c, d). Skipping.", "Unknown index 7. Skipping."],
    ),
    "comments, header and dimension say nothing": (b'(0 "x")\n(1 "y")\n(2 2)\n', []),
}


@pytest.mark.parametrize("section, texts", WARNINGS.values(), ids=list(WARNINGS))
def test_passed_over_with_warnings(read_bytes, said, section, texts):
    mesh = read_bytes(NODES + section + TRIANGLE)
    assert said == [((text,), {}) for text in texts]
    assert cells_of(mesh) == [("triangle", np.int64, [[0, 1, 2]])]


LONG = "9" * 100
WORD = "w" * 100


@pytest.mark.parametrize(
    "section, text",
    [
        ("(" + LONG + " ())\n", "Unknown index " + LONG + ". Skipping."),
        ("(" + LONG + "9 ())\n", "Unknown index " + LONG + "... (101 characters). Skipping."),
        ("(45 (2 " + WORD + " " + WORD + "w)())\n",
         "Zone specification not supported yet (" + WORD + ", " + WORD + "... (101 characters)). Skipping."),
    ],
    ids=["index of a line's length", "longer index", "longer zone word"],
)
def test_warnings_shorten_words_longer_than_a_line(read_bytes, said, section, text):
    read_bytes(NODES + section.encode() + TRIANGLE)
    assert said == [((text,), {})]


def test_a_long_index_is_read_in_linear_time(tmp_path):
    # The console highlights a warning in time that grows faster than its
    # length: shown whole, these digits took minutes.
    path = tmp_path / "long.msh"
    path.write_bytes(b"(" + b"9" * 100000 + b" ())\n" + NODES + TRIANGLE)
    start = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        mesh = ansys.read(str(path))
    assert time.perf_counter() - start < 30
    assert cells_of(mesh) == [("triangle", np.int64, [[0, 1, 2]])]


def test_zone_45_is_not_skipped(read_bytes, said):
    # Only its header line is passed over: the triangle inside it is read,
    # and the closing brackets end a comment that closes more than it opens.
    mesh = read_bytes(NODES + b"(45 (2 fluid inner)(\n" + TRIANGLE + b'(0 "x"))\n')
    assert said == [(("Zone specification not supported yet.",), {})]
    assert cells_of(mesh) == [("triangle", np.int64, [[0, 1, 2]])]


def test_warn_is_looked_up_at_every_read(tmp_path, monkeypatch):
    path = tmp_path / "mesh.msh"
    path.write_bytes(NODES + b"(99 (a b))\n")
    for _ in range(2):
        calls = []
        monkeypatch.setattr(ansys, "warn", calls.append)
        ansys.read(str(path))
        assert calls == ["Unknown index 99. Skipping."]


def test_warning_goes_to_standard_error():
    result = run_python(
        """
        import os, tempfile
        import quorvex.io.ansys as ansys
        path = os.path.join(tempfile.mkdtemp(), "m.msh")
        open(path, "wb").write(b"(10 (1 1 1 1 2)(\\n0 0\\n))\\n(99 (a b))\\n")
        ansys.read(path)
        """
    )
    assert result.stdout == ""
    assert result.stderr == "Warning: Unknown index 99. Skipping.\n"


# --- errors -----------------------------------------------------------------

NOT_UTF8 = b"\xff"

ERRORS = {
    # malformed files: ReadError without a message
    "plain words between sections": (NODES + b"some words\n" + TRIANGLE, ReadError, ()),
    "a body line outside its section": (NODES + b"1 2 3\n", ReadError, ()),
    "node header with four fields": (b"(10 (1 1 3 1)(\n0 0\n))\n", ReadError, ()),
    "node header with no fields": (b"(10 ()(\n))\n", ReadError, ()),
    "cell header with four fields": (NODES + b"(12 (2 1 1 1)(\n1 2 3\n))\n", ReadError, ()),
    "node line with too few numbers": (b"(10 (1 1 2 1 3)(\n0 0 0\n1 0\n))\n", ReadError, ()),
    "node line with too many numbers": (b"(10 (1 1 1 1 2)(\n0 0 0\n))\n", ReadError, ()),
    "node numbering not continued": (NODES + b"(10 (1 5 5 1 2)(\n1 1\n))\n", ReadError, ()),
    "node numbering restarted": (NODES + b"(10 (1 1 1 1 2)(\n1 1\n))\n", ReadError, ()),
    "blank line in a cell body": (NODES + b"(12 (2 1 2 1 1)(\n1 2 3\n\n2 3 1\n))\n", ReadError, ()),
    "cell line with a node too many": (NODES + b"(12 (2 1 1 1 1)(\n1 2 3 3\n))\n", ReadError, ()),
    "face line without its two cells": (NODES + b"(13 (3 1 1 2 3)(\n1 2 3\n))\n", ReadError, ()),
    "mixed face line of the wrong length": (NODES + b"(13 (3 1 1 2 0)(\n3 1 2 3 0\n))\n", ReadError, ()),
    "mixed face line with code 0": (NODES + b"(13 (3 1 1 2 0)(\n0 1 2 3 0 0\n))\n", ReadError, ()),
    "binary mixed faces": (
        NODES + b"(2013 (3 1 1 2 0)(\n" + i32(2, 1, 2, 0, 0) + b"))\n",
        ReadError, ("Mixed element type for binary faces not supported yet",),
    ),
    # table lookups: KeyError with the code
    "cell code 7": (NODES + b"(12 (2 1 1 1 7)(\n1 2 3\n))\n", KeyError, (7,)),
    "cell code 1f": (NODES + b"(12 (2 1 1 1 1f)(\n1 2 3\n))\n", KeyError, (31,)),
    "face code 1": (NODES + b"(13 (3 1 1 2 1)(\n1 2 0 0\n))\n", KeyError, (1,)),
    "mixed face line with code 5": (NODES + b"(13 (3 1 1 2 0)(\n5 1 2 3 0 0\n))\n", KeyError, (5,)),
    "mixed face line with code 1": (NODES + b"(13 (3 1 1 2 0)(\n1 1 2 0 0\n))\n", KeyError, (1,)),
    # header lines that do not match their reader's pattern
    "node header without a field bracket": (b"(10 1 1 3 1 2(\n))\n", AssertionError, ()),
    "node header whose fields never close": (b"(10 (1 1 3 1 2(\n))\n", AssertionError, ()),
    "index beginning with 10": (b"(100 (1 1 3 1 2)(\n))\n", AssertionError, ()),
    "cell header with empty fields": (NODES + b"(12 ()(\n))\n", AssertionError, ()),
    "face header with a word before the fields": (NODES + b"(13 x (1 1 1 2 2)(\n))\n", AssertionError, ()),
    # numbers
    "header field that is not hexadecimal": (
        b"(10 (1 1 g 1 2)(\n))\n", ValueError, ("invalid literal for int() with base 16: 'g'",)
    ),
    "node entry that is not a number": (
        b"(10 (1 1 1 1 2)(\n0 abc\n))\n", ValueError, ("could not convert string to float: 'abc'",)
    ),
    "node entry with a NaN payload": (
        b"(10 (1 1 1 1 2)(\n0 nan(1)\n))\n", ValueError, ("could not convert string to float: 'nan(1)'",)
    ),
    "node entry with an exponent and no digits": (
        b"(10 (1 1 1 1 2)(\n1e 0\n))\n", ValueError, ("could not convert string to float: '1e'",)
    ),
    "node entry with two signs": (
        b"(10 (1 1 1 1 2)(\n0 +-1\n))\n", ValueError, ("could not convert string to float: '+-1'",)
    ),
    "cell entry that is not hexadecimal": (
        NODES + b"(12 (2 1 1 1 1)(\n1 2 3.0\n))\n", ValueError, ("invalid literal for int() with base 16: '3.0'",)
    ),
    "bad entry after a too large one": (
        NODES + b"(12 (2 1 1 1 1)(\n1 fffffffffffffffffff x\n))\n", ValueError,
        ("invalid literal for int() with base 16: 'x'",),
    ),
    "node number too large for int64": (
        NODES + b"(12 (2 1 1 1 1)(\n1 2 fffffffffffffffffff\n))\n", OverflowError,
        ("Python int too large to convert to C long",),
    ),
    # NumPy's errors
    "short binary node body": (
        b"(3010 (1 1 3 1 3)(\n" + f64(1, 2, 3, 4, 5) + b"))\n",
        ValueError, ("cannot reshape array of size 5 into shape (3,3)",),
    ),
    "short binary cell body at the end of the file": (
        NODES + b"(2012 (2 1 2 1 2)(\n" + i32(1, 2, 3, 1, 2),
        ValueError, ("cannot reshape array of size 5 into shape (2,4)",),
    ),
    "short binary face body": (
        NODES + b"(3013 (3 1 2 2 2)\n(" + i64(1, 2, 0, 0, 2) + b"))\n",
        ValueError, ("cannot reshape array of size 5 into shape (2,4)",),
    ),
    "negative node count": (b"(10 (1 3 1 1 2)(\n))\n", ValueError, ("negative dimensions are not allowed",)),
    "empty file": (b"", ValueError, ("need at least one array to concatenate",)),
    "blank lines only": (b"\n  \r\n\t\n", ValueError, ("need at least one array to concatenate",)),
    "declarations only": (
        b"(2 3)\n(10 (0 1 3 0))\n(12 (0 1 1 0))\n(13 (0 1 1 0))\n",
        ValueError, ("need at least one array to concatenate",),
    ),
    "cells without nodes": (TRIANGLE, ValueError, ("need at least one array to concatenate",)),
    "node sections of different dimensions": (
        NODES + b"(10 (1 4 4 1 3)(\n0 0 0\n))\n", ValueError, None,
    ),
    # the end of the file where more has to come
    "comment never closed": (b'(0 "open\n', ReadError, ("File ends before the section is closed.",)),
    "unknown section never closed": (NODES + b"(99 (1 2)(\n", ReadError, ("File ends before the section is closed.",)),
    "text node body cut short": (b"(10 (1 1 3 1 2)(\n0 0\n\n  \n", ReadError, ("File ends inside a section body.",)),
    "text node body without its closing": (
        b"(10 (1 1 1 1 2)(\n0 0\n)", ReadError, ("File ends before the section is closed.",)
    ),
    "node body bracket never comes": (b"(10 (1 1 3 1 2)\n \n", ReadError, ("File ends before '(' is found.",)),
    "face body bracket never comes": (NODES + b"(13 (3 1 1 2 2)\n", ReadError, ("File ends before '(' is found.",)),
    "cell body bracket never comes": (NODES + b"(12 (2 1 1 1 1)\n\n", ReadError, ("File ends before ')' is found.",)),
    "cell section without body never closed": (
        NODES + b"(12 (2 1 1 1 1)\nabc", ReadError, ("File ends before ')' is found.",)
    ),
    "mixed face body cut short": (
        NODES + b"(13 (3 1 2 2 0)(\n2 1 2 0 0\n\n", ReadError, ("File ends inside a section body.",)
    ),
    "binary body without its closing": (
        b"(3010 (1 1 1 1 2)(\n" + f64(0, 0), ReadError, ("File ends before the section is closed.",)
    ),
    # bytes that are not UTF-8 where text is decoded
    "in a header line": (b"(1 \"caf" + NOT_UTF8 + b'")\n' + NODES, UnicodeDecodeError, None),
    "in a skipped section": (b'(0 "a\nb' + NOT_UTF8 + b'c")\n' + NODES, UnicodeDecodeError, None),
    "in a skipped binary body": (
        NODES + b"(2012 (2 1 1 1 0)(\n" + i32(200) + b"))\n", UnicodeDecodeError, None
    ),
    "in a text node body": (b"(10 (1 1 1 1 2)(\n0 " + NOT_UTF8 + b"\n))\n", UnicodeDecodeError, None),
    "cut inside a character": (NODES + b'(0 "\xc3', UnicodeDecodeError, None),
}


@pytest.mark.parametrize("data, error, args", ERRORS.values(), ids=list(ERRORS))
def test_errors(read_bytes, data, error, args):
    with pytest.raises(error) as caught:
        read_bytes(data)
    assert type(caught.value) is error
    if args is not None:
        assert caught.value.args == args


def test_decode_error_is_the_interpreters(read_bytes):
    line = b'(1 "caf\xe9 au lait")\n'
    with pytest.raises(UnicodeDecodeError) as caught:
        read_bytes(line + NODES)
    with pytest.raises(UnicodeDecodeError) as expected:
        line.decode()
    assert str(caught.value) == str(expected.value)


def test_the_file_is_closed_however_the_read_ends(tmp_path, monkeypatch, said):
    opened = []

    def recording_open(*args, **kwargs):
        f = io.open(*args, **kwargs)
        opened.append((args, f))
        return f

    monkeypatch.setattr(builtins, "open", recording_open)
    good, bad = tmp_path / "good.msh", tmp_path / "bad.msh"
    good.write_bytes(NODES + TRIANGLE)
    bad.write_bytes(NODES + b"words\n")
    empty = tmp_path / "empty.msh"
    empty.write_bytes(b"")
    ansys.read(good)  # a path object is fine
    with pytest.raises(ReadError):
        ansys.read(str(bad))
    with pytest.raises(ValueError):
        ansys.read(str(empty))  # fails after the file is read
    assert [args for args, f in opened] == [(good, "rb"), (str(bad), "rb"), (str(empty), "rb")]
    assert all(f.closed for args, f in opened)


def test_missing_file():
    with pytest.raises(FileNotFoundError):
        ansys.read("/nonexistent/mesh.msh")


# --- the helpers over a Python binary file object ---------------------------

SKIPS = [
    ("_skip_to", ")", b"ab(c)d)", 5),
    ("_skip_to", "(", b"(", 1),
    ("_skip_to", "x", b"\n\r x", 4),
    ("_skip_close", 1, b"ab)cd)", 3),
    ("_skip_close", 2, b'x("("))))y', 9),
    ("_skip_close", 0, b"))", 0),
    ("_skip_close", -3, b"))", 0),
    ("_skip_close", True, b"a)b", 2),
    ("_skip_close", np.int64(1), b"a)b", 2),
]


@pytest.mark.parametrize("name, arg, data, position", SKIPS)
def test_skipping(name, arg, data, position):
    f = io.BytesIO(data)
    assert getattr(ansys, name)(f, arg) is None
    assert f.tell() == position


@pytest.mark.parametrize(
    "name, arg, data, error, args",
    [
        ("_skip_to", ")", b"a(b", ReadError, ("File ends before ')' is found.",)),
        ("_skip_to", "\u00e9", b"abc", ReadError, ("File ends before the character looked for is found.",)),
        ("_skip_to", b"(", b"a(b", ReadError, ("File ends before the character looked for is found.",)),
        ("_skip_close", 3, b"a(b)c", ReadError, ("File ends before the section is closed.",)),
        ("_skip_close", 2 ** 63, b"((", ReadError, ("File ends before the section is closed.",)),
        ("_skip_close", 10 ** 30, b"(()", ReadError, ("File ends before the section is closed.",)),
        ("_skip_close", 1.0, b"a)", TypeError, None),
        ("_skip_close", "1", b"a)", TypeError, None),
    ],
)
def test_skipping_errors(name, arg, data, error, args):
    f = io.BytesIO(data)
    with pytest.raises(error) as caught:
        getattr(ansys, name)(f, arg)
    if args is not None:
        assert caught.value.args == args
    if error is TypeError:
        assert f.tell() == 0


def test_skipping_decodes_every_byte():
    f = io.BytesIO(b"ab\xe9)")
    with pytest.raises(UnicodeDecodeError):
        ansys._skip_close(f, 1)
    assert f.tell() == 3


def test_skip_to_the_end_of_the_file():
    # No character read equals "", except the end of the file.
    f = io.BytesIO(b"abc")
    assert ansys._skip_to(f, "") is None
    assert f.tell() == 3


SECTION_READS = [
    # (function, extra args, header line, rest of the file, result, position after)
    ("_read_points", (None, None), "(10 (1 1 2 1 2)(\n", b"0 1\n\n2 3\n)) tail",
     (np.array([[0.0, 1.0], [2.0, 3.0]]), 1, 2), 11),
    ("_read_points", (1, 4), "(10 (1 5 5 1 2)\n", b" (\n7 8\n)x)tail", (np.array([[7.0, 8.0]]), 1, 5), 10),
    ("_read_points", (None, None), "(10 (0 1 5 0))\n", b"anything", (None, None, None), 0),
    ("_read_points", (7, 9), "(10 (0 1 5 0))\n", b"anything", (None, None, None), 0),
    ("_read_cells", (), "(12 (1 1 2 1 1)(\n", b"1 2 3\n3 4 5\n))\n", ("triangle", np.array([[1, 2, 3], [3, 4, 5]])), 14),
    ("_read_cells", (), "(12 (0 1 2 0))", b"anything", (None, None), 0),
    ("_read_cells", (), "(12 (1 1 2 0 1)(", b"1 2 3\n))\nrest", (None, None), 8),
    ("_read_cells", (), "(12 (1 1 2 1 0)(", b"1 2 3\n))\nrest", ("mixed", None), 8),
    ("_read_cells", (), "(12 (1 1 2 1 1)\n", b" \t\nzz)y)", (None, None), 6),
    ("_read_cells", (), "(12 (1 1 2 1 1)\n", b"\n)y)", (None, None), 2),
    ("_read_faces", (), "(13 (1 1 2 2 0)(\n", b"3 1 2 3 0 0\n2 4 5 0 0\n))",
     {"triangle": np.array([[1, 2, 3]]), "line": np.array([[4, 5]])}, 24),
    # a number too large for 64 bits: the rows go through np.array
    ("_read_faces", (), "(13 (1 1 2 2 0)(", b"3 1 2 3 0 0\n3 1 2 10000000000000000 0 0\n))",
     {"triangle": np.array([[1, 2, 3], [1, 2, 2 ** 64]], dtype=object)}, 42),
    ("_read_faces", (), "(13 (1 1 1 2 4)\n", b"(1 2 3 4 0 0\n)))", {"quad": np.array([[1, 2, 3, 4]])}, 15),
    ("_read_faces", (), "(13 (0 1 2 0 0))\n", b"anything", {}, 0),
]


def same(result, expected):
    if isinstance(expected, np.ndarray):
        return type(result) is np.ndarray and result.dtype == expected.dtype and np.array_equal(result, expected)
    if isinstance(expected, dict):
        return list(result) == list(expected) and all(same(result[k], expected[k]) for k in expected)
    if isinstance(expected, tuple):
        return type(result) is tuple and len(result) == len(expected) and all(map(same, result, expected))
    return type(result) is type(expected) and result == expected


@pytest.mark.parametrize("name, extra, line, rest, expected, position", SECTION_READS)
def test_section_readers_over_a_python_file(name, extra, line, rest, expected, position):
    f = io.BytesIO(rest)
    result = getattr(ansys, name)(f, line, *extra)
    assert same(result, expected), result
    assert f.tell() == position


BINARY_SECTIONS = [
    ("_read_points", (None, None), "(2010 (1 1 2 1 2)(", f32(1, 2, 3, 4) + b"\n)End)",
     (np.array([[1, 2], [3, 4]], dtype=np.float32), 1, 2)),
    ("_read_points", (None, 4), "(3010 (1 5 5 1 3)(", f64(1, 2, 3) + b"))", (np.array([[1.0, 2.0, 3.0]]), 5, 5)),
    ("_read_cells", (), "(2012 (1 1 1 1 2)(", i32(1, 2, 3, 4) + b"))", ("tetra", np.array([[1, 2, 3, 4]], dtype=np.int32))),
    ("_read_cells", (), "(3012 (1 1 1 1 1)(", i64(4, 5, 6) + b"))", ("triangle", np.array([[4, 5, 6]]))),
    ("_read_faces", (), "(2013 (1 1 2 2 2)(", i32(1, 2, 8, 9, 3, 4, 8, 9) + b"))",
     {"line": np.array([[1, 2], [3, 4]], dtype=np.int32)}),
    ("_read_faces", (), "(3013 (1 1 1 2 3)\n", b" \n(" + i64(1, 2, 3, 8, 9) + b"))", {"triangle": np.array([[1, 2, 3]])}),
]


@pytest.mark.parametrize("name, extra, line, rest, expected", BINARY_SECTIONS)
def test_binary_section_readers_over_a_real_file(tmp_path, name, extra, line, rest, expected):
    path = tmp_path / "body"
    path.write_bytes(rest + b"after")
    with open(str(path), "rb") as f:
        result = getattr(ansys, name)(f, line, *extra)
        assert same(result, expected), result
        assert f.read() == b"after"


@pytest.mark.parametrize(
    "name, extra, line, error",
    [
        ("_read_points", (None, None), "(10 (1 1 2 1 2)(", ReadError),
        ("_read_points", (None, None), "(10 (1 1 2 1)(", ReadError),
        ("_read_points", (None, 3), "(10 (1 5 5 1 2)(", ReadError),
        ("_read_points", (None, None), "(12 (1 1 2 1 2)(", AssertionError),
        ("_read_cells", (), "(10 (1 1 2 1 2)(", AssertionError),
        ("_read_cells", (), "(12 (1 1 1 1 9)(", KeyError),
        ("_read_faces", (), "(13 (1 1 1 1 1)(", KeyError),
        ("_read_faces", (), "(13 (1 1 1 1 2)(", ReadError),
        ("_read_cells", (), b"(12 (1 1 1 1 1)(", TypeError),
    ],
)
def test_section_reader_errors(name, extra, line, error):
    with pytest.raises(error):
        getattr(ansys, name)(io.BytesIO(b"1 2\n"), line, *extra)


def test_a_file_object_without_fileno_serves_text_bodies_only():
    header = "(3010 (1 1 1 1 2)("
    with pytest.raises(io.UnsupportedOperation):
        ansys._read_points(io.BytesIO(f64(1, 2) + b"))"), header, None, None)


# --- files written by meshing tools ------------------------------------------

REAL = {
    "SPHinXsys_Channel_ICEM.msh": None,
    "SPHinXsys_double_mach_reflection_0.05.msh": None,
    "example-data_axial_comp.msh": (ReadError, ()),  # node numbering not continued
    "example-data_cav.msh": None,
    "example-data_disk.msh": (ReadError, ()),  # face body begins with the rest of the "(" line
    "example-data_gascomb.msh": None,
    "example-data_hex.msh": (ValueError, ("cannot reshape array of size 2295 into shape (540,6)",)),  # int32 in 3013
    "example-data_lid_driven_cavity.msh": None,
    "example-data_solid.msh": (ReadError, ()),  # node header with four fields
    "example-data_turek_hron_fluid.msh": None,
}


def test_every_real_file_is_in_the_table():
    assert sorted(f for f in os.listdir(REAL_FILES) if f.endswith(".msh")) == sorted(REAL)


@pytest.mark.parametrize("name, failure", REAL.items(), ids=list(REAL))
def test_real_files(said, name, failure):
    path = os.path.join(REAL_FILES, name)
    if failure is not None:
        error, args = failure
        with pytest.raises(error) as caught:
            ansys.read(path)
        assert type(caught.value) is error and caught.value.args == args
        return
    mesh = ansys.read(path)
    assert type(mesh) is quorvex.Mesh
    assert mesh.points.ndim == 2 and mesh.points.shape[1] in (2, 3) and len(mesh.points) > 0
    assert np.isfinite(mesh.points).all()
    assert mesh.cells
    for block in mesh.cells:
        assert block.data.ndim == 2 and len(block.data) > 0
        assert block.data.min() >= 0 and block.data.max() < len(mesh.points), block.type


def test_a_real_file_in_detail(said):
    # Its tetrahedra are only declared; the faces (13 (0 1 2c41 0 0)) are read.
    mesh = ansys.read(os.path.join(REAL_FILES, "SPHinXsys_Channel_ICEM.msh"))
    assert mesh.points.shape == (1418, 3)
    assert {block.type for block in mesh.cells} == {"triangle"}
    assert sum(len(block) for block in mesh.cells) == 0x2C41


# --- registration -------------------------------------------------------------


def test_meshio_reaches_our_reader(tmp_path, said):
    path = tmp_path / "mesh.msh"
    path.write_bytes(NODES + TRIANGLE)
    mesh = meshio.read(str(path), file_format="ansys")
    assert type(mesh) is quorvex.Mesh
    assert cells_of(mesh) == [("triangle", np.int64, [[0, 1, 2]])]
