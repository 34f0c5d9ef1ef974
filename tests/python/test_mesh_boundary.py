"""Mesh.add_boundary_cells and Mesh.add_outer_normals."""
import meshio
import numpy as np
import pytest

from mesh_formulation import FACETS
from quorvex import Mesh

TETRA = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])


def boundary(mesh, start):
    return [(block.type, block.tags, block.data.tolist()) for block in mesh.cells[start:]]


def as_sets(rows):
    return sorted(sorted(row) for row in rows)


@pytest.mark.parametrize("cell_type", sorted(FACETS))
def test_facets_of_a_single_cell(cell_type):
    nodes = meshio._mesh.num_nodes_per_cell[cell_type]
    # Point numbers whose order as bytes differs from their order as numbers.
    numbers = np.array([5, 256, 1, 300, 2, 512, 7, 3, 257, 4, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16])[:nodes]
    mesh = Mesh(np.zeros((600, 3)), [(cell_type, [numbers])])
    mesh.add_boundary_cells()
    added = mesh.cells[1:]
    assert [block.type for block in added] == [facet_type for facet_type, _ in FACETS[cell_type]]
    for block, (_, positions) in zip(added, FACETS[cell_type]):
        assert block.tags == ["boundary"]
        # Every facet, each with its nodes in the order of the table.
        assert sorted(block.data.tolist()) == sorted(numbers[np.array(positions)].tolist())
        # Rows in the order of their sorted nodes' bytes (little-endian int64).
        keys = [np.sort(row).astype("<i8").tobytes() for row in block.data]
        assert keys == sorted(keys)


def test_single_tetra():
    mesh = Mesh(TETRA, [("tetra", [[0, 1, 2, 3]])])
    mesh.add_boundary_cells()
    assert boundary(mesh, 1) == [("triangle", ["boundary"], [[0, 2, 1], [0, 1, 3], [2, 0, 3], [1, 2, 3]])]


def test_shared_faces_are_interior():
    points = np.vstack([TETRA, [[1.0, 1.0, 1.0]]])
    mesh = Mesh(points, [("tetra", [[0, 1, 2, 3], [1, 2, 3, 4]])])
    mesh.add_boundary_cells()
    assert len(mesh.cells[1]) == 6 and [1, 2, 3] not in as_sets(mesh.cells[1].data)


@pytest.mark.parametrize(
    "cells, types",
    [
        ([("tetra", [[0, 1, 2, 4]]), ("pyramid", [[0, 1, 5, 3, 2]])], ["triangle", "quad"]),
        ([("hexahedron", [list(range(8))]), ("tetra", [[0, 1, 2, 8]])], ["quad", "triangle"]),
        ([("pyramid", [[0, 1, 2, 3, 4]]), ("hexahedron", [[0, 1, 2, 3, 5, 6, 7, 8]])], ["triangle", "quad"]),
        ([("line", [[0, 1]]), ("triangle", [[0, 1, 2]])], ["vertex", "line"]),
    ],
)
def test_facet_types_in_order_of_first_appearance(cells, types):
    mesh = Mesh(np.zeros((9, 3)), cells)
    mesh.add_boundary_cells()
    assert [block.type for block in mesh.cells[len(cells):]] == types


def test_tetra_and_pyramid_share_triangles():
    # The pyramid's triangle (1, 2, 4) is the tetrahedron's face (1, 4, 2).
    mesh = Mesh(np.zeros((6, 3)), [("tetra", [[1, 4, 2, 5]]), ("pyramid", [[0, 1, 2, 3, 4]])])
    mesh.add_boundary_cells()
    triangles = as_sets(mesh.cells[2].data)
    assert len(triangles) == 6 and [1, 2, 4] not in triangles


def test_quad_and_quad8_faces_are_not_compared():
    hex20 = list(range(20))
    hexahedron = [0, 1, 2, 3, 20, 21, 22, 23]  # shares face (0, 3, 2, 1) with the hexahedron20
    mesh = Mesh(np.zeros((24, 3)), [("hexahedron", [hexahedron]), ("hexahedron20", [hex20])])
    mesh.add_boundary_cells()
    assert [(block.type, len(block)) for block in mesh.cells[2:]] == [("quad", 6), ("quad8", 6)]


def test_closed_surface_and_second_calls():
    mesh = Mesh(TETRA, [("tetra", [[0, 1, 2, 3]])])
    mesh.add_boundary_cells()
    mesh.add_boundary_cells()
    assert [(block.type, len(block)) for block in mesh.cells] == [
        ("tetra", 1), ("triangle", 4), ("triangle", 4), ("line", 0)]
    assert mesh.cells[3].data.shape == (0, 2)
    assert mesh.cells[2].data.tolist() == mesh.cells[1].data.tolist()


def test_cell_data_and_sets_get_none_for_the_new_blocks():
    mesh = Mesh(np.zeros((6, 3)), [("wedge", [[0, 1, 2, 3, 4, 5]])], cell_data={"c": [np.array([1.0])]})
    mesh.cell_sets = {"s": [np.array([0])]}
    cells, old = mesh.cells, mesh.cell_data["c"]
    mesh.add_boundary_cells()
    assert mesh.cells is cells and [block.type for block in cells] == ["wedge", "triangle", "quad"]
    assert mesh.cell_data["c"][1:] == [None, None] and mesh.cell_data["c"] is not old and old == [old[0]]
    assert mesh.cell_sets["s"][1:] == [None, None]


def test_no_blocks_no_change():
    mesh = Mesh(np.zeros((1, 3)), [])
    mesh.cell_data = {"c": []}
    lists = mesh.cell_data["c"]
    mesh.add_boundary_cells()
    assert mesh.cells == [] and mesh.cell_data["c"] is lists


@pytest.mark.parametrize("cell_type", ["vertex", "quad9", "polygon", "hexahedron27"])
def test_types_without_facets(cell_type):
    nodes = {"vertex": 1, "quad9": 9, "polygon": 5, "hexahedron27": 27}[cell_type]
    mesh = Mesh(np.zeros((27, 3)), [("tetra", [[0, 1, 2, 3]]), (cell_type, [list(range(nodes))])])
    before = repr(mesh)
    with pytest.raises(ValueError) as raised:
        mesh.add_boundary_cells()
    assert str(raised.value) == "extract_boundary() doesn't work for " + cell_type + " cells"
    assert repr(mesh) == before


# --- add_outer_normals ------------------------------------------------------------


def test_worked_examples():
    triangle = Mesh(TETRA[:3, :2], [("triangle", [[0, 1, 2]])])
    triangle.add_outer_normals()
    lines = triangle.cells[1]
    assert lines.type == "line" and lines.data.tolist() == [[0, 1], [2, 0], [1, 2]]
    assert triangle.cell_data["outer normals"][0] is None
    np.testing.assert_allclose(triangle.cell_data["outer normals"][1][0], [0.0, -1.0])

    tetra = Mesh(TETRA, [("tetra", [[0, 1, 2, 3]])])
    tetra.add_outer_normals()
    assert tetra.cells[1].data.tolist()[1] == [0, 1, 3]
    np.testing.assert_allclose(tetra.cell_data["outer normals"][1][1], [0.0, -1.0, 0.0])


@pytest.mark.parametrize("points, cells", [
    (np.array([[0.0, 0.0], [2.0, 0.0], [2.0, 1.0], [0.0, 1.0]]), [("quad", [[0, 1, 2, 3]])]),
    (np.array([[0.0, 0.0], [2.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 0.5], [0.0, 0.5]]),
     [("triangle6", [[0, 1, 2, 3, 4, 5]])]),
    (np.vstack([TETRA * 3, [[1.5, 1.5, 1.5]]]), [("tetra", [[0, 1, 2, 3]]), ("tetra", [[1, 2, 3, 4]])]),
    (np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], float),
     [("hexahedron", [list(range(8))])]),
])
def test_normals_are_unit_and_point_outwards(points, cells):
    mesh = Mesh(points, cells)
    mesh.add_outer_normals()
    centre = points.mean(axis=0)
    for block, normals in zip(mesh.cells, mesh.cell_data["outer normals"]):
        if "boundary" not in block.tags:
            assert normals is None
            continue
        assert normals.shape == (len(block), points.shape[1])
        np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0)
        outwards = points[block.data].mean(axis=1) - centre
        assert np.all(np.einsum("ij,ij->i", normals, outwards) > 0)


def test_line_facets_need_two_columns_and_surfaces_three():
    flat = Mesh(np.column_stack([TETRA[:3, :2], np.zeros(3)]), [("triangle", [[0, 1, 2]])])
    flat.add_outer_normals()
    assert flat.cell_data["outer normals"] == [None, None]
    planar = Mesh(TETRA[:, :2], [("tetra", [[0, 1, 2, 3]])])
    planar.add_outer_normals()
    assert planar.cell_data["outer normals"] == [None, None]


def test_vertex_facets_have_no_normals():
    mesh = Mesh(np.zeros((3, 2)), [("line", [[0, 1], [1, 2]])])
    with pytest.raises(RuntimeError) as raised:
        mesh.add_outer_normals()
    assert str(raised.value) == "Cannot handle boundary for `vertex` yet."
    assert [block.type for block in mesh.cells] == ["line", "vertex"] and "outer normals" not in mesh.cell_data


def test_second_call_replaces_normals():
    mesh = Mesh(TETRA, [("tetra", [[0, 1, 2, 3]])], cell_data={"c": [np.array([7])]})
    mesh.add_outer_normals()
    first = mesh.cell_data["outer normals"]
    mesh.add_outer_normals()
    assert len(mesh.cells) == 2 and mesh.cell_data["outer normals"] is not first
    assert mesh.cell_data["c"] == [mesh.cell_data["c"][0], None]
    np.testing.assert_array_equal(mesh.cell_data["outer normals"][1], first[1])


def test_boundary_blocks_of_the_user_count():
    mesh = Mesh(TETRA, [("tetra", [[0, 1, 2, 3]]), meshio.CellBlock("triangle", [[0, 1, 2]], tags=["boundary"])])
    mesh.add_outer_normals()
    assert len(mesh.cells) == 2
    np.testing.assert_allclose(mesh.cell_data["outer normals"][1], [[0.0, 0.0, 1.0]])
