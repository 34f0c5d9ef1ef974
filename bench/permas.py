"""PERMAS dat reading and writing: quorvex against meshio's own permas module.

A generated tetrahedral mesh is written and read by both in the same run;
the figures are the best of a few repetitions.
"""
import os
import tempfile
import time

import numpy as np
from meshio.permas import _permas as meshio_permas

import quorvex
from quorvex.io import permas

REPEAT = 3


def tetra_mesh(n):
    """A jittered n x n x n grid of cubes, six tetrahedra each."""
    ticks = np.linspace(0.0, 1.0, n + 1)
    x, y, z = np.meshgrid(ticks, ticks, ticks, indexing="ij")
    points = np.column_stack([x.ravel(), y.ravel(), z.ravel()])
    points += np.random.default_rng(0).uniform(-0.2, 0.2, points.shape) / n
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    corner = lambda di, dj, dk: ((i + di) * (n + 1) + (j + dj)) * (n + 1) + (k + dk)
    c = [corner(*d).ravel() for d in [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]]
    tets = [(0, 1, 2, 6), (0, 2, 3, 6), (0, 3, 7, 6), (0, 7, 4, 6), (0, 4, 5, 6), (0, 5, 1, 6)]
    cells = np.concatenate([np.column_stack([c[a], c[b], c[d], c[e]]) for a, b, d, e in tets])
    return quorvex.Mesh(points, [("tetra", cells)])


def best(function, *args):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        function(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    mesh = tetra_mesh(48)
    print("mesh: %d points, %d tetrahedra" % (len(mesh.points), len(mesh.cells[0])))
    with tempfile.TemporaryDirectory() as tmp:
        ours, theirs = os.path.join(tmp, "ours.post"), os.path.join(tmp, "theirs.post")
        t_write_ours = best(permas.write, ours, mesh)
        t_write_theirs = best(meshio_permas.write, theirs, mesh)
        t_read_ours = best(permas.read, ours)
        t_read_theirs = best(meshio_permas.read, ours)
        size = os.path.getsize(ours) / 2 ** 20
    print("file: %.1f MiB" % size)
    print("write  quorvex %7.3f s   meshio %7.3f s   ratio %6.1fx  (target: at least 10x)"
          % (t_write_ours, t_write_theirs, t_write_theirs / t_write_ours))
    print("read   quorvex %7.3f s   meshio %7.3f s   ratio %6.1fx  (target: at least 30x)"
          % (t_read_ours, t_read_theirs, t_read_theirs / t_read_ours))


if __name__ == "__main__":
    main()
