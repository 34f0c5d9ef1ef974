"""Mesh editing methods against their formulation written directly in NumPy/npx.

The meshes: a jittered tetrahedral grid (56 cubes per side, six tetrahedra
each: 1,053,696 cells, 185,193 points) and a hexahedral grid (100 cubes per
side: 1,000,000 cells, 1,030,301 points, for force_cell_order). Each method
runs on a fresh copy of its mesh, in turn with the formulation (the functions
of tests/python/mesh_formulation.py, which the tests hold the methods to);
times are the best of several runs.

Peak memory is measured in a fresh interpreter per method and side, as the
growth of its peak resident size over its size just before the call (the
peak is reset through /proc/self/clear_refs), the least of three; the
allocator is told to give large blocks back to the system at once, so that
the figure is what the call itself holds at its peak.
"""
import copy
import ctypes
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import mesh_formulation as formulation  # noqa: E402
from grids import SIX_TETRAHEDRA, grid  # noqa: E402
from quorvex import Mesh  # noqa: E402

MIB = 1024.0 * 1024.0


def jittered_grid(cubes, rng):
    points, hexahedra = grid(cubes)
    points += rng.uniform(-0.3, 0.3, points.shape)
    return points, hexahedra


def case(name, small=False):
    """The mesh and the arguments of a benchmark case, the same in every
    process; a small one to warm up with."""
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
    raise KeyError(name)


CASES = ["add_boundary_cells", "force_cell_order", "deduplicate_points", "deduplicate_points (tol 0)",
         "remove_points", "remove_orphaned_points", "remove_cells", "add_outer_normals", "prune_z_0"]


def method_of(name):
    return name.split(" ")[0]


def run(name, side, mesh, args):
    method = method_of(name)
    if side == "quorvex":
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


def peak(name, side, runs=3):
    """The least of several measurements: what a call needs, without the noise
    of the interpreter's own small allocations."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536", MALLOC_TRIM_THRESHOLD_="0")
    command = [sys.executable, os.path.abspath(__file__), "--peak", name, side]
    return min(int(subprocess.check_output(command, env=env)) for _ in range(runs))


def main():
    print(__doc__.split("\n\n")[0])
    print()
    header = "{:28} {:>10} {:>12} {:>7}   {:>10} {:>12} {:>7}".format(
        "method", "quorvex", "formulation", "speed", "quorvex", "formulation", "memory")
    print(header)
    print("{:28} {:>10} {:>12} {:>7}   {:>10} {:>12} {:>7}".format("", "ms", "ms", "x", "peak MiB", "peak MiB", "ratio"))
    for name in CASES:
        runs = 3 if name in ("force_cell_order", "add_boundary_cells") or name.startswith("deduplicate") else 5
        ours, theirs = best_times(name, runs)
        ours_peak, theirs_peak = peak(name, "quorvex"), peak(name, "formulation")
        print("{:28} {:10.1f} {:12.1f} {:7.1f}   {:10.1f} {:12.1f} {:7.2f}".format(
            name, ours * 1e3, theirs * 1e3, theirs / ours, ours_peak / MIB, theirs_peak / MIB,
            ours_peak / theirs_peak if theirs_peak else float("nan")))
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--peak"]:
        print(measure_peak(sys.argv[2], sys.argv[3]))
    else:
        main()
