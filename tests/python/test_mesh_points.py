"""Mesh.deduplicate_points and Mesh.prune_z_0."""

import meshio
import npx
import numpy as np
import pytest

from quorvex import Mesh


def square(points):
    """Two triangles over four corners, given in any order."""
    mesh = Mesh(np.asarray(points, dtype=float),
                [meshio.CellBlock("triangle", np.array([[0, 1, 2], [1, 3, 2]]), tags=["boundary"]),
                 ("vertex", [[3]])],
                point_data={"p": np.arange(len(points)) * 10.0})
    mesh.cell_data = {"c": [np.array([1, 2]), None]}
    mesh.cell_sets = {"s": [np.array([1]), None]}
    return mesh


def test_deduplicate_without_duplicates_reorders_as_npx():
    points = [[1.0, 0.0], [0.0, 0.0], [1.0, 1.0], [0.0, 1.0]]
    mesh = square(points)
    coordinates = mesh.points[mesh.cells[0].data]
    assert mesh.deduplicate_points(1e-8) == 0
    np.testing.assert_array_equal(mesh.points, [[0, 0], [0, 1], [1, 0], [1, 1]])
    np.testing.assert_array_equal(mesh.points[mesh.cells[0].data], coordinates)
    np.testing.assert_array_equal(mesh.point_data["p"], [10, 30, 0, 20])


def test_deduplicate_merges_points_within_the_tolerance():
    mesh = square([[0.0, 0.0], [1.0, 0.0], [0.0, 1e-9], [1.0, 1.0]])
    mesh.point_sets = {"both": np.array([0, 2, 3])}
    cells, cell_data, cell_sets, c = mesh.cells, mesh.cell_data, mesh.cell_sets, mesh.cell_data["c"][0]
    assert mesh.deduplicate_points(1e-6) == 1
    assert len(mesh.points) == 3
    assert mesh.cells[0].data.tolist() == [[0, 1, 0], [1, 2, 0]]
    # The pair stands as its first point, with that point's data.
    np.testing.assert_array_equal(mesh.points[0], [0.0, 0.0])
    np.testing.assert_array_equal(mesh.point_data["p"], [0, 10, 30])
    assert mesh.point_sets["both"].tolist() == [0, 0, 2]
    # New blocks without tags; cell data and sets untouched.
    assert mesh.cells is not cells and mesh.cells[0] is not cells[0]
    assert [(b.type, b.tags) for b in mesh.cells] == [("triangle", []), ("vertex", [])]
    assert mesh.cell_data is cell_data and mesh.cell_sets is cell_sets and mesh.cell_data["c"][0] is c


@pytest.mark.parametrize("tol, removed", [(0, 1), (0.0, 1), (1e-12, 1), (0.5, 2), (2, 3)])
def test_deduplicate_tolerances(tol, removed):
    mesh = square([[0.0, 0.0], [-0.0, 0.0], [0.25, 0.0], [1.0, 0.0]])
    assert mesh.deduplicate_points(tol) == removed


def test_deduplicate_tolerance_is_checked_by_npx():
    with pytest.raises(AssertionError):
        square([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]]).deduplicate_points(-1.0)


def test_deduplicate_unpacks_exactly_three_values(monkeypatch):
    mesh = square([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    mesh.points = mesh.points.astype(np.float16)  # computed by npx itself
    monkeypatch.setattr(npx, "unique", lambda *args, **kwargs: (mesh.points, np.arange(4)))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        mesh.deduplicate_points(0.1)


@pytest.mark.parametrize(
    "z, tol, columns",
    [
        ([0.0, 1e-14, -1e-14], 1e-13, 2),
        ([0.0, 1e-13, 0.0], 1e-13, 3),
        ([0.0, 0.0, 0.0], 0.0, 3),
        ([0.0, 0.0, 0.0], -1.0, 3),
        ([0.0, np.nan, 0.0], 1e-13, 3),
        ([0.5, 0.5, 0.5], 1.0, 2),
    ],
)
def test_prune_z_0(z, tol, columns):
    points = np.column_stack([np.eye(3)[:, :2], z])
    mesh = Mesh(points, [("triangle", [[0, 1, 2]])], point_data={"p": np.arange(3)})
    mesh.prune_z_0(tol)
    assert mesh.points.shape == (3, columns)
    if columns == 2:
        # A view of the former array.
        assert np.shares_memory(mesh.points, points)
        np.testing.assert_array_equal(mesh.points, points[:, :2])
    assert mesh.cells[0].data.tolist() == [[0, 1, 2]] and mesh.point_data["p"].tolist() == [0, 1, 2]


def test_prune_z_0_default_tolerance_and_shapes_it_leaves_alone():
    mesh = Mesh(np.array([[0.0, 0.0, 1e-14]]), [])
    mesh.prune_z_0()
    assert mesh.points.shape == (1, 2)
    for points in [np.zeros((0, 3)), np.zeros((3, 2)), np.zeros((3, 4))]:
        mesh = Mesh(points, [])
        mesh.prune_z_0()
        assert mesh.points is points
