"""Structured grids of cubes, as hexahedra or tetrahedra, for tests and benchmarks."""
import numpy as np

# The six tetrahedra around the diagonal 0-6 of a cube numbered 0-1-2-3
# below and 4-5-6-7 above.
SIX_TETRAHEDRA = [[0, 1, 2, 6], [0, 2, 3, 6], [0, 3, 7, 6], [0, 7, 4, 6], [0, 4, 5, 6], [0, 5, 1, 6]]


def grid(cubes):
    """The points of a grid of cubes**3 unit cubes, and the cubes as hexahedra."""
    n = cubes + 1
    axis = np.arange(n, dtype=float)
    points = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1).reshape(-1, 3)
    i = np.arange(n ** 3).reshape(n, n, n)
    corners = [i[:-1, :-1, :-1], i[1:, :-1, :-1], i[1:, 1:, :-1], i[:-1, 1:, :-1],
               i[:-1, :-1, 1:], i[1:, :-1, 1:], i[1:, 1:, 1:], i[:-1, 1:, 1:]]
    return points, np.stack(corners, axis=-1).reshape(-1, 8)
