"""The editing operations of Mesh written directly with NumPy and npx.

The tests compare the methods against these functions, and bench/mesh_ops.py
times them against each other. Each function changes the meshio mesh that it
is given, as the method of the same name does.
"""
import meshio
import npx
import numpy as np

# The facets of each cell type: facet type and local node positions.
FACETS = {
    "line": [("vertex", [[0], [1]])],
    "line3": [("vertex", [[0], [1]])],
    "triangle": [("line", [[0, 1], [1, 2], [2, 0]])],
    "triangle6": [("line3", [[0, 1, 3], [1, 2, 4], [2, 0, 5]])],
    "quad": [("line", [[0, 1], [1, 2], [2, 3], [3, 0]])],
    "quad8": [("line3", [[0, 1, 4], [1, 2, 5], [2, 3, 6], [3, 0, 7]])],
    "tetra": [("triangle", [[0, 1, 3], [1, 2, 3], [2, 0, 3], [0, 2, 1]])],
    "tetra10": [("triangle6", [[0, 1, 3, 4, 8, 7], [1, 2, 3, 5, 9, 8], [2, 0, 3, 6, 7, 9], [0, 2, 1, 6, 5, 4]])],
    "hexahedron": [("quad", [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]])],
    "hexahedron20": [("quad8", [
        [0, 3, 2, 1, 11, 10, 9, 8], [4, 5, 6, 7, 12, 13, 14, 15], [0, 1, 5, 4, 8, 17, 12, 16],
        [1, 2, 6, 5, 9, 18, 13, 17], [2, 3, 7, 6, 10, 19, 14, 18], [3, 0, 4, 7, 11, 16, 15, 19]])],
    "wedge": [("triangle", [[0, 1, 2], [3, 5, 4]]), ("quad", [[0, 2, 5, 3], [0, 3, 4, 1], [1, 4, 5, 2]])],
    "pyramid": [("triangle", [[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]), ("quad", [[0, 3, 2, 1]])],
}

HEXAHEDRON_EDGES = [[0, 1], [1, 2], [2, 3], [3, 0], [4, 5], [5, 6], [6, 7], [7, 4], [0, 4], [1, 5], [2, 6], [3, 7]]


def filter_members(entry, keep):
    """A set entry after removal: index entries lose the removed members and
    are renumbered, Boolean entries with one value per item are selected."""
    members = np.asarray(entry)
    if members.dtype == bool and members.shape == keep.shape:
        return members[keep]
    if members.size == 0:
        return entry
    if np.issubdtype(members.dtype, np.integer):
        new_position = np.cumsum(keep) - 1
        return new_position[members[keep[members]]].astype(members.dtype)
    return members[keep]


def remove_cells(mesh, mask, invert_mask=False):
    if not mesh.cells:
        return
    masks = []
    for idx, cell_block in enumerate(mesh.cells):
        cb_mask = np.asarray(mask(cell_block) if callable(mask) else mask[idx])
        if invert_mask:
            cb_mask = ~cb_mask
        if cb_mask.shape not in [(len(cell_block),), ()]:
            raise ValueError(
                "Expected cell mask of shape ({},) or (),got shape {}.".format(len(cell_block), cb_mask.shape))
        masks.append(cb_mask)
    new_cells, new_data, new_cell_data, new_cell_sets = [], [], {}, {}
    for idx, (cell_block, cb_mask) in enumerate(zip(mesh.cells, masks)):
        if np.all(cb_mask):
            continue
        new_cells.append(cell_block)
        if not np.any(cb_mask):
            new_data.append(None)
            for key, value in mesh.cell_data.items():
                new_cell_data.setdefault(key, []).append(value[idx])
            for key, value in mesh.cell_sets.items():
                new_cell_sets.setdefault(key, []).append(value[idx])
            continue
        keep = ~cb_mask
        new_data.append(cell_block.data[keep])
        for key, value in mesh.cell_data.items():
            new_cell_data.setdefault(key, []).append(None if value[idx] is None else value[idx][keep])
        for key, value in mesh.cell_sets.items():
            new_cell_sets.setdefault(key, []).append(None if value[idx] is None else filter_members(value[idx], keep))
    for cell_block, data in zip(new_cells, new_data):
        if data is not None:
            cell_block.data = data
    mesh.cells = new_cells
    mesh.cell_data = new_cell_data
    mesh.cell_sets = new_cell_sets
    for key in [key for key, value in mesh.cell_data.items() if all(v is None for v in value)]:
        del mesh.cell_data[key]


def remove_points(mesh, mask):
    mask = np.asarray(mask)
    if np.issubdtype(mask.dtype, np.integer):
        indices = mask
        mask = np.zeros(len(mesh.points), dtype=bool)
        mask[indices] = True
    if mask.shape != (len(mesh.points),):
        raise ValueError("Point mask has incorrect size. Expected ({},), got {}.".format(len(mesh.points), mask.shape))
    remove_cells(mesh, lambda cell_block: np.any(mask[cell_block.data], axis=1))
    if "GLOBAL_ID" in mesh.point_data:
        n = len(mesh.point_data["GLOBAL_ID"])
        assert np.all(mesh.point_data["GLOBAL_ID"] == np.arange(1, n + 1))
    mesh.points = np.delete(mesh.points, mask, axis=0)
    mesh.point_data = {key: np.delete(value, mask, axis=0) for key, value in mesh.point_data.items()}
    if "GLOBAL_ID" in mesh.point_data:
        mesh.point_data["GLOBAL_ID"] = np.arange(1, len(mesh.points) + 1)
    cs = np.cumsum(mask)
    new_idx = np.arange(len(cs)) - cs
    for cell_block in mesh.cells:
        cell_block.data[...] = new_idx[cell_block.data]
    for key, value in mesh.point_sets.items():
        mesh.point_sets[key] = filter_members(value, ~mask)


def remove_orphaned_points(mesh):
    is_orphaned_point = np.ones(len(mesh.points), dtype=bool)
    for cell_block in mesh.cells:
        is_orphaned_point[cell_block.data] = False
    remove_points(mesh, is_orphaned_point)


def deduplicate_points(mesh, tol):
    num_points_before = len(mesh.points)
    unique_points, idx, inv = npx.unique(mesh.points, tol=tol, axis=0, return_index=True, return_inverse=True)
    mesh.points = unique_points
    num_removed_points = num_points_before - len(mesh.points)
    mesh.cells = [meshio.CellBlock(cell_block.type, inv[cell_block.data]) for cell_block in mesh.cells]
    for key, value in mesh.point_data.items():
        mesh.point_data[key] = value[idx]
    for key, value in mesh.point_sets.items():
        mesh.point_sets[key] = inv[value]
    return num_removed_points


def prune_z_0(mesh, tol=1e-13):
    if mesh.points.shape[0] == 0:
        return
    if mesh.points.shape[1] == 3 and np.all(np.abs(mesh.points[:, 2]) < tol):
        mesh.points = mesh.points[:, :2]


def edge_means(values, unique_edges):
    return (values[unique_edges[:, 0]] + values[unique_edges[:, 1]]) / 2


def force_cell_order(mesh, order):
    assert order == 2
    if len(mesh.cells) != 1 or mesh.cells[0].type != "hexahedron":
        raise ValueError("Only works for one hex cell block")
    for key, value in mesh.point_data.items():
        if key != "GLOBAL_ID" and not np.issubdtype(np.asarray(value).dtype, np.floating):
            raise ValueError(key)
    cells = mesh.cells[0].data.T
    num_cells = cells.shape[1]
    edges = np.array([[cells[a], cells[b]] for a, b in HEXAHEDRON_EDGES])
    edges = np.moveaxis(edges, 0, 1).reshape(2, -1).T
    edges = np.sort(edges, axis=1)
    unique_edges, inv = npx.unique_rows(edges, return_inverse=True)
    midpoints = edge_means(mesh.points, unique_edges)
    num_points = len(mesh.points)
    mesh.points = np.vstack([mesh.points, midpoints])
    midpoint_edges_idx = np.arange(num_points, num_points + len(midpoints))
    local_idx = midpoint_edges_idx[inv.reshape(12, num_cells)]
    hex20_cells = np.vstack([cells, local_idx]).T
    mesh.cells = [meshio.CellBlock("hexahedron20", hex20_cells)]
    for key, value in mesh.point_data.items():
        value = np.asarray(value)
        if key == "GLOBAL_ID":
            more = np.arange(num_points + 1, len(mesh.points) + 1, dtype=value.dtype)
        else:
            more = edge_means(value, unique_edges)
        mesh.point_data[key] = np.concatenate([value, more])


def add_boundary_cells(mesh):
    all_facets = {}
    for cell_block in mesh.cells:
        if cell_block.type not in FACETS:
            raise ValueError("extract_boundary() doesn't work for {} cells".format(cell_block.type))
    for cell_block in mesh.cells:
        for facet_type, positions in FACETS[cell_block.type]:
            positions = np.array(positions)
            table = np.moveaxis(cell_block.data.T[positions], 0, 1).reshape(positions.shape[1], -1).T
            all_facets.setdefault(facet_type, []).append(table)
    added = []
    for facet_type, tables in all_facets.items():
        facets = np.vstack(tables)
        sorted_facets = np.sort(facets, axis=1)
        _, idx, counts = npx.unique_rows(sorted_facets, return_index=True, return_counts=True)
        added.append(meshio.CellBlock(facet_type, facets[idx[counts == 1]], tags=["boundary"]))
    if not added:
        return
    mesh.cells.extend(added)
    for key in mesh.cell_data:
        mesh.cell_data[key] = list(mesh.cell_data[key]) + [None] * len(added)
    for key in mesh.cell_sets:
        mesh.cell_sets[key] = list(mesh.cell_sets[key]) + [None] * len(added)


def add_outer_normals(mesh):
    if not any("boundary" in cell_block.tags for cell_block in mesh.cells):
        add_boundary_cells(mesh)
    d = mesh.points.shape[1]
    outer_normals = []
    for cell_block in mesh.cells:
        if "boundary" not in cell_block.tags:
            outer_normals.append(None)
            continue
        if cell_block.type in ("line", "line3"):
            if d != 2:
                outer_normals.append(None)
                continue
            cell_coords = mesh.points[cell_block.data]
            e = cell_coords[:, 1] - cell_coords[:, 0]
            normals = np.array([e[:, 1], -e[:, 0]])
        elif cell_block.type in ("triangle", "triangle6", "quad", "quad8"):
            if d != 3:
                outer_normals.append(None)
                continue
            cell_coords = mesh.points[cell_block.data]
            normals = np.cross(cell_coords[:, 1] - cell_coords[:, 0], cell_coords[:, 2] - cell_coords[:, 1], axis=1).T
        else:
            raise RuntimeError("Cannot handle boundary for `{}` yet.".format(cell_block.type))
        normals /= np.sqrt(np.einsum("ij,ij->j", normals, normals))
        outer_normals.append(normals.T)
    mesh.cell_data["outer normals"] = outer_normals
