"""Every Mesh edit, interrupted, leaves the mesh as it was or as it will be."""
import copy
import json
import os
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
