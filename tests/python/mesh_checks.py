"""Comparisons of whole meshes for the tests of the free mesh operations."""
import contextlib
import copy

import numpy as np


def assert_same_value(actual, expected, where="value"):
    """Equal, with arrays compared by dtype, shape and contents."""
    if isinstance(expected, np.ndarray):
        assert isinstance(actual, np.ndarray), where
        assert actual.dtype == expected.dtype, where
        np.testing.assert_array_equal(actual, expected, err_msg=where)
    elif isinstance(expected, dict):
        assert list(actual) == list(expected), where
        for key in expected:
            assert_same_value(actual[key], expected[key], "%s[%r]" % (where, key))
    elif isinstance(expected, list):
        assert isinstance(actual, list) and len(actual) == len(expected), where
        for k, (a, e) in enumerate(zip(actual, expected)):
            assert_same_value(a, e, "%s[%d]" % (where, k))
    else:
        assert actual == expected, where


def assert_same_mesh(actual, expected):
    """Equal points, blocks (type, data, tags), data and sets."""
    assert type(actual) is type(expected)
    assert_same_value(actual.points, expected.points, "points")
    assert len(actual.cells) == len(expected.cells), "cells"
    for k, (a, e) in enumerate(zip(actual.cells, expected.cells)):
        assert (a.type, a.tags) == (e.type, e.tags), k
        assert_same_value(a.data, e.data, "cells[%d].data" % k)
    for field in ["point_data", "cell_data", "field_data", "point_sets", "cell_sets"]:
        assert_same_value(getattr(actual, field), getattr(expected, field), field)


def _held_objects(mesh):
    objects = [mesh.points, mesh.cells, mesh.point_data, mesh.cell_data, mesh.field_data, mesh.point_sets,
               mesh.cell_sets]
    objects += list(mesh.cells) + [block.data for block in mesh.cells]
    for field in [mesh.point_data, mesh.point_sets]:
        objects += list(field.values())
    for field in [mesh.cell_data, mesh.cell_sets]:
        for entries in field.values():
            objects += [entries] + list(entries)
    return objects


@contextlib.contextmanager
def untouched(mesh):
    """Checks on the way out that `mesh` holds the same objects, unchanged."""
    objects = _held_objects(mesh)
    before = copy.deepcopy(mesh)
    yield
    after = _held_objects(mesh)
    assert len(after) == len(objects) and all(a is b for a, b in zip(after, objects))
    assert_same_mesh(mesh, before)
