"""Mesh.force_cell_order: hexahedra raised to hexahedron20."""
import meshio
import numpy as np
import pytest

from quorvex import Mesh

EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]
CUBE = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], dtype=float)


def two_cubes():
    """Two unit cubes side by side, sharing the face of points 1, 2, 5, 6."""
    points = np.vstack([CUBE * [2.0, 3.0, 5.0], CUBE[[1, 2, 5, 6]] * [2.0, 3.0, 5.0] + [2.0, 0.0, 0.0]])
    cells = [[0, 1, 2, 3, 4, 5, 6, 7], [1, 8, 9, 2, 5, 10, 11, 6]]
    return Mesh(points, [meshio.CellBlock("hexahedron", np.array(cells), tags=["volume"])])


@pytest.mark.parametrize("cells, new_points", [(1, 12), (2, 20)])
def test_midpoints_of_every_edge(cells, new_points):
    mesh = two_cubes()
    mesh.cells[0].data = mesh.cells[0].data[:cells]
    mesh.points = mesh.points[: 8 if cells == 1 else 12]
    old_points, old_cells = mesh.points.copy(), mesh.cells[0].data.copy()
    mesh.force_cell_order(2)
    assert len(mesh.points) == len(old_points) + new_points
    np.testing.assert_array_equal(mesh.points[: len(old_points)], old_points)
    (block,) = mesh.cells
    assert (block.type, block.tags, block.data.shape) == ("hexahedron20", [], (cells, 20))
    np.testing.assert_array_equal(block.data[:, :8], old_cells)
    assert sorted(set(block.data[:, 8:].flat)) == list(range(len(old_points), len(mesh.points)))
    for row, old in zip(block.data, old_cells):
        for e, (a, b) in enumerate(EDGES):
            np.testing.assert_array_equal(mesh.points[row[8 + e]], (old_points[old[a]] + old_points[old[b]]) / 2)


def test_shared_face_has_one_midpoint_per_edge():
    mesh = two_cubes()
    mesh.force_cell_order(2)
    first, second = mesh.cells[0].data
    # Edges 1, 5, 9 and 10 of the first cube are edges 3, 7, 8 and 11 of the second.
    assert first[[9, 13, 17, 18]].tolist() == second[[11, 15, 16, 19]].tolist()


@pytest.mark.parametrize("order", [1, 3, 2.5])
def test_other_orders_fail_first(order):
    for mesh in [two_cubes(), Mesh(np.zeros((1, 3)), [])]:
        with pytest.raises(AssertionError) as raised:
            mesh.force_cell_order(order)
        assert raised.value.args == ()


@pytest.mark.parametrize(
    "cells",
    [
        [],
        [("hexahedron", [list(range(8))]), ("quad", [[0, 1, 2, 3]])],
        [("hexahedron", [list(range(8))]), ("hexahedron", [list(range(8))])],
        [("quad", [[0, 1, 2, 3]])],
        [("hexahedron20", [list(range(20))])],
    ],
)
def test_only_one_hexahedron_block(cells):
    mesh = Mesh(np.zeros((20, 3)), cells)
    before = repr(mesh)
    with pytest.raises(ValueError, match=r"^Only works for one hex cell block$"):
        mesh.force_cell_order(2)
    assert repr(mesh) == before


def test_second_call_fails():
    mesh = two_cubes()
    mesh.force_cell_order(2)
    with pytest.raises(ValueError, match="Only works for one hex cell block"):
        mesh.force_cell_order(2)


def test_cell_data_and_sets_stay():
    mesh = two_cubes()
    mesh.cell_data = {"c": [np.array([5, 6])]}
    mesh.cell_sets = {"s": [np.array([1])]}
    mesh.point_sets = {"p": np.array([0, 1])}
    cell_data, cell_sets, point_sets = mesh.cell_data, mesh.cell_sets, mesh.point_sets
    mesh.force_cell_order(2)
    assert mesh.cell_data is cell_data and mesh.cell_sets is cell_sets and mesh.point_sets is point_sets
    assert mesh.cell_data["c"][0].tolist() == [5, 6] and mesh.cell_sets["s"][0].tolist() == [1]


def test_point_data_is_extended():
    mesh = two_cubes()
    n = len(mesh.points)
    mesh.point_data = {"T": mesh.points[:, 0] * 2, "v": mesh.points.astype(np.float32),
                       "GLOBAL_ID": np.arange(1, n + 1, dtype=np.int32)}
    mesh.force_cell_order(2)
    assert list(mesh.point_data) == ["T", "v", "GLOBAL_ID"]
    np.testing.assert_array_equal(mesh.point_data["T"], mesh.points[:, 0] * 2)
    assert mesh.point_data["v"].dtype == np.float32
    np.testing.assert_array_equal(mesh.point_data["v"], mesh.points.astype(np.float32))
    np.testing.assert_array_equal(mesh.point_data["GLOBAL_ID"], np.arange(1, len(mesh.points) + 1))
    assert mesh.point_data["GLOBAL_ID"].dtype == np.int32


@pytest.mark.parametrize("values", [np.arange(12), np.zeros(12, dtype=bool), np.zeros(12, dtype=complex)])
def test_point_data_that_cannot_be_averaged_is_refused(values):
    mesh = two_cubes()
    mesh.point_data = {"T": np.zeros(12), "label": values}
    before = repr(mesh), mesh.points.copy()
    with pytest.raises(ValueError, match=r"^Cannot extend point data 'label' \("):
        mesh.force_cell_order(2)
    assert repr(mesh) == before[0]
    np.testing.assert_array_equal(mesh.points, before[1])
