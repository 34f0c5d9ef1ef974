"""Native work while another thread rewrites its inputs.

`run(case)` builds a mesh, starts a thread that keeps writing values over the
arrays that the case's operation reads (other valid indices, or indices out
of range, NaN, masks flipped, each followed by the arrays' own values), and
calls the operation for about a second.  Whatever a call gives, a result or an exception of the
interpreter, the process must go on: a kernel that trusted a second read of
those arrays would touch memory out of bounds.
"""
import os
import tempfile
import threading
import time

import numpy as np

import quorvex
from grids import SIX_TETRAHEDRA, grid
from quorvex.io import ansys, permas

OUT_OF_RANGE = [-1, 2 ** 40]
NOT_FINITE = [np.nan, np.inf, -1e300]


class Churn(threading.Thread):
    """Writes each of a target's values over it, each followed by its own ones."""

    def __init__(self, targets):
        super().__init__(daemon=True)
        self.targets = [(array, [v for value in values for v in (value, array.copy())]) for array, values in targets]
        self.running = True

    def run(self):
        while self.running:
            for array, values in self.targets:
                for value in values:
                    array[...] = value

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.join()


def tetrahedra(cubes):
    points, hexahedra = grid(cubes)
    return points, hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)


def with_tetrahedra(call, cubes=30, churn_points=False, out_of_range=True):
    """A case whose operation reads a tetrahedral grid's cells (and points)."""
    points, cells = tetrahedra(cubes)
    # A last valid index everywhere: rows that all land in one place.
    targets = [(cells, [len(points) - 1] + (OUT_OF_RANGE if out_of_range else []))]
    if churn_points:
        targets.append((points, list(NOT_FINITE)))

    def operate():
        call(quorvex.Mesh(points, [("tetra", cells)]))

    return targets, operate


def remove_points():
    points, cells = tetrahedra(30)
    mask = points[:, 0] < 15
    targets = [(mask, [True, False]), (cells, [len(points) - 1] + OUT_OF_RANGE), (points, [np.nan])]
    return targets, lambda: quorvex.Mesh(points, [("tetra", cells)]).remove_points(mask)


def remove_cells():
    points, cells = tetrahedra(30)
    mask = np.random.default_rng(0).random(len(cells)) < 0.5
    targets = [(mask, [True, False]), (cells, OUT_OF_RANGE)]
    return targets, lambda: quorvex.Mesh(points, [("tetra", cells)]).remove_cells([mask])


def deduplicate_points(tol):
    points, cells = tetrahedra(30)
    members = np.arange(0, len(points), 7)
    points = np.vstack([points, points + 1e-9])
    targets = [(points, NOT_FINITE + [-0.0]), (cells, OUT_OF_RANGE), (members, OUT_OF_RANGE)]

    def operate():
        quorvex.Mesh(points, [("tetra", cells)], point_sets={"s": members}).deduplicate_points(tol)

    return targets, operate


def force_cell_order():
    points, hexahedra = grid(50)
    targets = [(hexahedra, [len(points) - 1]), (points, list(NOT_FINITE))]
    return targets, lambda: quorvex.Mesh(points, [("hexahedron", hexahedra)]).force_cell_order(2)


def grid_conversion():
    from quorvex._pyvista import convert_to_pyvista_mesh

    return with_tetrahedra(convert_to_pyvista_mesh)


def writer(write, suffix):
    path = os.path.join(tempfile.mkdtemp(), "churned" + suffix)
    return with_tetrahedra(lambda mesh: write(path, mesh), cubes=12, churn_points=True)


CASES = {
    "add_boundary_cells": lambda: with_tetrahedra(quorvex.Mesh.add_boundary_cells, out_of_range=False),
    "extract_boundary_mesh": lambda: with_tetrahedra(quorvex.extract_boundary_mesh, out_of_range=False),
    "force_cell_order": force_cell_order,
    "remove_points": remove_points,
    "remove_cells": remove_cells,
    "remove_orphaned_points": lambda: with_tetrahedra(quorvex.Mesh.remove_orphaned_points),
    "deduplicate_points": lambda: deduplicate_points(1e-6),
    "deduplicate_points (tol 0)": lambda: deduplicate_points(0.0),
    "convert_to_pyvista_mesh": grid_conversion,
    "ansys.write": lambda: writer(lambda path, mesh: ansys.write(path, mesh, binary=False), ".msh"),
    "permas.write": lambda: writer(permas.write, ".post"),
}


def run(case, seconds=1.0):
    targets, operate = CASES[case]()
    calls = 0
    with Churn(targets):
        deadline = time.monotonic() + seconds
        while calls < 3 or time.monotonic() < deadline:
            calls += 1
            try:
                operate()
            except Exception:  # as good an outcome of a race as a result
                pass
    print("survived", calls)
