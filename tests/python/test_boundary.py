"""The boundary of a mesh as a mesh of its own."""
import numpy as np
import pytest

from mesh_checks import assert_same_mesh, assert_same_value, untouched
from quorvex import Mesh, extract_boundary_mesh


def numbered_points(n, columns=3):
    return np.arange(float(n * columns)).reshape(n, columns)


def blocks_of(mesh):
    return [(block.type, block.tags, block.data.tolist()) for block in mesh.cells]


# One cell with the nodes 0, 1, ...: every facet is on the boundary, each in
# the node order of its cell, ordered as the unique rows of the sorted facets.
SINGLE_CELLS = [
    ("tetra", 4, [("triangle", [[0, 2, 1], [0, 1, 3], [2, 0, 3], [1, 2, 3]])]),
    ("tetra10", 10, [("triangle6", [[0, 2, 1, 6, 5, 4], [0, 1, 3, 4, 8, 7], [2, 0, 3, 6, 7, 9],
                                    [1, 2, 3, 5, 9, 8]])]),
    ("hexahedron", 8, [("quad", [[0, 3, 2, 1], [0, 1, 5, 4], [3, 0, 4, 7], [1, 2, 6, 5], [2, 3, 7, 6],
                                 [4, 5, 6, 7]])]),
    ("wedge", 6, [("triangle", [[0, 1, 2], [3, 5, 4]]), ("quad", [[0, 3, 4, 1], [0, 2, 5, 3], [1, 4, 5, 2]])]),
    ("pyramid", 5, [("triangle", [[0, 1, 4], [3, 0, 4], [1, 2, 4], [2, 3, 4]]), ("quad", [[0, 3, 2, 1]])]),
]


@pytest.mark.parametrize("cell_type, nodes, facets", SINGLE_CELLS, ids=[case[0] for case in SINGLE_CELLS])
def test_facets_of_a_single_cell(cell_type, nodes, facets):
    mesh = Mesh(numbered_points(nodes), [(cell_type, np.array([range(nodes)]))])
    with untouched(mesh):
        boundary = extract_boundary_mesh(mesh)
    assert type(boundary) is Mesh
    assert blocks_of(boundary) == [(facet_type, ["boundary"], rows) for facet_type, rows in facets]
    assert_same_value(boundary.points, mesh.points)


def test_shared_facets_of_mixed_blocks_are_interior():
    # A cube, a pyramid on its top face, a tetrahedron on a face of the pyramid.
    mesh = Mesh(numbered_points(10), [("hexahedron", np.array([range(8)])), ("pyramid", np.array([[4, 5, 6, 7, 8]])),
                                      ("tetra", np.array([[4, 5, 8, 9]]))])
    boundary = extract_boundary_mesh(mesh)
    assert blocks_of(boundary) == [
        ("quad", ["boundary"], [[0, 3, 2, 1], [0, 1, 5, 4], [3, 0, 4, 7], [1, 2, 6, 5], [2, 3, 7, 6]]),
        ("triangle", ["boundary"], [[4, 5, 9], [7, 4, 8], [8, 4, 9], [5, 6, 8], [5, 8, 9], [6, 7, 8]]),
    ]
    assert len(boundary.points) == 10


@pytest.fixture
def tetra_around_a_point():
    """Four tetrahedra around point 0, which lies inside; data on all of it."""
    cells = np.array([[1, 2, 4, 0], [2, 3, 4, 0], [3, 1, 4, 0], [1, 3, 2, 0]])
    return Mesh(numbered_points(5), [("tetra", cells)], point_data={"id": np.arange(5) * 10},
                cell_data={"c": [np.arange(4)]}, cell_sets={"s": [np.array([1, 2])]}, field_data={"f": [1, 2]})


def test_only_surface_points_remain_renumbered_from_0(tetra_around_a_point):
    mesh = tetra_around_a_point
    with untouched(mesh):
        boundary = extract_boundary_mesh(mesh)
    assert blocks_of(boundary) == [("triangle", ["boundary"], [[0, 1, 2], [0, 3, 1], [2, 3, 0], [1, 3, 2]])]
    assert_same_value(boundary.points, mesh.points[1:])
    assert_same_value(boundary.point_data, {"id": np.arange(1, 5) * 10})
    assert boundary.cell_data == {}
    assert boundary.cell_sets == {"s": [None]}
    assert boundary.field_data == {"f": [1, 2]}


def test_blocks_of_lower_dimension_are_ignored(tetra_around_a_point):
    mesh = tetra_around_a_point
    # vertex and quad9 have no facets of their own: they must not be asked.
    cells = [("vertex", [[0]]), ("quad9", [[1, 2, 3, 4, 1, 2, 3, 4, 0]]), ("tetra", mesh.cells[0].data),
             ("triangle", [[1, 2, 3]])]
    mixed = Mesh(mesh.points, cells, point_data=dict(mesh.point_data),
                 cell_data={"c": [np.arange(1), np.arange(1), np.arange(4), np.arange(1)]},
                 cell_sets={"s": [None, None, mesh.cell_sets["s"][0], None]}, field_data=mesh.field_data)
    assert_same_mesh(extract_boundary_mesh(mixed), extract_boundary_mesh(mesh))


@pytest.mark.parametrize(
    "points, cells, expected_points, facets",
    [
        (numbered_points(4, 2), [("triangle", [[0, 1, 2], [1, 3, 2]])], range(4),
         [("line", [[0, 1], [2, 0], [1, 3], [3, 2]])]),
        (numbered_points(4, 2), [("line", [[0, 1], [1, 2]])], [0, 2], [("vertex", [[0], [1]])]),
    ],
    ids=["triangles", "lines"],
)
def test_boundary_of_surfaces_and_curves(points, cells, expected_points, facets):
    mesh = Mesh(points, [(cell_type, np.array(rows)) for cell_type, rows in cells])
    boundary = extract_boundary_mesh(mesh)
    assert blocks_of(boundary) == [(facet_type, ["boundary"], rows) for facet_type, rows in facets]
    assert_same_value(boundary.points, points[list(expected_points)])


def test_a_closed_surface_has_an_empty_boundary():
    surface = np.array([[0, 2, 1], [0, 1, 3], [2, 0, 3], [1, 2, 3]])
    mesh = Mesh(numbered_points(4), [("triangle", surface)], point_data={"id": np.arange(4)},
                cell_data={"c": [np.arange(4)]}, cell_sets={"s": [np.array([0])]})
    boundary = extract_boundary_mesh(mesh)
    assert boundary.cells == [] and boundary.points.shape == (0, 3)
    assert boundary.cell_data == {} and boundary.cell_sets == {}
    assert_same_value(boundary.point_data, {"id": np.arange(0)})


@pytest.mark.parametrize("cell_type, nodes", [("quad9", 9), ("hexahedron27", 27), ("polygon", 5)])
def test_cells_without_facets_raise_and_leave_the_mesh_as_it_was(cell_type, nodes):
    mesh = Mesh(numbered_points(nodes), [(cell_type, np.array([range(nodes)]))], cell_data={"c": [np.arange(1)]})
    with untouched(mesh), pytest.raises(ValueError) as info:
        extract_boundary_mesh(mesh)
    assert str(info.value) == "extract_boundary() doesn't work for " + cell_type + " cells"
