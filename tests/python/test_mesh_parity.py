"""The editing methods against their NumPy/npx formulation, on random meshes.

Each method must leave the mesh exactly as the formulation does (values,
orders, dtypes), whether its work is done natively or handed to NumPy: the
cases include ties, negative zero, NaN, empty blocks, integer cells of
several widths and arrays that only NumPy takes (byte-swapped, strided,
masked).
"""
import copy

import meshio
import npx
import numpy as np
import pytest

import mesh_formulation as formulation
from grids import SIX_TETRAHEDRA, grid
from quorvex import Mesh


def assert_same_arrays(ours, theirs):
    if ours is None or theirs is None:
        assert ours is None and theirs is None
        return
    ours, theirs = np.asarray(ours), np.asarray(theirs)
    assert ours.dtype == theirs.dtype
    assert ours.shape == theirs.shape
    np.testing.assert_array_equal(ours, theirs)
    if ours.dtype.kind == "f":  # the sign of zeros too
        np.testing.assert_array_equal(np.signbit(ours), np.signbit(theirs))


def assert_same_mesh(ours, theirs):
    assert_same_arrays(ours.points, theirs.points)
    assert [(c.type, c.tags) for c in ours.cells] == [(c.type, c.tags) for c in theirs.cells]
    for a, b in zip(ours.cells, theirs.cells):
        assert_same_arrays(a.data, b.data)
    for ours_field, theirs_field in [(ours.point_data, theirs.point_data), (ours.point_sets, theirs.point_sets)]:
        assert list(ours_field) == list(theirs_field)
        for key in ours_field:
            assert_same_arrays(ours_field[key], theirs_field[key])
    for ours_field, theirs_field in [(ours.cell_data, theirs.cell_data), (ours.cell_sets, theirs.cell_sets)]:
        assert list(ours_field) == list(theirs_field)
        for key in ours_field:
            assert len(ours_field[key]) == len(theirs_field[key])
            for a, b in zip(ours_field[key], theirs_field[key]):
                assert_same_arrays(a, b)


def compare(mesh, method, *args, **kwargs):
    """Runs the method on one copy and the formulation on another; both
    return the same, or raise the same, and leave the same mesh.  With
    native=True the method must not call npx, whose work a kernel does."""
    ours, theirs = copy.deepcopy(mesh), copy.deepcopy(mesh)
    try:
        expected = getattr(formulation, method)(theirs, *args)
    except Exception as e:
        with pytest.raises(type(e)) as raised:
            getattr(ours, method)(*args)
        assert str(raised.value) == str(e)
        return ours
    with pytest.MonkeyPatch.context() as patch:
        if kwargs.get("native"):
            for name in ("unique", "unique_rows"):
                patch.setattr(npx, name, lambda *a, **k: pytest.fail("npx called"))
        assert getattr(ours, method)(*args) == expected
    assert_same_mesh(ours, theirs)
    return ours


# --- random meshes ------------------------------------------------------------

def random_grid(rng, n, dtype=np.int64):
    """Points of an n x n x n grid, numbered at random, and its cubes as
    hexahedra."""
    points, hexahedra = grid(n - 1)
    order = rng.permutation(len(points))
    renumber = np.empty_like(order)
    renumber[order] = np.arange(len(order))
    return points[order], renumber[hexahedra].astype(dtype)


def tetra_mesh(rng, n=8, dtype=np.int64, drop=0.2, repeat=0.05):
    """A tetrahedral grid with some cells dropped (inner boundaries) and some
    repeated (facets that occur three or four times)."""
    points, hexahedra = random_grid(rng, n, dtype)
    tetra = hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)
    tetra = tetra[rng.random(len(tetra)) >= drop]
    tetra = np.concatenate([tetra, tetra[rng.random(len(tetra)) < repeat]])
    return Mesh(points, [("tetra", tetra[rng.permutation(len(tetra))])])


@pytest.fixture
def rng():
    return np.random.default_rng(7)


# --- add_boundary_cells -------------------------------------------------------------

INTS = [np.int32, np.int64, np.int16, np.uint32, np.uint16]


@pytest.mark.parametrize("dtype", INTS)
def test_boundary_of_tetrahedra(rng, dtype):
    mesh = tetra_mesh(rng, dtype=dtype)
    assert len(mesh.points) > 256  # rows whose bytes order them apart from their values
    ours = compare(mesh, "add_boundary_cells", native=True)
    assert ours.cells[-1].data.dtype == dtype


def test_boundary_of_mixed_volume_blocks(rng):
    points, hexahedra = random_grid(rng, 7)
    halves = np.array_split(hexahedra[rng.permutation(len(hexahedra))], 4)
    # Wedges and pyramids that fill the cubes of the second and third quarter.
    wedges = halves[1][:, [[0, 1, 3, 4, 5, 7], [1, 2, 3, 5, 6, 7]]].reshape(-1, 6)
    centre = np.arange(len(points), len(points) + len(halves[2]))
    points = np.vstack([points, points[halves[2]].mean(axis=1)])
    faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
    pyramids = np.concatenate([np.column_stack([halves[2][:, f][:, ::-1], centre]) for f in faces])
    tetra = halves[3][:, SIX_TETRAHEDRA].reshape(-1, 4).astype(np.int32)
    mesh = Mesh(points, [("hexahedron", halves[0]), ("wedge", wedges), ("pyramid", pyramids),
                         ("tetra", tetra), ("tetra", np.empty((0, 4), dtype=np.int32))],
                cell_data={"c": [np.arange(len(b)) for b in (halves[0], wedges, pyramids, tetra, [])]},
                cell_sets={"s": [np.array([0]), None, np.array([1]), np.array([], dtype=int), None]})
    ours = compare(mesh, "add_boundary_cells", native=True)
    assert [c.type for c in ours.cells[5:]] == ["quad", "triangle"]
    # The triangles of tetra (int32) and of wedges and pyramids (int64) are counted together.
    assert ours.cells[6].data.dtype == np.int64


def test_boundary_of_second_order_and_surface_blocks(rng):
    mesh = tetra_mesh(rng, n=5)
    points, hexahedra = random_grid(rng, 4)
    hex_mesh = Mesh(points, [("hexahedron", hexahedra)])
    hex_mesh.force_cell_order(2)
    compare(hex_mesh, "add_boundary_cells", native=True)
    # A closed surface and its edges, then the vertices of a polyline.
    mesh.add_boundary_cells()
    surface = Mesh(mesh.points, [mesh.cells[-1]])
    compare(surface, "add_boundary_cells", native=True)
    polyline = Mesh(points, [("line", rng.integers(0, len(points), (300, 2)))])
    compare(polyline, "add_boundary_cells", native=True)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_boundary_with_values_far_apart(rng, dtype):
    # Indices no point array backs, negative ones among them: the facets are
    # still those NumPy finds, whichever way they are computed.
    mesh = tetra_mesh(rng, n=5, dtype=dtype)
    data = mesh.cells[0].data
    compare(Mesh(mesh.points, [("tetra", data - 100)]), "add_boundary_cells")
    compare(Mesh(mesh.points, [("tetra", data * 1000003 % 2 ** 30)]), "add_boundary_cells")


@pytest.mark.parametrize("view", ["byteswapped", "strided", "fortran", "list", "narrow"])
def test_boundary_of_arrays_only_numpy_takes(rng, view):
    data = tetra_mesh(rng, n=5).cells[0].data
    if view == "byteswapped":
        data = data.astype(data.dtype.newbyteorder(">"))
    elif view == "strided":
        data = np.repeat(data, 2, axis=1)[:, ::2]
    elif view == "fortran":
        data = np.asfortranarray(data)
    elif view == "narrow":
        data = data[:, :3]
    mesh = Mesh(np.zeros((1, 3)), [])
    mesh.cells = [meshio.CellBlock("tetra", data)]
    if view == "list":
        mesh.cells[0].data = data.tolist()
    compare(mesh, "add_boundary_cells")


# --- force_cell_order ---------------------------------------------------------------


@pytest.mark.parametrize("dtype", INTS + [np.int8])
def test_second_order_hexahedra(rng, dtype):
    n = 4 if dtype == np.int8 else 7
    points, hexahedra = random_grid(rng, n, dtype)
    mesh = Mesh(points, [("hexahedron", hexahedra)], point_data={
        "GLOBAL_ID": np.arange(1, len(points) + 1), "T": rng.random(len(points)),
        "v": rng.random((len(points), 2, 3)).astype(np.float32)})
    ours = compare(mesh, "force_cell_order", 2, native=True)
    assert ours.cells[0].data.dtype == np.int64


@pytest.mark.parametrize("points_dtype", [np.float32, np.float64, np.int64, np.float16])
def test_second_order_hexahedra_points(rng, points_dtype):
    points, hexahedra = random_grid(rng, 5)
    points = (points * 3 + rng.integers(0, 3, points.shape)).astype(points_dtype)
    compare(Mesh(points, [("hexahedron", hexahedra)]), "force_cell_order", 2)


@pytest.mark.parametrize("byte_order", [">", "<"])
def test_second_order_hexahedra_of_data_in_either_byte_order(rng, byte_order):
    # What meshio reads from a binary VTK file: big-endian points and data.
    points, hexahedra = random_grid(rng, 5)
    mesh = Mesh(points.astype(byte_order + "f8"), [("hexahedron", hexahedra.astype(byte_order + "i4"))],
                point_data={"T": rng.random(len(points)).astype(byte_order + "f4"),
                            "v": rng.random((len(points), 3)).astype(byte_order + "f8")})
    ours = compare(mesh, "force_cell_order", 2)
    np.testing.assert_array_equal(ours.points[:len(points)], points)


def test_second_order_of_no_hexahedra_and_of_repeated_ones(rng):
    compare(Mesh(np.zeros((3, 3)), [("hexahedron", np.empty((0, 8), dtype=np.int32))]), "force_cell_order", 2)
    points, hexahedra = random_grid(rng, 4)
    mesh = Mesh(points, [("hexahedron", np.concatenate([hexahedra, hexahedra[::-1], hexahedra[:, ::-1] - 64]))])
    compare(mesh, "force_cell_order", 2)
    mesh.cells[0].data = np.asfortranarray(mesh.cells[0].data).astype(">i8")
    compare(mesh, "force_cell_order", 2)


def test_second_order_of_indices_outside_the_points(rng):
    points, hexahedra = random_grid(rng, 3)
    mesh = Mesh(points[:10], [("hexahedron", hexahedra)])
    with pytest.raises(IndexError):
        mesh.force_cell_order(2)
    assert mesh.cells[0].type == "hexahedron" and len(mesh.points) == 10


# --- deduplicate_points ------------------------------------------------------------


def cloud(rng, n=2000, columns=3, scale=0.05):
    """Points on a coarse lattice, many of them repeated, some nearly so."""
    points = rng.integers(-4, 5, (n, columns)) * scale
    points[rng.random(n) < 0.3] += rng.normal(0, 1e-5, columns)
    points[rng.random(n) < 0.1] *= -1.0
    return points


def point_mesh(rng, points, dtype=np.int64):
    n = len(points)
    return Mesh(points, [("triangle", rng.integers(0, n, (n, 3)).astype(dtype)),
                         ("line", np.empty((0, 2), dtype=np.int32)),
                         ("vertex", rng.integers(-n, n, (50, 1)))],
                point_data={"p": rng.random((n, 2)), "GLOBAL_ID": np.arange(1, n + 1)},
                point_sets={"a": rng.integers(0, n, 30), "b": np.array([], dtype=int)})


@pytest.mark.parametrize("tol", [0.0, 0, 1e-3, 0.05, 2, 1e-9])
@pytest.mark.parametrize("columns", [1, 2, 3])
def test_deduplicate(rng, tol, columns):
    points = cloud(rng, columns=columns)
    zeros = np.zeros((5, columns))
    zeros[::2] = -0.0  # negative zero equals zero
    compare(point_mesh(rng, np.vstack([zeros, points, zeros])), "deduplicate_points", tol, native=True)


@pytest.mark.parametrize("tol", [float("inf"), np.float64("inf"), np.float32("inf"), 1e308,
                                 5e-324, 2 ** 53, True])
def test_deduplicate_with_extreme_tolerances(rng, tol):
    # An infinite tolerance merges every point into the first, as npx does.
    points = cloud(rng, n=200)
    points[3] = [0.0, -0.0, 0.0]
    with np.errstate(invalid="ignore", over="ignore"):
        ours = compare(point_mesh(rng, points), "deduplicate_points", tol)
    if tol == float("inf"):
        assert len(ours.points) == 1


@pytest.mark.parametrize("tol", [0.0, 1e-3])
@pytest.mark.parametrize("special", ["nan", "inf", "huge", "float32", "int", "fortran", "byteswapped", "empty"])
def test_deduplicate_special_points(rng, tol, special):
    points = cloud(rng, n=500)
    if special == "nan":
        points[::7, 1] = np.nan
    elif special == "inf":
        points[::7, 0] = np.inf
        points[::11, 0] = -np.inf
    elif special == "huge":
        points[::7, 2] = 1e300
    elif special == "float32":
        points = points.astype(np.float32)
    elif special == "int":
        points = (points * 20).astype(np.int64)
    elif special == "fortran":
        points = np.asfortranarray(points)
    elif special == "byteswapped":
        points = points.astype(">f8")
    elif special == "empty":
        points = points[:0]
    with np.errstate(invalid="ignore", over="ignore"):
        compare(point_mesh(rng, points) if len(points) else Mesh(points, []), "deduplicate_points", tol)


@pytest.mark.parametrize("tol", [0.0, 1e-3])
@pytest.mark.parametrize("order", ["sorted", "sorted halves", "pairs", "seventeen runs"])
def test_deduplicate_points_in_order(rng, tol, order):
    # As structured grids store their points: sorted, or nearly.
    points = cloud(rng, n=3000)
    points = points[np.lexsort(points.T[::-1])]
    if order == "sorted halves":
        points = np.vstack([points, points + 1e-9])
    elif order == "pairs":
        points = points.repeat(2, axis=0)
        points[1::2] += 1e-9
    elif order == "seventeen runs":
        points = np.vstack([points + k * 1e-9 for k in range(17)])
    compare(point_mesh(rng, points), "deduplicate_points", tol, native=True)


def test_deduplicate_with_int32_cells_keeps_numpy_index_dtype(rng):
    ours = compare(point_mesh(rng, cloud(rng), dtype=np.int32), "deduplicate_points", 1e-3, native=True)
    assert ours.cells[0].data.dtype == np.intp


# --- remove_points and remove_orphaned_points -----------------------------------------


@pytest.mark.parametrize("dtype", INTS)
def test_remove_points(rng, dtype):
    mesh = tetra_mesh(rng, n=6, dtype=dtype)
    n = len(mesh.points)
    mesh.cells.append(meshio.CellBlock("vertex", rng.integers(-n, n, (40, 1))))
    mesh.point_data = {"GLOBAL_ID": np.arange(1, n + 1), "x": rng.random((n, 3))}
    mesh.point_sets = {"a": rng.integers(-n, n, 40).astype(dtype if dtype != np.uint16 else np.int64),
                       "b": np.sort(rng.choice(n, 60, replace=False))}
    for mask in [rng.random(n) < 0.1, np.zeros(n, dtype=bool), rng.choice(n, 9, replace=False)]:
        compare(mesh, "remove_points", mask)


@pytest.mark.parametrize("dtype", INTS)
def test_remove_orphaned_points(rng, dtype):
    mesh = tetra_mesh(rng, n=6, dtype=dtype, drop=0.6)
    mesh.point_data = {"x": rng.random(len(mesh.points))}
    mesh.point_sets = {"a": np.arange(0, len(mesh.points), 3)}
    compare(mesh, "remove_orphaned_points")
    mesh.cells.append(meshio.CellBlock("line", np.empty((0, 2), dtype=dtype)))
    compare(mesh, "remove_orphaned_points")


@pytest.mark.parametrize("view", ["byteswapped", "fortran", "masked"])
def test_remove_points_of_arrays_only_numpy_takes(rng, view):
    mesh = tetra_mesh(rng, n=5)
    data = mesh.cells[0].data
    mask = rng.random(len(mesh.points)) < 0.1
    if view == "byteswapped":
        mesh.cells[0].data = data.astype(">i4")
    elif view == "fortran":
        mesh.cells[0].data = np.asfortranarray(data)
    else:
        mask = np.ma.masked_array(mask, mask=np.zeros_like(mask))
    compare(mesh, "remove_points", mask)
    compare(mesh, "remove_orphaned_points")


def test_remove_points_from_read_only_cells_is_numpys_error(rng):
    mesh = tetra_mesh(rng, n=4)
    mesh.cells[0].data.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        mesh.remove_points(np.zeros(len(mesh.points), dtype=bool))


# --- arrays as NumPy lays them out -------------------------------------------------

LAYOUTS = {
    "Fortran order": np.asfortranarray,
    "columns permuted": lambda a: a[:, np.arange(a.shape[1])[::-1]],  # what reordering nodes gives
    "rows reversed": lambda a: a[::-1],
    "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
    "every other column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", ["deduplicate_points", "remove_points", "remove_orphaned_points", "remove_cells",
                                    "force_cell_order"])
def test_arrays_in_any_layout_give_the_formulations_values(rng, layout, method):
    lay_out = LAYOUTS[layout]
    if method == "force_cell_order":
        points, hexahedra = random_grid(rng, 5)
        mesh = Mesh(lay_out(points), [("hexahedron", lay_out(hexahedra))],
                    point_data={"v": lay_out(rng.random((len(points), 2)))})
        compare(mesh, method, 2, native=True)
        return
    points = np.vstack([cloud(rng, n=300), cloud(rng, n=300)])
    mesh = point_mesh(rng, lay_out(points))
    mesh.cells[0].data = lay_out(mesh.cells[0].data)
    mesh.point_data["p"] = lay_out(mesh.point_data["p"])
    n = len(points)
    args = {"deduplicate_points": (1e-3,), "remove_points": (rng.random(n) < 0.2,), "remove_orphaned_points": (),
            "remove_cells": ([rng.random(n) < 0.3, np.bool_(False), rng.random(50) < 0.5],)}[method]
    if method == "remove_orphaned_points":
        mesh.cells = mesh.cells[:2]  # the vertices would name points outside
    compare(mesh, method, *args, native=method == "deduplicate_points")


@pytest.mark.parametrize("method", ["deduplicate_points", "remove_points", "remove_orphaned_points", "remove_cells",
                                    "extract_submesh"])
def test_fortran_order_costs_no_copy(method):
    """NumPy reports its arrays to tracemalloc: cells and points in Fortran
    order, as transposing or permuting columns gives them, cost no more at
    the peak than in C order."""
    import quorvex
    import tracemalloc

    points, hexahedra = grid(12)
    tetra = hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)
    calls = {
        "deduplicate_points": lambda mesh: mesh.deduplicate_points(1e-6),
        "remove_points": lambda mesh: mesh.remove_points(mesh.points[:, 0] < 5),
        "remove_orphaned_points": lambda mesh: mesh.remove_orphaned_points(),
        "remove_cells": lambda mesh: mesh.remove_cells([np.arange(len(tetra)) % 3 == 0]),
        "extract_submesh": lambda mesh: quorvex.extract_submesh(mesh, mesh.points[:, 0] < 5),
    }
    peaks = {}
    for order in "CF":
        mesh = Mesh(np.array(points, order=order), [("tetra", np.array(tetra, order=order))])
        if method == "remove_orphaned_points":
            mesh.cells[0].data = np.array(tetra[::2], order=order)
        tracemalloc.start()
        try:
            calls[method](mesh)
            peaks[order] = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert peaks["F"] < peaks["C"] + tetra.nbytes // 8
