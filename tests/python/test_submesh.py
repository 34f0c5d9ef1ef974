"""Sub-meshes by masks, the split of a hexahedron mesh by its cell sets, and
the selection of the points of zones."""
import numpy as np
import pytest

from mesh_checks import assert_same_value, untouched
from quorvex import Mesh, extract_submesh, split_cell_sets, zone_point_selection

# --- extract_submesh -----------------------------------------------------------


@pytest.fixture
def strip():
    """Two triangles and a quad above them; points 4 and 5 only in the quad."""
    points = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [0.0, 2.0], [1.0, 2.0]])
    return Mesh(points, [("triangle", np.array([[0, 1, 2], [1, 3, 2]])), ("quad", np.array([[2, 3, 5, 4]]))],
                point_data={"id": np.arange(6) * 10}, cell_data={"c": [np.array([7, 8]), np.array([9])]})


def test_point_mask_keeps_the_points_marked_true(strip):
    keep = np.array([False, True, True, True, True, True])
    with untouched(strip):
        sub = extract_submesh(strip, point_mask=keep)
    assert type(sub) is Mesh
    assert_same_value(sub.points, strip.points[1:])
    assert [block.type for block in sub.cells] == ["triangle", "quad"]
    assert_same_value([block.data for block in sub.cells], [np.array([[0, 2, 1]]), np.array([[1, 2, 4, 3]])])
    assert_same_value(sub.point_data, {"id": np.arange(1, 6) * 10})
    assert_same_value(sub.cell_data, {"c": [np.array([8]), np.array([9])]})


@pytest.mark.parametrize(
    "cell_mask, types, c",
    [
        ([True, False], ["triangle"], [np.array([7, 8])]),
        ([np.array([False, True]), True], ["triangle", "quad"], [np.array([8]), np.array([9])]),
        (lambda block: block.type == "quad", ["quad"], [np.array([9])]),
    ],
    ids=["whole blocks", "per cell", "callable"],
)
def test_cell_mask_keeps_the_cells_marked_true_and_every_point(strip, cell_mask, types, c):
    with untouched(strip):
        sub = extract_submesh(strip, cell_mask=cell_mask)
    assert [block.type for block in sub.cells] == types
    assert_same_value(sub.points, strip.points)
    assert_same_value(sub.point_data, strip.point_data)
    assert_same_value(sub.cell_data, {"c": c})


class Uncopyable(Mesh):
    def copy(self):
        raise AssertionError("copied")


@pytest.mark.parametrize("masks", [{}, {"point_mask": [True] * 6, "cell_mask": [True, True]}])
def test_exactly_one_mask_is_checked_before_copying(strip, masks):
    mesh = Uncopyable(strip.points, strip.cells)
    with pytest.raises(ValueError, match=r"^Exactly one of point_mask and cell_mask must be specified\.$"):
        extract_submesh(mesh, **masks)


@pytest.mark.parametrize(
    "masks, message",
    [
        ({"point_mask": [True] * 5}, r"Point mask has incorrect size"),
        ({"cell_mask": [np.array([True]), True]}, r"Expected cell mask of shape \(2,\)"),
    ],
)
def test_masks_of_the_wrong_size_leave_the_mesh_as_it_was(strip, masks, message):
    with untouched(strip), pytest.raises(ValueError, match=message):
        extract_submesh(strip, **masks)


# --- split_cell_sets and zone_point_selection ----------------------------------


def hexahedra(rows, n_points=None, cell_sets=None):
    rows = np.asarray(rows)
    n_points = rows.max() + 1 if n_points is None else n_points
    points = np.arange(3.0 * n_points).reshape(n_points, 3)
    return Mesh(points, [("hexahedron", rows)], cell_sets=cell_sets or {})


# Two cubes stacked: 0-3 below, 4-7 between them, 8-11 above.
STACK = [[0, 1, 2, 3, 4, 5, 6, 7], [4, 5, 6, 7, 8, 9, 10, 11]]
PART_3 = [5, 4, 7, 6, 9, 8, 11, 10]

ONLY_HEXAHEDRA = [
    Mesh(np.zeros((3, 3)), [("triangle", np.array([[0, 1, 2]]))]),
    Mesh(np.zeros((8, 3)), [("hexahedron", np.array([range(8)]))] * 2),
    Mesh(np.zeros((0, 3)), []),
]


@pytest.mark.parametrize("key, name", [("part:3", "3"), ("zone:fluid", "fluid"), ("a:b:c", "b"), ("solid", "solid"),
                                       ("inlet:", "")])
def test_split_gives_a_compact_mesh_per_cell_set(key, name):
    mesh = hexahedra([STACK[0], PART_3], cell_sets={key: [np.array([1])]})
    with untouched(mesh):
        parts = split_cell_sets(mesh)
    assert list(parts) == [name]
    part = parts[name]
    assert type(part) is Mesh
    assert_same_value(part.points, mesh.points[4:12])
    assert [(block.type, block.tags) for block in part.cells] == [("hexahedron", [])]
    assert_same_value(part.cells[0].data, np.array([[1, 0, 3, 2, 5, 4, 7, 6]]))
    assert part.point_data == part.cell_data == part.point_sets == part.cell_sets == part.field_data == {}


@pytest.mark.parametrize("dtype", [None, np.int32, "float64"])
def test_split_stores_the_original_point_numbers_on_request(dtype):
    mesh = hexahedra(np.array([STACK[0], PART_3], dtype=np.int32), cell_sets={"part:3": [np.array([1])]})
    extra = {} if dtype is None else {"orig_node_ids_dtype": dtype}
    part = split_cell_sets(mesh, store_orig_node_ids_as="orig", **extra)["3"]
    assert_same_value(part.point_data, {"orig": np.arange(4, 12).astype(dtype or np.int64)})


def test_split_keeps_the_later_of_two_sets_with_one_name_in_the_place_of_the_first():
    sets = {"a:x": [np.array([0])], "y": [np.array([0, 1])], "b:x": [np.array([1])]}
    parts = split_cell_sets(hexahedra(STACK, cell_sets=sets))
    assert list(parts) == ["x", "y"]
    assert_same_value(parts["x"].points, hexahedra(STACK).points[4:])
    assert len(parts["y"].points) == 12 and len(parts["y"].cells[0]) == 2


@pytest.mark.parametrize("mesh", ONLY_HEXAHEDRA, ids=["triangles", "two blocks", "no blocks"])
@pytest.mark.parametrize("operation", [split_cell_sets, lambda mesh: zone_point_selection(mesh, [])])
def test_cell_set_operations_take_one_hexahedron_block_only(mesh, operation):
    with pytest.raises(ValueError, match=r"^Only works for one hex cell block$"):
        operation(mesh)


@pytest.mark.parametrize(
    "cell_sets, store_as, error",
    [
        ({"s": [np.array([0]), np.array([1])]}, None, AssertionError),
        ({"s": [np.array([0])]}, 3, AssertionError),
        ({"s": [np.array([5])]}, None, IndexError),
    ],
    ids=["two entries", "name not a string", "index out of range"],
)
def test_split_errors(cell_sets, store_as, error):
    mesh = hexahedra(STACK, cell_sets=cell_sets)
    with untouched(mesh), pytest.raises(error) as info:
        split_cell_sets(mesh, store_orig_node_ids_as=store_as)
    if error is AssertionError:
        assert info.value.args == ()


def test_split_without_cell_sets_gives_nothing_and_checks_nothing():
    assert split_cell_sets(hexahedra(STACK), store_orig_node_ids_as=3) == {}


@pytest.fixture
def zones():
    """Zones A and B share the face 4-7; the third cube is in no zone."""
    rows = STACK + [[8, 9, 10, 11, 12, 13, 14, 15]]
    return hexahedra(rows, n_points=17, cell_sets={"A": [np.array([0])], "B": [np.array([1])]})


@pytest.mark.parametrize(
    "targets, selected",
    [
        ([], []),
        (["A"], range(0, 4)),
        (["B"], range(8, 12)),
        (["A", "B"], range(0, 12)),
        (("B", "A", "B"), range(0, 12)),
    ],
)
def test_zone_points_are_those_of_no_other_zone(zones, targets, selected):
    with untouched(zones):
        selection = zone_point_selection(zones, targets)
    expected = np.zeros(17, dtype=bool)
    expected[list(selected)] = True
    assert_same_value(selection, expected)


@pytest.mark.parametrize("targets, unknown", [(["A", "C"], "C"), ([7], "7")])
def test_unknown_zones_are_reported_by_the_first_of_them(zones, targets, unknown):
    with untouched(zones), pytest.raises(ValueError) as info:
        zone_point_selection(zones, targets)
    assert str(info.value) == "Target zone " + unknown + " not in cell_sets."
