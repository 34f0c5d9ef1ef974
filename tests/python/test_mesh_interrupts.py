"""Every Mesh edit, interrupted, leaves the mesh as it was or as it will be."""
import copy
import json
import os
import re
import sys

import numpy as np
import pytest

from quorvex import Mesh


def mixed(z=1.0):
    """A tetrahedron block and a triangle block over seven points, one of them
    used by no cell and one a copy of another; point data with "GLOBAL_ID",
    cell data, point and cell sets."""
    points = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, z], [1, 1, z], [5, 5, 5 * z], [1, 0, 0]], float)
    mesh = Mesh(points, [("tetra", [[0, 1, 2, 3], [1, 2, 3, 4]]), ("triangle", [[0, 1, 2], [6, 2, 4]])],
                point_data={"GLOBAL_ID": np.arange(1, 8), "t": np.arange(7) * 1.5})
    # After construction: meshio's constructor does not take None entries.
    mesh.cell_data = {"c": [np.array([1.0, 2.0]), np.array([3.0, 4.0])], "some": [None, np.array([5, 6])]}
    mesh.point_sets = {"p": np.array([0, 4, 6])}
    mesh.cell_sets = {"s": [np.array([1]), np.array([0, 1])]}
    return mesh


def hexahedra():
    """Two hexahedra sharing a face, with point data, cell data and sets."""
    points = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1, 2)], float)
    mesh = Mesh(points, [("hexahedron", [[0, 1, 4, 3, 6, 7, 10, 9], [1, 2, 5, 4, 7, 8, 11, 10]])],
                point_data={"GLOBAL_ID": np.arange(1, 13), "t": np.arange(12) * 0.5},
                cell_data={"c": [np.array([1, 2])]})
    mesh.point_sets = {"p": np.array([2, 5])}
    mesh.cell_sets = {"s": [np.array([1])]}
    return mesh


def lines():
    """Line cells, whose boundary (vertices) has no outer normals."""
    return Mesh(np.array([[0.0, 0.0], [1.0, 0.0], [2.0, 1.0]]), [("line", [[0, 1], [1, 2]])],
                cell_data={"c": [np.array([1.0, 2.0])]})


EDITS = {
    "deduplicate_points": (mixed, lambda mesh: mesh.deduplicate_points(1e-8)),
    "prune_z_0": (lambda: mixed(z=0.0), lambda mesh: mesh.prune_z_0()),
    "remove_orphaned_points": (mixed, lambda mesh: mesh.remove_orphaned_points()),
    "remove_points (whole and partial blocks)": (mixed, lambda mesh: mesh.remove_points([1])),
    "remove_points (by mask)": (mixed, lambda mesh: mesh.remove_points(np.arange(7) == 3)),
    "remove_cells": (mixed, lambda mesh: mesh.remove_cells([[True, False], False])),
    "force_cell_order": (hexahedra, lambda mesh: mesh.force_cell_order(2)),
    "add_boundary_cells": (mixed, lambda mesh: mesh.add_boundary_cells()),
    "add_outer_normals": (mixed, lambda mesh: mesh.add_outer_normals()),
    "add_outer_normals (facets without normals)": (lines, lambda mesh: mesh.add_outer_normals()),
}


def state(mesh):
    """Everything a mesh holds, as plain values to compare."""
    def value(array):
        return None if array is None else (np.asarray(array).dtype.str, np.asarray(array).tolist())

    return {
        "points": value(mesh.points),
        "cells": [(block.type, value(block.data), list(block.tags)) for block in mesh.cells],
        "point_data": {name: value(values) for name, values in mesh.point_data.items()},
        "cell_data": {name: [value(v) for v in values] for name, values in mesh.cell_data.items()},
        "field_data": {name: value(values) for name, values in mesh.field_data.items()},
        "point_sets": {name: value(members) for name, members in mesh.point_sets.items()},
        "cell_sets": {name: [value(v) for v in entries] for name, entries in mesh.cell_sets.items()},
    }


def outcome(edit, mesh):
    """The state that `edit` leaves `mesh` in, and the type of what it raised."""
    try:
        edit(mesh)
        raised = None
    except BaseException as e:
        raised = type(e)
    return state(mesh), raised


class InterruptAt:
    """A profile hook that raises KeyboardInterrupt at the k-th call of
    interpreted code or, from there, of a built-in, made below the frame
    that sets it."""

    def __init__(self, k):
        self.k, self.calls, self.fired = k, 0, False
        self.caller = sys._getframe(1)

    def __call__(self, frame, event, arg):
        if event not in ("call", "c_call") or frame is self.caller:
            return
        if self.calls == self.k and not self.fired:
            self.fired = True
            raise KeyboardInterrupt
        self.calls += 1


@pytest.mark.parametrize("name", EDITS)
def test_an_edit_interrupted_at_any_call_is_whole_or_untouched(name):
    make, edit = EDITS[name]
    before = state(make())
    after, error = outcome(edit, make())
    assert after != before
    interrupted = 0
    for k in range(10000):
        mesh, hook = make(), InterruptAt(k)
        sys.setprofile(hook)
        try:
            edit(mesh)
            raised = None
        except BaseException as e:
            raised = type(e)
        finally:
            sys.setprofile(None)
        if not hook.fired:
            assert (state(mesh), raised) == (after, error)
            break
        # What was raised reaches the caller, and the mesh is one of the two.
        assert raised is KeyboardInterrupt
        assert state(mesh) in (before, after)
        interrupted += 1
    else:
        pytest.fail("the edit never ran to its end")
    assert interrupted > 0


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def memory_map(array, tmp_path):
    path = str(tmp_path / "cells.npy")
    np.save(path, array)
    return np.load(path, mmap_mode="r")


@pytest.mark.parametrize("edit", [lambda mesh: mesh.remove_points([5]), lambda mesh: mesh.remove_orphaned_points()],
                         ids=["remove_points", "remove_orphaned_points"])
@pytest.mark.parametrize("form", [read_only, memory_map], ids=["not writeable", "memory map, mode r"])
def test_a_read_only_cell_array_fails_before_anything_changes(edit, form, tmp_path):
    mesh = mixed()
    # Renumbered in place: the triangles, after the tetrahedra.
    data = mesh.cells[1].data
    mesh.cells[1].data = form(data, tmp_path) if form is memory_map else form(data)
    before = state(mesh)
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        edit(mesh)
    assert state(mesh) == before


def test_edits_interrupted_by_signals_leave_each_cell_on_its_coordinates():
    """Ctrl-C at moments spread over long calls of the edits that renumber,
    remove or add points: whether or not the call ends, each cell still
    names the corners it named, and each point carries its own data."""
    from conftest import run_python

    result = run_python("""
        import copy, json, os, signal, threading, time
        import numpy as np
        from grids import SIX_TETRAHEDRA, grid
        from quorvex import Mesh

        rng = np.random.default_rng(5)
        weights = [1.0, 1e3, 1e6]

        def with_sums(points, blocks, corners):
            # Each cell carries the sum over its corners of a number that
            # tells their coordinates apart, exactly.
            return Mesh(points, [(name, b) for name, b in blocks], point_data={"x": points @ weights},
                        cell_data={"k": [(points[b[:, :corners]] @ weights).sum(axis=1) for _, b in blocks]})

        def tetrahedra():
            points, hexahedra = grid(40)
            tetra = hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)
            # Shuffled into blocks, with points that no cell uses.
            tetra = tetra[rng.permutation(len(tetra))][: len(tetra) * 9 // 10]
            return with_sums(points, [("tetra", b) for b in np.array_split(tetra, 12)], 4)

        def hexahedra():
            points, cubes = grid(40)
            return with_sums(points, [("hexahedron", cubes)], 8)

        def twice():
            # Every point twice; cells use either copy, shuffled, in many blocks.
            points, cubes = grid(40)
            cubes = cubes + len(points) * rng.integers(0, 2, cubes.shape)
            blocks = np.array_split(cubes[rng.permutation(len(cubes))], 40)
            return with_sums(np.vstack([points, points]), [("hexahedron", b) for b in blocks], 8)

        cases = {
            "deduplicate_points": (twice, 8, lambda mesh: mesh.deduplicate_points(0.0)),
            "remove_points": (tetrahedra, 4, lambda mesh: mesh.remove_points(mesh.points[:, 0] < 4)),
            "remove_orphaned_points": (tetrahedra, 4, lambda mesh: mesh.remove_orphaned_points()),
            "force_cell_order": (hexahedra, 8, lambda mesh: mesh.force_cell_order(2)),
        }

        in_call = False
        def interrupt(signum, frame):
            if in_call:
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, interrupt)

        outcomes = {}
        for name, (make, corners, edit) in cases.items():
            original = make()
            start = time.perf_counter()
            edit(copy.deepcopy(original))
            duration = time.perf_counter() - start
            outcomes[name] = []
            for k in range(20):
                mesh = copy.deepcopy(original)
                timer = threading.Timer(duration * (k + 0.5) / 20, os.kill, (os.getpid(), signal.SIGINT))
                timer.start()
                try:
                    in_call = True
                    edit(mesh)
                    in_call = False
                    outcomes[name].append("done")
                except KeyboardInterrupt:
                    outcomes[name].append("interrupted")
                in_call = False
                timer.join()
                assert np.array_equal(mesh.point_data["x"], mesh.points @ weights), name
                assert len(mesh.cell_data["k"]) == len(mesh.cells), name
                for block, sums in zip(mesh.cells, mesh.cell_data["k"]):
                    assert block.data.max() < len(mesh.points), name
                    assert np.array_equal((mesh.points[block.data[:, :corners]] @ weights).sum(axis=1), sums), name
        print(json.dumps(outcomes))
    """, env={"PYTHONPATH": os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")])})
    outcomes = json.loads(result.stdout)
    assert all("interrupted" in runs for runs in outcomes.values()), outcomes


@pytest.mark.parametrize(
    "method, replaced, args",
    [
        ("remove_points", "remove_cells", ([1],)),
        ("remove_orphaned_points", "remove_points", ()),
        ("add_outer_normals", "add_boundary_cells", ()),
    ],
)
def test_a_subclass_that_replaces_a_step_has_its_own_called(method, replaced, args):
    calls = []

    class Logged(Mesh):
        pass

    def logged(self, *a, **k):
        calls.append(a)
        return getattr(Mesh, replaced)(self, *a, **k)

    setattr(Logged, replaced, logged)
    mesh, expected = mixed(), mixed()
    mesh.__class__ = Logged
    getattr(mesh, method)(*args)
    getattr(expected, method)(*args)
    assert len(calls) == 1 and state(mesh) == state(expected)


class Injected(Exception):
    pass


class Fault:
    """Raises Injected at the k-th call of the hooks that `plant` puts into a
    mesh, once; no call counts while k is None."""

    def __init__(self):
        self.k, self.calls, self.fired = None, 0, False

    def hit(self):
        if self.k is None or self.fired:
            return
        if self.calls == self.k:
            self.fired = True
            raise Injected
        self.calls += 1


def raising_setattr(mesh, fault):
    """The mesh and its blocks of subclasses whose __setattr__ raises."""
    import meshio

    class RaisingMesh(type(mesh)):
        def __setattr__(self, name, value):
            fault.hit()
            super().__setattr__(name, value)

    class RaisingBlock(meshio.CellBlock):
        def __setattr__(self, name, value):
            fault.hit()
            super().__setattr__(name, value)

    mesh.__class__ = RaisingMesh
    for block in mesh.cells:
        block.__class__ = RaisingBlock


def raising_dicts(mesh, fault):
    """Data and sets in dicts whose __setitem__ raises."""

    class RaisingDict(dict):
        def __setitem__(self, key, value):
            fault.hit()
            super().__setitem__(key, value)

    for field in ("point_data", "cell_data", "point_sets", "cell_sets"):
        setattr(mesh, field, RaisingDict(getattr(mesh, field)))


def raising_keys(mesh, fault):
    """Data and set names whose __hash__ and __eq__ raise, two per dict, with
    one hash for all so that each lookup compares them."""

    class Key(str):
        def __hash__(self):
            fault.hit()
            return 0

        def __eq__(self, other):
            fault.hit()
            return str.__eq__(self, other)

    for field in ("point_data", "cell_data", "point_sets", "cell_sets"):
        entries = getattr(mesh, field)
        setattr(mesh, field, {})
        for name, value in entries.items():
            if name == "GLOBAL_ID":
                getattr(mesh, field)[name] = value
            else:
                getattr(mesh, field)[Key(name)] = value
                getattr(mesh, field)[Key(name + "'")] = copy.deepcopy(value)


FAULTS = {"subclass __setattr__": raising_setattr, "dict __setitem__": raising_dicts, "key __hash__, __eq__": raising_keys}

# The edits in which each fault lands on a change of the mesh.
FAULTED = [
    (edit, fault)
    for fault, edits in [
        ("subclass __setattr__", ["deduplicate_points", "remove_orphaned_points", "remove_points (whole and partial blocks)",
                                  "remove_points (by mask)", "remove_cells", "force_cell_order"]),
        ("dict __setitem__", ["deduplicate_points", "remove_orphaned_points", "remove_points (by mask)", "force_cell_order",
                              "add_boundary_cells", "add_outer_normals"]),
        ("key __hash__, __eq__", ["deduplicate_points", "remove_orphaned_points", "remove_points (by mask)",
                                  "force_cell_order", "add_boundary_cells", "add_outer_normals"]),
    ]
    for edit in edits
]


@pytest.mark.parametrize("name, fault", FAULTED)
def test_an_edit_whose_own_calls_raise_is_whole_or_untouched(name, fault):
    """Each call of a subclass's, a dict's or a key's own method raises in
    turn: the error reaches the caller and the mesh is one of the two."""
    make, edit = EDITS[name]

    def planted(k):
        mesh, hook = make(), Fault()
        FAULTS[fault](mesh, hook)
        hook.k = k
        return mesh, hook

    mesh, _ = planted(None)
    before = state(mesh)
    after, error = outcome(edit, mesh)
    assert after != before
    for k in range(1000):
        mesh, hook = planted(k)
        try:
            edit(mesh)
            raised = None
        except BaseException as e:
            raised = type(e)
        hook.k = None
        if not hook.fired:
            assert (state(mesh), raised) == (after, error)
            break
        assert raised in (Injected, error)
        assert state(mesh) in (before, after)
    else:
        pytest.fail("the edit never ran to its end")
    assert k > 0


# The edits whose commit has more than one step that can fail for want of memory.
@pytest.mark.parametrize("name", [name for name in EDITS if not name.startswith(("prune_z_0", "add_boundary_cells",
                                                                                 "add_outer_normals (facets"))])
def test_an_edit_short_of_memory_at_any_allocation_is_whole_or_untouched(name):
    """One allocation at a time fails, each in turn, in a child of its own,
    until the edit ends untouched by it several times running.  A child that
    dies (in NumPy, for one) leaves no mesh to look at."""
    from conftest import run_python

    result = run_python("""
        import json, os, resource, sys, _testcapi
        sys.path.insert(0, %r)
        # A child that dies leaves no core file behind.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        from test_mesh_interrupts import EDITS, outcome, state

        make, edit = EDITS[%r]
        before = state(make())
        after = outcome(edit, make())
        halves, k, clean = [], 0, 0
        while clean < 20:
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                mesh = make()
                _testcapi.set_nomemory(k, k + 1)
                raised = None
                try:
                    edit(mesh)
                except BaseException as e:
                    raised = type(e)
                finally:
                    _testcapi.remove_mem_hooks()
                now = state(mesh)
                os.write(w, bytes([now in (before, after[0]), (now, raised) == after]))
                os._exit(0)
            os.close(w)
            reported = os.read(r, 2)
            os.close(r)
            os.waitpid(pid, 0)
            if reported and not reported[0]:
                halves.append(k)
            clean = clean + 1 if reported[1:] == b"\\x01" else 0
            k += 1
        print(json.dumps({"allocations": k, "halves": halves}))
    """ % (os.path.dirname(os.path.abspath(__file__)), name))
    report = json.loads(result.stdout)
    assert report["halves"] == [] and report["allocations"] > 100, report


# NumPy 1.21 warns that it reads a nested list as a tuple of indices.
@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize("name", ["remove_points", "remove_orphaned_points"])
def test_block_data_in_a_list_is_refused_before_anything_changes(name):
    """Data to renumber in place that is a list: the error that NumPy gives
    the formulation (by the assignment into the list, or with older NumPy
    before, by indexing with it), with the mesh as it was."""
    import mesh_formulation

    args = ([5],) if name == "remove_points" else ()
    mesh, formulated = mixed(), mixed()
    for m in (mesh, formulated):
        m.cells[1].data = m.cells[1].data.tolist()
    before = state(mesh)
    with pytest.raises(Exception) as expected:
        getattr(mesh_formulation, name)(formulated, *args)
    with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
        getattr(mesh, name)(*args)
    assert state(mesh) == before


@pytest.mark.parametrize(
    "views",
    [
        lambda a: (a, a[:1]),
        lambda a: (a, a.view()),
        lambda a: (a[:2], a[1:]),
        lambda a: (a, a.T),
    ],
    ids=["a, a[:1]", "a, a.view()", "a[:2], a[1:]", "a, a.T"],
)
def test_blocks_that_share_memory_are_renumbered_once(views):
    a = np.array([[1, 2, 3], [2, 3, 4], [3, 4, 5]])
    first, second = views(a)
    mesh = Mesh(np.zeros((6, 3)), [("triangle", first), ("triangle", second)])
    copies = Mesh(np.zeros((6, 3)), [("triangle", first.copy()), ("triangle", second.copy())])
    mesh.remove_points([0])
    copies.remove_points([0])
    assert mesh.cells[0].data is first and mesh.cells[1].data is second
    for block, expected in zip(mesh.cells, copies.cells):
        assert block.data.dtype == expected.data.dtype and block.data.tolist() == expected.data.tolist()
    assert a.tolist() == [[0, 1, 2], [1, 2, 3], [2, 3, 4]]
