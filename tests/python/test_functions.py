"""Functions written in C++ look and bind like functions written in Python."""
import copy
import functools
import inspect
import multiprocessing
import pickle
import pydoc
import sys
import textwrap

import numpy as np
import pytest

import quorvex
from quorvex._common import warn
from quorvex._mesh import Mesh


def twin(source, module):
    """A Python function defined by `source`, as if in `module`."""
    namespace = {"__name__": module}
    exec(textwrap.dedent(source), namespace)
    (function,) = [v for v in namespace.values() if inspect.isfunction(v)]
    return function


# Python twins of package functions: same signature, annotations, defaults
# (an expression among them) and docstring.
twin_warn = twin("def warn(string, highlight: bool = True) -> None: pass", "quorvex._common")

TWINS = [
    (warn, twin_warn),
    (quorvex.extract_boundary_mesh, twin(
        '''
        from quorvex._mesh import Mesh
        def extract_boundary_mesh(mesh: Mesh) -> Mesh:
            """Extract boundary mesh, e.g., for an input tetrahedral mesh return the
            triangular mesh of boundary facets.

            :param mesh: input mesh
            """
        ''', "quorvex._boundary")),
    (quorvex.merge_meshes, twin(
        '''
        from __future__ import annotations
        def merge_meshes(meshes: list[Mesh]) -> Mesh:
            """Merge a list of inpiut meshes into one mesh.

            :param meshes: input meshes
            """
        ''', "quorvex._merge")),
    (quorvex.extract_submesh, twin(
        '''
        from __future__ import annotations
        def extract_submesh(
            mesh: Mesh,
            point_mask: ArrayLike | None = None,
            cell_mask: list[bool | ArrayLike] | Callable[[CellBlock], bool | ArrayLike] | None = None,
        ) -> Mesh:
            """From a given input mesh, extract a submesh according to the input point
            and cell masks.

            :param mesh: input mesh
            :param point_mask: Optional point mask. If not given, `cell_mask` must be present.
            :param cell_mask: Optional cell mask. If not given, `point_mask` must be present.
            """
        ''', "quorvex._submesh")),
    (quorvex.split_cell_sets, twin(
        '''
        from __future__ import annotations
        import numpy as np
        def split_cell_sets(mesh: Mesh, store_orig_node_ids_as: str | None = None, orig_node_ids_dtype=np.int64
                            ) -> dict[str, Mesh]:
            pass
        ''', "quorvex._submesh")),
    (quorvex.zone_point_selection, twin(
        '''
        from __future__ import annotations
        def zone_point_selection(mesh: Mesh, target_zones: list[str]) -> np.ndarray:
            """Select all points which are part of a target_zone, but not part of any
            other zone.
            """
        ''', "quorvex._submesh")),
]


@pytest.mark.parametrize("function, twin", TWINS)
def test_attributes_match_a_python_function(function, twin):
    for attribute in ["__name__", "__qualname__", "__module__", "__doc__", "__annotations__", "__defaults__",
                      "__kwdefaults__"]:
        assert getattr(function, attribute) == getattr(twin, attribute), attribute
    assert inspect.signature(function) == inspect.signature(twin)
    assert function.__globals__ is sys.modules[function.__module__].__dict__


def test_a_default_expression_is_evaluated_once_in_the_modules_namespace():
    assert quorvex.split_cell_sets.__defaults__ == (None, np.int64)
    assert quorvex.split_cell_sets.__defaults__[1] is np.int64


BAD_CALLS = [
    ((), {}),
    ((1, 2, 3), {}),
    ((1,), {"string": 2}),
    ((), {"highlight": False}),
    ((1,), {"color": "red"}),
    ((1,), {"highlight": 1, "other": 2}),
]


@pytest.mark.parametrize("args, kwargs", BAD_CALLS)
def test_binding_errors_are_the_interpreters(args, kwargs):
    with pytest.raises(TypeError) as ours:
        warn(*args, **kwargs)
    with pytest.raises(TypeError) as theirs:
        twin_warn(*args, **kwargs)
    assert str(ours.value) == str(theirs.value)


def test_methods_bind_through_the_descriptor_protocol():
    mesh = Mesh([[0.0, 0.0]], [])
    function = Mesh.__dict__["__repr__"]
    assert function.__get__(None, Mesh) is function
    bound = mesh.__repr__
    assert bound.__self__ is mesh and bound.__func__ is function
    assert bound() == Mesh.__repr__(mesh) == repr(mesh)
    assert inspect.signature(bound) == inspect.Signature(return_annotation="str")
    with pytest.raises(TypeError) as info:
        bound(1)
    expected = "__repr__() takes 1 positional argument but 2 were given"
    if sys.version_info >= (3, 10):
        expected = "Mesh." + expected
    assert str(info.value) == expected


def test_help_shows_the_real_signature():
    text = pydoc.render_doc(warn, renderer=pydoc.plaintext)
    assert "warn(string, highlight: bool = True) -> None" in text
    text = pydoc.render_doc(Mesh, renderer=pydoc.plaintext)
    assert "__repr__(self) -> 'str'" in text
    assert "Mesh(*args, **kwargs)" in text


def test_function_attributes_can_be_changed_like_a_python_functions():
    @functools.wraps(warn)
    def wrapper(*args, **kwargs):
        return warn(*args, **kwargs)

    assert wrapper.__wrapped__ is warn and wrapper.__name__ == "warn"
    assert inspect.signature(wrapper) == inspect.signature(warn)
    original = warn.__defaults__
    try:
        warn.__defaults__ = (False,)
        assert inspect.signature(warn).parameters["highlight"].default is False
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            warn.__defaults__ = [True]
    finally:
        warn.__defaults__ = original
    warn.custom = 1
    assert warn.__dict__ == {"custom": 1}
    del warn.custom
    assert repr(warn).startswith("<function warn at 0x")


def test_errors_raised_inside_get_a_frame_of_the_function():
    class Broken:
        def __format__(self, spec):
            raise ValueError("no text")

    with pytest.raises(ValueError) as info:
        warn(Broken())
    names = [entry.name for entry in info.traceback]
    assert "warn" in names


# --- pickling and copying -----------------------------------------------------------

BY_REFERENCE = [quorvex.read, quorvex.io.ansys.read, quorvex.io.permas.write, warn, Mesh.__repr__]


@pytest.mark.parametrize("function", BY_REFERENCE, ids=lambda f: f.__module__ + "." + f.__qualname__)
def test_functions_pickle_and_copy_by_reference(function):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function


def test_a_pool_of_processes_reads_files(tmp_path):
    paths = []
    for k in (2, 3):
        points = np.arange(3.0 * k).reshape(k, 3)
        path = str(tmp_path / ("m%d.post" % k))
        quorvex.io.permas.write(path, Mesh(points, [("line", [[0, 1]])]))
        paths.append(path)
    with multiprocessing.Pool(2) as pool:
        meshes = pool.map(quorvex.read, paths)
    assert [len(m.points) for m in meshes] == [2, 3]
    assert all(type(m) is Mesh for m in meshes)
