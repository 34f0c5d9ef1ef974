"""Mesh.remove_cells, remove_points and remove_orphaned_points."""
import re

import meshio
import numpy as np
import pytest

from quorvex import Mesh


def two_blocks():
    """A triangle block of 4 cells and a line block of 2, with data and sets."""
    points = np.arange(12.0).reshape(6, 2)
    triangles = meshio.CellBlock("triangle", np.array([[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]]), tags=["t"])
    lines = meshio.CellBlock("line", np.array([[0, 5], [4, 5]]))
    mesh = Mesh(points, [triangles, lines])
    # After construction: meshio's constructor does not take None entries.
    mesh.cell_data = {"a": [np.array([10, 11, 12, 13]), np.array([20, 21])], "none": [None, None],
                      "b": [None, np.array([1.0, 2.0])]}
    mesh.cell_sets = {"ids": [np.array([3, 0, 2]), np.array([1])], "flags": [np.array([True, False, True, True]), None]}
    return mesh


def snapshot(mesh):
    return repr(mesh), [c.data.tolist() for c in mesh.cells], {k: [None if v is None else v.tolist() for v in vs]
                                                                 for k, vs in mesh.cell_data.items()}


# --- remove_cells -------------------------------------------------------------------


@pytest.mark.parametrize(
    "mask, invert, kept",
    [
        ([False, False], False, {"triangle": [0, 1, 2, 3], "line": [0, 1]}),
        ([True, False], False, {"line": [0, 1]}),
        ([[True, False, False, True], True], False, {"triangle": [1, 2]}),
        ([np.array([True, False, False, True]), [False, True]], False, {"triangle": [1, 2], "line": [0]}),
        (lambda block: block.type == "line", False, {"triangle": [0, 1, 2, 3]}),
        (lambda block: np.arange(len(block)) % 2 == 1, False, {"triangle": [0, 2], "line": [0]}),
        ([True, [False, True]], True, {"triangle": [0, 1, 2, 3], "line": [1]}),
        (lambda block: block.type == "line", True, {"line": [0, 1]}),
        ([False, False], True, {}),
    ],
)
def test_remove_cells_masks(mask, invert, kept):
    mesh = two_blocks()
    before = [c.data.copy() for c in mesh.cells]
    mesh.remove_cells(mask, invert_mask=invert)
    assert {c.type: c for c in mesh.cells}.keys() == kept.keys()
    for block in mesh.cells:
        full = before[0] if block.type == "triangle" else before[1]
        np.testing.assert_array_equal(block.data, full[kept[block.type]])


def test_remove_cells_keeps_block_objects_and_makes_new_containers():
    mesh = two_blocks()
    triangles, lines = mesh.cells
    triangle_data, line_data = triangles.data, lines.data
    cells, cell_data, cell_sets = mesh.cells, mesh.cell_data, mesh.cell_sets
    a_lines = cell_data["a"][1]
    mesh.remove_cells([[False, True, False, False], False])
    assert mesh.cells[0] is triangles and mesh.cells[1] is lines
    assert lines.data is line_data and triangles.data is not triangle_data
    assert triangles.tags == ["t"]
    assert mesh.cells is not cells and mesh.cell_data is not cell_data and mesh.cell_sets is not cell_sets
    assert mesh.cell_data["a"][1] is a_lines
    np.testing.assert_array_equal(mesh.cell_data["a"][0], [10, 12, 13])
    assert mesh.cell_data["b"][0] is None
    np.testing.assert_array_equal(mesh.cell_data["b"][1], [1.0, 2.0])
    # Names whose entries are all None go from the cell data, not from the sets.
    assert list(mesh.cell_data) == ["a", "b"]
    assert list(mesh.cell_sets) == ["ids", "flags"] and mesh.cell_sets["flags"][1] is None


@pytest.mark.parametrize(
    "entry, expected",
    [
        (np.array([3, 0, 2]), [2, 0, 1]),
        (np.array([1, 1, 3, -1], dtype=np.int32), [2, 2]),
        ([0, 1], [0]),
        (np.array([True, False, True, True]), [True, True, True]),
        (np.array([], dtype=np.int64), []),
        ([], []),
    ],
)
def test_remove_cells_renumbers_cell_sets(entry, expected):
    mesh = two_blocks()
    mesh.cell_sets = {"s": [entry, None]}
    mesh.remove_cells([[False, True, False, False], False])
    result = mesh.cell_sets["s"][0]
    assert np.asarray(result).tolist() == expected
    if isinstance(entry, np.ndarray):
        assert result.dtype == entry.dtype


def test_remove_cells_with_a_set_entry_out_of_range_changes_nothing():
    mesh = two_blocks()
    mesh.cell_sets = {"s": [np.array([0, 9]), None]}
    before = snapshot(mesh)
    with pytest.raises(IndexError):
        mesh.remove_cells([[False, True, False, False], False])
    assert snapshot(mesh) == before


@pytest.mark.parametrize(
    "mask, message",
    [
        ([[True, False, True], False], "Expected cell mask of shape (4,) or (),got shape (3,)."),
        ([False, np.zeros((2, 4), dtype=bool)], "Expected cell mask of shape (2,) or (),got shape (2, 4)."),
        ([[True, False, True, False], [[True]]], "Expected cell mask of shape (2,) or (),got shape (1, 1)."),
    ],
)
def test_remove_cells_wrong_shapes_change_nothing(mask, message):
    mesh = two_blocks()
    before = snapshot(mesh)
    with pytest.raises(ValueError) as raised:
        mesh.remove_cells(mask)
    assert str(raised.value) == message
    assert snapshot(mesh) == before


def test_remove_cells_without_blocks_looks_at_nothing():
    mesh = Mesh(np.zeros((2, 3)), [], cell_data={})
    mesh.cell_data["stale"] = []
    mesh.remove_cells(lambda block: pytest.fail("called"))
    mesh.remove_cells(None)
    assert mesh.cells == [] and mesh.cell_data == {"stale": []}


def test_remove_cells_sees_every_block_before_any_changes():
    mesh = two_blocks()
    cells = mesh.cells
    seen = []

    def mask(block):
        assert mesh.cells is cells
        seen.append((block.type, len(block)))
        return np.ones(len(block), dtype=bool) if block.type == "line" else [True, False, False, False]

    mesh.remove_cells(mask)
    assert seen == [("triangle", 4), ("line", 2)]


def test_remove_cells_of_all_blocks_empties_the_containers():
    mesh = two_blocks()
    mesh.remove_cells(lambda block: True)
    assert (mesh.cells, mesh.cell_data, mesh.cell_sets) == ([], {}, {})


def test_remove_cells_of_empty_blocks():
    mesh = Mesh(np.zeros((3, 2)), [("triangle", np.empty((0, 3), dtype=int)), ("line", [[0, 1]])])
    mesh.remove_cells([False, False])
    assert [c.type for c in mesh.cells] == ["triangle", "line"]
    mesh.remove_cells([np.zeros(0, dtype=bool), [False]])
    assert [c.type for c in mesh.cells] == ["line"]


class Appends:
    """An element of an object mask whose truth test adds a block to the mesh."""

    def __init__(self, mesh):
        self.mesh = mesh

    def __bool__(self):
        if len(self.mesh.cells) < 1000:
            self.mesh.cells.append(self.mesh.cells[0])
        return False


def appending_elements(mesh):
    return lambda block: np.array([Appends(mesh)] * len(block), dtype=object)


def appending_callback(mesh):
    def mask(block):
        mesh.cells.append(block)
        return False

    return mask


def replacing_callback(mesh):
    def mask(block):
        mesh.cells = mesh.cells[:1]
        return False

    return mask


@pytest.mark.parametrize("make_mask", [appending_elements, appending_callback, replacing_callback])
@pytest.mark.parametrize("blocks", [1, 2, 17])
def test_remove_cells_refuses_blocks_changed_by_a_mask(make_mask, blocks):
    mesh = Mesh(np.zeros((4, 3)), [("triangle", np.array([[0, 1, 2]]))] * blocks)
    cells = mesh.cells
    with pytest.raises(RuntimeError, match=r"^cell blocks changed during remove_cells\(\)$"):
        mesh.remove_cells(make_mask(mesh))
    # Nothing but what the mask did itself.
    assert mesh.cell_data == {} and all(c.data.tolist() == [[0, 1, 2]] for c in mesh.cells)
    assert mesh.cells is cells or make_mask is replacing_callback


def test_remove_cells_mask_too_short_is_the_interpreters_error():
    with pytest.raises(IndexError):
        two_blocks().remove_cells([False])


# --- remove_points ----------------------------------------------------------------


def strip(with_global_id=True):
    """Six points in a row; lines between neighbours and one triangle."""
    points = np.column_stack([np.arange(6.0), np.zeros(6)])
    point_data = {"x": np.arange(6.0) * 10}
    if with_global_id:
        point_data["GLOBAL_ID"] = np.arange(1, 7)
    return Mesh(points, [("line", np.array([[0, 1], [1, 2], [2, 3], [3, 4], [4, 5]], dtype=np.int32)),
                         ("triangle", np.array([[3, 4, 5]]))],
                point_data=point_data, point_sets={"ends": np.array([0, 5]), "mid": np.array([2, 3, 2])})


@pytest.mark.parametrize(
    "mask",
    [
        [2],
        np.array([-4]),
        [2, 2, -4],
        np.array([False, False, True, False, False, False]),
        # Indices of every integer type, even of as many entries as there are points.
        np.array([2, 2, 2, 2, 2, 2], dtype=np.int32),
        np.array([2], dtype=np.uint16),
    ],
)
def test_remove_points_by_index_or_mask(mask):
    mesh = strip()
    line_data = mesh.cells[0].data
    mesh.remove_points(mask)
    np.testing.assert_array_equal(mesh.points[:, 0], [0, 1, 3, 4, 5])
    np.testing.assert_array_equal(mesh.point_data["x"], [0, 10, 30, 40, 50])
    np.testing.assert_array_equal(mesh.point_data["GLOBAL_ID"], [1, 2, 3, 4, 5])
    assert mesh.cells[0].data.tolist() == [[0, 1], [2, 3], [3, 4]]
    assert mesh.cells[0].data.dtype == np.int32 and mesh.cells[0].data is not line_data
    assert mesh.cells[1].data.tolist() == [[2, 3, 4]]
    assert mesh.point_sets["ends"].tolist() == [0, 4] and mesh.point_sets["mid"].tolist() == [2]


def test_remove_points_renumbers_cells_in_place_and_keeps_coordinates():
    mesh = strip(with_global_id=False)
    triangle_data = mesh.cells[1].data
    before = mesh.points[triangle_data].copy()
    mesh.remove_points([0, 1])
    assert mesh.cells[1].data is triangle_data
    np.testing.assert_array_equal(mesh.points[triangle_data], before)


def test_remove_points_with_an_all_false_mask_still_rebuilds_the_containers():
    mesh = strip()
    mesh.cell_data = {"none": [None, None]}
    cells = mesh.cells
    data = [c.data.copy() for c in cells]
    mesh.remove_points(np.zeros(6, dtype=bool))
    assert mesh.cells is not cells and mesh.cell_data == {}
    for block, before in zip(mesh.cells, data):
        np.testing.assert_array_equal(block.data, before)


@pytest.mark.parametrize(
    "mask, error, message",
    [
        ([], ValueError, "Point mask has incorrect size. Expected (6,), got (0,)."),
        (np.zeros(5, dtype=bool), ValueError, "Point mask has incorrect size. Expected (6,), got (5,)."),
        (np.zeros((6, 1), dtype=bool), ValueError, "Point mask has incorrect size. Expected (6,), got (6, 1)."),
        ([6], IndexError, None),
    ],
)
def test_remove_points_errors_before_any_change(mask, error, message):
    mesh = strip()
    before = repr(mesh), mesh.points.copy()
    with pytest.raises(error) as raised:
        mesh.remove_points(mask)
    if message:
        assert str(raised.value) == message
    assert repr(mesh) == before[0]
    np.testing.assert_array_equal(mesh.points, before[1])


@pytest.mark.parametrize("global_id", [np.arange(6), np.array([1, 2, 3, 4, 6, 5])])
def test_remove_points_needs_global_ids_one_to_n(global_id):
    mesh = strip()
    mesh.point_data["GLOBAL_ID"] = global_id
    with pytest.raises(AssertionError) as raised:
        mesh.remove_points(np.zeros(6, dtype=bool))
    assert raised.value.args == ()
    # Before anything changes.
    mesh = strip()
    mesh.point_data["GLOBAL_ID"] = global_id
    before = repr(mesh), [c.data.copy() for c in mesh.cells]
    with pytest.raises(AssertionError):
        mesh.remove_points([5])
    assert repr(mesh) == before[0] and all(np.array_equal(c.data, d) for c, d in zip(mesh.cells, before[1]))


@pytest.mark.parametrize(
    "point_set",
    [np.array([1, 7]), np.array([True, False]), np.array([0.5, 1.5, 2.5, 3.5, 4.5])],
    ids=["stale member", "flags of another length", "floats"],
)
def test_remove_points_with_a_set_it_cannot_filter_changes_nothing(point_set):
    mesh = strip()
    mesh.point_sets["bad"] = point_set
    before = snapshot(mesh), mesh.points.copy(), {k: v.copy() for k, v in mesh.point_data.items()}
    with pytest.raises(IndexError):
        mesh.remove_points([1])
    assert snapshot(mesh) == before[0]
    np.testing.assert_array_equal(mesh.points, before[1])
    for name, values in before[2].items():
        np.testing.assert_array_equal(mesh.point_data[name], values)


def test_remove_points_with_point_data_it_cannot_select_changes_nothing():
    mesh = strip()
    mesh.point_data["short"] = np.arange(5.0)  # past the constructor's checks
    before = snapshot(mesh)
    with pytest.raises(Exception) as numpys:
        np.delete(np.arange(5.0), np.arange(6) == 5, axis=0)
    with pytest.raises(numpys.type, match=re.escape(str(numpys.value))):
        mesh.remove_points([5])
    assert snapshot(mesh) == before and len(mesh.points) == 6


def test_remove_points_without_blocks():
    mesh = Mesh(np.arange(8.0).reshape(4, 2), [], point_data={"x": np.arange(4)})
    mesh.remove_points([0, 3])
    np.testing.assert_array_equal(mesh.points, [[2.0, 3.0], [4.0, 5.0]])
    np.testing.assert_array_equal(mesh.point_data["x"], [1, 2])


# --- remove_orphaned_points ---------------------------------------------------------


def test_remove_orphaned_points():
    mesh = Mesh(np.arange(12.0).reshape(6, 2), [("line", [[4, 1], [1, 5]]), ("vertex", np.empty((0, 1), dtype=int))],
                point_data={"x": np.arange(6)}, point_sets={"s": np.array([0, 1, 5])},
                cell_data={"c": [np.array([7, 8]), np.empty(0)]})
    mesh.remove_orphaned_points()
    np.testing.assert_array_equal(mesh.points, [[2, 3], [8, 9], [10, 11]])
    assert [(c.type, c.data.tolist()) for c in mesh.cells] == [("line", [[1, 0], [0, 2]])]
    np.testing.assert_array_equal(mesh.point_data["x"], [1, 4, 5])
    assert mesh.point_sets["s"].tolist() == [0, 2]
    assert list(mesh.cell_data) == ["c"] and len(mesh.cell_data["c"]) == 1


def test_remove_orphaned_points_when_every_point_is_used():
    mesh = strip()
    data = [c.data.copy() for c in mesh.cells]
    points = mesh.points.copy()
    mesh.remove_orphaned_points()
    np.testing.assert_array_equal(mesh.points, points)
    for block, before in zip(mesh.cells, data):
        np.testing.assert_array_equal(block.data, before)
