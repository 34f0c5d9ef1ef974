"""The PyVista grid of a mesh: quorvex against the same conversion written
with NumPy, block by block, in the same run.

Two figures: the arrays handed to the grid (where the native connectivity
counts), and the whole conversion with VTK building the grid. The figures
are the best of a few repetitions.
"""
import numpy as np
import pyvista
from meshio._vtk_common import meshio_to_vtk_type
from meshio.vtk._vtk_42 import vtk_type_to_numnodes

from permas import best, tetra_mesh
from quorvex._pyvista import convert_to_pyvista_mesh


def numpy_conversion(mesh):
    """The conversion as NumPy operations on whole blocks (VTK 9 or later)."""
    cells, cell_type = [], []
    for c in mesh.cells:
        vtk_type = meshio_to_vtk_type[c.type]
        numnodes = vtk_type_to_numnodes[vtk_type]
        cells.append(np.ravel(np.hstack([np.full((len(c), 1), numnodes), c.data])))
        cell_type.append(np.full(len(c), vtk_type))
    cell_data = {name: np.concatenate(arrays) for name, arrays in mesh.cell_data.items()}
    points = mesh.points
    if points.shape[1] == 2:
        points = np.hstack([points, np.zeros((len(points), 1))])
    grid = pyvista.UnstructuredGrid(
        np.concatenate(cells), np.concatenate(cell_type), np.array(points, dtype=np.float64)
    )
    grid.point_data.update({name: np.array(v, dtype=np.float64) for name, v in mesh.point_data.items()})
    grid.cell_data.update(cell_data)
    grid._post_file_load_processing()
    return grid


class Stop(Exception):
    pass


def until_the_grid(convert, mesh):
    """Runs `convert` up to the grid's constructor."""
    real = pyvista.UnstructuredGrid

    def made(*args):
        raise Stop

    pyvista.UnstructuredGrid = made
    try:
        convert(mesh)
    except Stop:
        pass
    finally:
        pyvista.UnstructuredGrid = real


def main():
    mesh = tetra_mesh(64)
    print("mesh: %d points, %d tetrahedra" % (len(mesh.points), len(mesh.cells[0])))
    for dtype in (np.int64, np.int32):
        mesh.cells[0].data = mesh.cells[0].data.astype(dtype)
        ours = convert_to_pyvista_mesh(mesh)
        assert np.array_equal(ours.cells, numpy_conversion(mesh).cells)
        arrays = [best(until_the_grid, f, mesh) for f in (convert_to_pyvista_mesh, numpy_conversion)]
        whole = [best(f, mesh) for f in (convert_to_pyvista_mesh, numpy_conversion)]
        for label, (t_ours, t_numpy) in (("arrays", arrays), ("grid", whole)):
            print("%-6s %-6s quorvex %7.3f s   numpy %7.3f s   ratio %5.2fx"
                  % (np.dtype(dtype).name, label, t_ours, t_numpy, t_numpy / t_ours))


if __name__ == "__main__":
    main()
