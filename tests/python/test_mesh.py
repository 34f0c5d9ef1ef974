"""The Mesh class: construction, topological dimension and text summary."""
import inspect

import meshio
import numpy as np
import pytest

from quorvex._mesh import Mesh


def block(cell_type, data, tags=None):
    return meshio.CellBlock(cell_type, np.asarray(data), tags=tags)


def test_class():
    assert Mesh.__bases__ == (meshio.Mesh,)
    assert type(Mesh) is type
    assert (Mesh.__module__, Mesh.__qualname__) == ("quorvex._mesh", "Mesh")
    assert Mesh.__doc__ == "Fundamental Quorvex entity, a mesh."
    assert "__slots__" not in vars(Mesh)


# The members built so far, in class order: signature text and docstring.
MEMBERS = [
    ("__init__", "(self, *args, **kwargs)", None),
    ("deduplicate_points", "(self, tol: 'float') -> 'int'",
     "Deduplicate points. Points with coordinate values closer than `tol`\n"
     "        are considered equal.\n\n"
     "        This method takes care of the respective numbering in `point_data` and\n"
     "        `cells`.\n\n"
     "        :param tol: Tolerance.\n        "),
    ("topological_dim", "(self) -> 'int'",
     "Get the topological dimension of the mesh, e.g., 2 for triangular\n"
     "        meshes (even if they are in 3D).\n        "),
    ("prune_z_0", "(self, tol: 'float' = 1e-13) -> 'None'",
     "Remove third (z) component of points if it is 0 everywhere (up to a\n"
     "        tolerance).\n\n"
     "        :param tol: Tolerance. Values lower than this will be considered 0.\n        "),
    ("remove_orphaned_points", "(self) -> 'None'", "Remove nodes which don't belong to any cell."),
    ("remove_points", "(self, mask: 'ArrayLike') -> 'None'",
     "Remove some points.\n\n"
     "        :param mask: A Boolean or int list/array. If Boolean, it must be of the\n"
     "                     same length as the number of points. Where `True`, the\n"
     "                     point is removed. If `int`, it specifies the point indices\n"
     "                     that will be removed.\n        "),
    ("remove_cells",
     "(self, mask: 'list[bool | ArrayLike] | Callable[[meshio.CellBlock], bool | ArrayLike]', "
     "invert_mask: 'bool' = False) -> 'None'",
     "Remove cells according to selection input mask.\n\n"
     "        :param mask: Can be a list of Booleans corresponding to the list of\n"
     "                     cell blocks, or a list of Boolean, arrays or a function\n"
     "                     that, given a cell block, returns a Boolean or a list of\n"
     "                     Booleans. Where `True`, the cell is removed.\n\n"
     "        :param invert_mask: Inverts True/False in the mask.\n        "),
    ("force_cell_order", "(self, order: 'int') -> 'None'",
     "Forces the cell order across all cells. Can be used to make\n"
     "        quadratic cells linear or linear cells quadratic.\n\n"
     "        :param order: Target cell order.\n        "),
    ("__repr__", "(self) -> 'str'", None),
    ("add_outer_normals", "(self) -> 'None'",
     'For all boundary cells, add vector data `"outer normals"`. As other\n'
     '        cell data, this can be accessed via `mesh.cell_data["outer normals"]`.\n        '),
    ("add_boundary_cells", "(self) -> 'None'",
     "Add boundary cells. For example, add triangular facets in a\n"
     "        tetrahedral mesh.\n        "),
]


def test_members_in_class_order():
    # copy.deepcopy of a mesh caches __slotnames__ on the class.
    names = [n for n in vars(Mesh) if n not in ("__module__", "__doc__", "__qualname__", "__slotnames__")]
    assert names == [name for name, _, _ in MEMBERS]


@pytest.mark.parametrize("name, signature, doc", MEMBERS)
def test_member_signature_and_docstring(name, signature, doc):
    member = vars(Mesh)[name]
    function = member.fget if isinstance(member, property) else member
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc and member.__doc__ == doc
    assert function.__module__ == "quorvex._mesh"
    assert function.__qualname__ == "Mesh." + name
    # Annotations are kept as the texts of the signature.
    assert all(isinstance(a, str) for a in function.__annotations__.values())


def test_default_tolerance_of_prune_z_0_is_a_float():
    assert Mesh.prune_z_0.__defaults__ == (1e-13,) and type(Mesh.prune_z_0.__defaults__[0]) is float


def test_topological_dim_is_read_only():
    with pytest.raises(AttributeError):
        Mesh([], []).topological_dim = 3
    assert vars(Mesh)["topological_dim"].fset is None


@pytest.mark.parametrize(
    "cells, dim",
    [
        ([], 0),
        ([block("triangle", np.empty((0, 3), dtype=int))], 2),
        ([block("line", [[0, 1]]), block("tetra", [[0, 1, 2, 3]]), block("vertex", [[0]])], 3),
        ([block("quad", [[0, 1, 2, 3]]), block("line", [[0, 1]])], 2),
    ],
)
def test_topological_dim(cells, dim):
    assert Mesh(np.zeros((4, 3)), cells).topological_dim == dim


def test_constructor_passes_everything_to_meshio():
    args = ([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [("triangle", [[0, 1, 2]])])
    kwargs = dict(point_data={"p": [1, 2, 3]}, cell_data={"c": [[7]]}, field_data={"f": 1}, info="x")
    ours, theirs = Mesh(*args, **kwargs), meshio.Mesh(*args, **kwargs)
    assert vars(ours).keys() == vars(theirs).keys()
    np.testing.assert_array_equal(ours.points, theirs.points)
    assert ours.cells[0].type == "triangle"
    np.testing.assert_array_equal(ours.cells[0].data, theirs.cells[0].data)
    assert (ours.field_data, ours.info) == ({"f": 1}, "x")
    with pytest.raises(ValueError):
        Mesh([[0.0, 0.0]], [], point_data={"p": [1, 2]})


def test_meshio_meshes_become_meshes_by_class_assignment(tmp_path):
    path = str(tmp_path / "m.vtu")
    meshio.write_points_cells(path, np.eye(3), [("triangle", [[0, 1, 2]])])
    mesh = meshio.read(path)
    mesh.__class__ = Mesh
    assert mesh.topological_dim == 2
    assert repr(mesh).splitlines()[:4] == [
        "<quorvex mesh object>", "  Number of points: 3", "  Number of cells:", "    triangle: 1"]


def test_summary_example():
    mesh = Mesh(
        np.zeros((6, 2)),
        [block("triangle", [[0, 1, 2], [3, 4, 5]]), block("polygon", np.zeros((3, 5), dtype=int), ["boundary", "outer"])],
        point_data={"a": np.zeros(6), "b": np.zeros(6)},
    )
    assert repr(mesh) == "\n".join([
        "<quorvex mesh object>",
        "  Number of points: 6",
        "  Number of cells:",
        "    triangle: 2",
        "    polygon(5) [boundary, outer]: 3",
        "  Point data:",
        "    a,",
        "    b",
    ])


def test_summary_of_an_empty_mesh():
    assert repr(Mesh(np.empty((0, 3)), [])) == "<quorvex mesh object>\n  Number of points: 0\n  No cells."


def test_summary_blocks_and_sections():
    mesh = Mesh(
        np.zeros((8, 3)),
        [block("hexahedron", [range(8)]), block("polyhedron", np.zeros((2, 4), dtype=int), ["boundary"]),
         block("VTK_LAGRANGE_WEDGE", np.zeros((1, 6), dtype=int)), block("line", [[0, 1]], [])],
        field_data={"f": 1},
        cell_data={"c": [np.zeros(1), np.zeros(2), np.zeros(1), np.zeros(1)]},
        point_data={"p": np.zeros(8)},
        point_sets={"ps": [0]},
        cell_sets={"cs1": [[0], [], [], []], "cs2": [[], [0], [], []]},
    )
    assert repr(mesh).splitlines() == [
        "<quorvex mesh object>",
        "  Number of points: 8",
        "  Number of cells:",
        "    hexahedron: 1",
        "    polyhedron(4) [boundary]: 2",
        "    VTK_LAGRANGE_WEDGE(6): 1",
        "    line: 1",
        "  Point sets:",
        "    ps",
        "  Cell sets:",
        "    cs1,",
        "    cs2",
        "  Point data:",
        "    p",
        "  Cell data:",
        "    c",
        "  Field data:",
        "    f",
    ]


def test_summary_errors_are_the_interpreters():
    mesh = Mesh(np.zeros((1, 3)), [], field_data={1: "not a string key"})
    with pytest.raises(TypeError, match="expected str instance, int found"):
        repr(mesh)
    mesh = Mesh(np.zeros((1, 3)), [])
    mesh.cells = [object()]
    with pytest.raises(AttributeError):
        mesh.topological_dim
