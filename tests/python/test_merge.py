"""Merging meshes: points one after another, blocks shifted, cell data joined."""
import numpy as np
import pytest

from mesh_checks import assert_same_value, untouched
from quorvex import Mesh, merge_meshes


def mesh_of(points, cells, **fields):
    mesh = Mesh(np.asarray(points, dtype=float), [(t, np.asarray(d)) for t, d in cells])
    for name, value in fields.items():
        setattr(mesh, name, value)
    return mesh


@pytest.fixture
def two_meshes():
    first = mesh_of(np.arange(8.0).reshape(4, 2), [("triangle", [[0, 1, 2], [1, 3, 2]]), ("line", [[0, 3]])])
    first.cells[0].tags.append("boundary")
    second = mesh_of(np.arange(6.0).reshape(3, 2) + 10, [("triangle", [[0, 1, 2]])])
    return first, second


@pytest.mark.parametrize("as_iterator", [False, True])
def test_points_follow_each_other_and_blocks_are_shifted(two_meshes, as_iterator):
    first, second = two_meshes
    meshes = iter(two_meshes) if as_iterator else list(two_meshes)
    with untouched(first), untouched(second):
        merged = merge_meshes(meshes)
    assert type(merged) is Mesh
    assert_same_value(merged.points, np.vstack([first.points, second.points]))
    assert [(block.type, block.tags) for block in merged.cells] == [("triangle", []), ("line", []), ("triangle", [])]
    assert_same_value([block.data for block in merged.cells],
                      [first.cells[0].data, first.cells[1].data, second.cells[0].data + 4])
    assert merged.point_data == merged.cell_data == merged.field_data == {}
    assert merged.point_sets == merged.cell_sets == {}


def test_a_single_mesh_gives_new_blocks_and_drops_what_is_not_cell_data():
    data = np.array([7, 8])
    mesh = mesh_of([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [("triangle", [[0, 1, 2], [2, 1, 0]])],
                   point_data={"p": np.arange(3)}, cell_data={"c": [data]}, field_data={"f": np.array([1, 2])},
                   point_sets={"ps": np.array([0])}, cell_sets={"cs": [np.array([1])]})
    merged = merge_meshes(meshes=[mesh])
    assert_same_value(merged.points, mesh.points)
    assert merged.points is not mesh.points
    assert merged.cells[0].data is not mesh.cells[0].data
    assert_same_value(merged.cells[0].data, mesh.cells[0].data)
    assert merged.cell_data == {"c": [data]} and merged.cell_data["c"][0] is data
    assert merged.point_data == merged.field_data == merged.point_sets == merged.cell_sets == {}


def test_a_mesh_without_points_does_not_move_the_offset():
    first = mesh_of([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [("triangle", [[0, 1, 2]])])
    empty = mesh_of(np.empty((0, 2)), [])
    last = mesh_of([[5.0, 5.0], [6.0, 5.0]], [("line", [[1, 0]])])
    merged = merge_meshes([first, empty, last])
    assert len(merged.points) == 5
    assert_same_value(merged.cells[1].data, np.array([[4, 3]]))


def test_cell_data_lists_stay_aligned_with_the_merged_blocks():
    # Names present on some meshes only, and the None entries that
    # add_boundary_cells leaves, both end up one entry per merged block.
    s1, f1, f2, s3, l3 = (np.array([k]) for k in range(5))
    first = mesh_of([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [("triangle", [[0, 1, 2]]), ("line", [[0, 1]])],
                    cell_data={"shared": [s1, None], "first": [f1, f2]})
    blockless = mesh_of([[2.0, 2.0]], [])
    last = mesh_of([[3.0, 3.0], [4.0, 4.0]], [("line", [[0, 1]])], cell_data={"shared": [s3], "last": [l3]})
    merged = merge_meshes([first, blockless, last])
    assert list(merged.cell_data) == ["shared", "first", "last"]
    expected = {"shared": [s1, None, s3], "first": [f1, f2, None], "last": [None, None, l3]}
    for name, entries in expected.items():
        assert len(merged.cell_data[name]) == len(merged.cells)
        assert all(a is b for a, b in zip(merged.cell_data[name], entries)), name
    # The arrays are the inputs' own: a change in one shows in the other.
    merged.cell_data["shared"][2][0] = 99
    assert last.cell_data["shared"][0][0] == 99
    assert first.cell_data == {"shared": [s1, None], "first": [f1, f2]}


@pytest.mark.parametrize(
    "meshes",
    [
        [],
        [Mesh(np.zeros((2, 2)), []), Mesh(np.zeros((2, 3)), [])],
    ],
    ids=["no meshes", "different point widths"],
)
def test_what_cannot_be_stacked_raises_numpys_error(meshes):
    with pytest.raises(ValueError) as numpys:
        np.vstack([mesh.points for mesh in meshes])
    with pytest.raises(ValueError) as ours:
        merge_meshes(meshes)
    assert str(ours.value) == str(numpys.value)
