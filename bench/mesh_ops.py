"""Mesh editing methods and free mesh operations against their formulation
written directly in NumPy/npx.

The meshes: a jittered tetrahedral grid (56 cubes per side, six tetrahedra
each: 1,053,696 cells, 185,193 points; for deduplicate_points in grid order
the same grid unjittered, followed by a copy of its points 1e-14 away), a
hexahedral grid (100 cubes per side: 1,000,000 cells, 1,030,301 points, for
force_cell_order), and for
merge_meshes ten tetrahedral grids of 26 cubes per side side by side
(105,456 cells each, 1,054,560 together); the cases named "Fortran order"
have their points and cells in that order, as transposing or permuting
columns gives them. Each method runs on a fresh copy of
its mesh, in turn with the formulation (the functions of
tests/python/mesh_formulation.py, which the tests hold the methods to; the
free operations are composed of them below as the operations are of the
methods); times are the best of several runs.

Peak memory is measured in a fresh interpreter per method and side, as the
growth of its peak resident size over its size just before the call (the
peak is reset through /proc/self/clear_refs), the least of five; the
allocator is told to give large blocks back to the system at once, so that
the figure is what the call itself holds at its peak.
"""
import copy
import ctypes
import os
import subprocess
import sys
import time

# None of the operations uses BLAS, whose idle threads would only compete for
# the cores (here and in every process started for a peak).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import meshio  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import mesh_formulation as formulation  # noqa: E402
from grids import SIX_TETRAHEDRA, grid  # noqa: E402
import quorvex  # noqa: E402
from quorvex import Mesh  # noqa: E402

MIB = 1024.0 * 1024.0


# --- the free operations, composed of the formulations of the methods ---------


def topological_dim(mesh):
    return max(cell_block.dim for cell_block in mesh.cells) if mesh.cells else 0


def extract_boundary_mesh(mesh):
    mesh = mesh.copy()
    formulation.remove_cells(mesh, lambda cell_block: cell_block.dim < topological_dim(mesh))
    formulation.add_boundary_cells(mesh)
    formulation.remove_cells(mesh, lambda cell_block: cell_block.dim != topological_dim(mesh) - 1)
    formulation.remove_orphaned_points(mesh)
    return mesh


def extract_submesh(mesh, point_mask=None, cell_mask=None):
    mesh = mesh.copy()
    if cell_mask is None:
        formulation.remove_points(mesh, ~np.asarray(point_mask))
    else:
        formulation.remove_cells(mesh, cell_mask, invert_mask=True)
    return mesh


def merge_meshes(meshes):
    out_points, out_cells, out_cell_data, n = [], [], {}, 0
    for mesh in meshes:
        out_points.append(mesh.points)
        out_cells += [meshio.CellBlock(cell_block.type, cell_block.data + n) for cell_block in mesh.cells]
        n += len(mesh.points)
        for name, entries in mesh.cell_data.items():
            out_cell_data.setdefault(name, []).extend(entries)
    return Mesh(np.vstack(out_points), out_cells, cell_data=out_cell_data)


FREE_OPERATIONS = {"extract_boundary_mesh": extract_boundary_mesh, "extract_submesh": extract_submesh,
                   "merge_meshes": merge_meshes}


def jittered_grid(cubes, rng):
    points, hexahedra = grid(cubes)
    points += rng.uniform(-0.3, 0.3, points.shape)
    return points, hexahedra


FORTRAN = ", Fortran order"


def case(name, small=False):
    """The mesh and the arguments of a benchmark case, the same in every
    process; a small one to warm up with.  A name ending in FORTRAN is the
    case of the name before it with points and cells in Fortran order, as
    transposing or permuting columns gives them."""
    if name.endswith(FORTRAN):
        mesh, args = case(name[:-len(FORTRAN)], small)
        mesh.points = np.asfortranarray(mesh.points)
        for cell_block in mesh.cells:
            cell_block.data = np.asfortranarray(cell_block.data)
        return mesh, args
    if name == "merge_meshes (ten)":
        return merge_case(small)
    rng = np.random.default_rng(0)
    if name == "force_cell_order":
        points, hexahedra = jittered_grid(3 if small else 100, rng)
        return Mesh(points, [("hexahedron", hexahedra)]), (2,)
    points, hexahedra = jittered_grid(3 if small else 56, rng)
    mesh = Mesh(points, [("tetra", hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4))])
    if name == "add_boundary_cells":
        return mesh, ()
    if name == "add_outer_normals":
        mesh.add_boundary_cells()
        return mesh, ()
    if name.startswith("deduplicate_points (grid order"):
        # The points as a structured grid stores them, then their copies.
        points, hexahedra = grid(3 if small else 56)
        tetra = hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)
        n = len(points)
        mesh = Mesh(np.vstack([points, points + 1e-14]), [("tetra", tetra + n * rng.integers(0, 2, tetra.shape))])
        return mesh, (0.0 if "tol 0" in name else 1e-10,)
    if name.startswith("deduplicate_points"):
        # Every point stored twice, the copies a little apart; cells use either.
        n = len(mesh.points)
        mesh.points = np.vstack([mesh.points, mesh.points + rng.uniform(-1e-9, 1e-9, mesh.points.shape)])
        mesh.cells[0].data += n * rng.integers(0, 2, mesh.cells[0].data.shape)
        return mesh, (1e-6 if name == "deduplicate_points" else 0.0,)
    if name == "remove_points":
        return mesh, (mesh.points[:, 0] < 5.0,)
    if name == "remove_orphaned_points":
        mesh.cells[0].data = mesh.cells[0].data[rng.random(len(mesh.cells[0])) < 0.7]
        return mesh, ()
    if name == "remove_cells":
        return mesh, ([rng.random(len(mesh.cells[0])) < 0.1],)
    if name == "prune_z_0":
        mesh.points[:, 2] = 0.0
        return mesh, ()
    if name == "extract_boundary_mesh":
        return mesh, ()
    if name == "extract_submesh (points)":
        return mesh, (mesh.points[:, 0] < 28.0,)
    if name == "extract_submesh (cells)":
        return mesh, (None, [rng.random(len(mesh.cells[0])) < 0.5])
    raise KeyError(name)


def merge_case(small):
    """Ten tetrahedral grids side by side, each with a cell data array."""
    rng = np.random.default_rng(0)
    cubes = 2 if small else 26
    meshes = []
    for k in range(10):
        points, hexahedra = jittered_grid(cubes, rng)
        points[:, 0] += k * cubes
        tetra = hexahedra[:, SIX_TETRAHEDRA].reshape(-1, 4)
        meshes.append(Mesh(points, [("tetra", tetra)], cell_data={"material": [np.full(len(tetra), k)]}))
    return meshes, ()


CASES = ["add_boundary_cells", "force_cell_order", "deduplicate_points", "deduplicate_points (tol 0)",
         "deduplicate_points (grid order)", "deduplicate_points (grid order, tol 0)",
         "remove_points", "remove_orphaned_points", "remove_cells", "add_outer_normals", "prune_z_0",
         "extract_boundary_mesh", "extract_submesh (points)", "extract_submesh (cells)", "merge_meshes (ten)"]
CASES += [name + FORTRAN for name in [
    "add_boundary_cells", "force_cell_order", "deduplicate_points", "deduplicate_points (tol 0)",
    "remove_points", "remove_orphaned_points", "remove_cells", "extract_boundary_mesh",
    "extract_submesh (points)", "extract_submesh (cells)"]]


# Fewer runs for the slow formulations, more for the quick calls, whose
# times the machine's other work blurs the most.
RUNS = {"force_cell_order": 3, "add_boundary_cells": 3, "deduplicate_points": 3, "extract_boundary_mesh": 3,
        "merge_meshes": 15}


def method_of(name):
    return name.split(" ")[0].rstrip(",")


def run(name, side, mesh, args):
    method = method_of(name)
    if method in FREE_OPERATIONS:
        operation = getattr(quorvex, method) if side == "quorvex" else FREE_OPERATIONS[method]
        operation(mesh, *args)
    elif side == "quorvex":
        getattr(mesh, method)(*args)
    else:
        getattr(formulation, method)(mesh, *args)


def best_times(name, runs):
    mesh, args = case(name)
    times = {"quorvex": float("inf"), "formulation": float("inf")}
    for _ in range(runs):
        for side in times:
            work = copy.deepcopy(mesh)
            start = time.perf_counter()
            run(name, side, work, args)
            times[side] = min(times[side], time.perf_counter() - start)
            del work
    return times["quorvex"], times["formulation"]


def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def measure_peak(name, side):
    """In this process: the peak growth of the resident size during the call.
    A call on a small mesh first brings in the code that the call runs."""
    run(name, side, *case(name, small=True))
    mesh, args = case(name)
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    run(name, side, mesh, args)
    return status("VmHWM") - before


def peak(name, side, runs=5):
    """The least of several measurements: what a call needs, without the noise
    of the interpreter's own small allocations."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    command = [sys.executable, os.path.abspath(__file__), "--peak", name, side]
    return min(int(subprocess.check_output(command, env=env)) for _ in range(runs))


def main(names):
    print(__doc__.split("\n\n")[0])
    print()
    header = "{:44} {:>10} {:>12} {:>7}   {:>10} {:>12} {:>7}".format(
        "method", "quorvex", "formulation", "speed", "quorvex", "formulation", "memory")
    print(header)
    print("{:44} {:>10} {:>12} {:>7}   {:>10} {:>12} {:>7}".format("", "ms", "ms", "x", "peak MiB", "peak MiB", "ratio"))
    for name in names or CASES:
        ours, theirs = best_times(name, RUNS.get(method_of(name), 5))
        ours_peak, theirs_peak = peak(name, "quorvex"), peak(name, "formulation")
        print("{:44} {:10.1f} {:12.1f} {:7.2f}   {:10.1f} {:12.1f} {:7.2f}".format(
            name, ours * 1e3, theirs * 1e3, theirs / ours, ours_peak / MIB, theirs_peak / MIB,
            ours_peak / theirs_peak if theirs_peak else float("nan")))
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        print(measure_peak(sys.argv[2], sys.argv[3]))
    else:
        main(sys.argv[1:])  # the names of some cases, or none for all
