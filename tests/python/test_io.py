"""The io package and its read entry."""
import inspect

import meshio
import numpy as np
import pytest

import quorvex
import quorvex.io
import quorvex.io._main as main
from conftest import run_python


def test_package():
    assert quorvex.io.__all__ == ["read", "ansys", "permas"]
    assert quorvex.io.__doc__ is None
    assert quorvex.read is quorvex.io.read is main.read
    assert quorvex.io.ansys is quorvex.io.ansys and quorvex.io.permas.__name__ == "quorvex.io.permas"


def test_read_function():
    assert main.read.__annotations__ == {"return": quorvex.Mesh}
    assert main.read.__doc__ == "Read mesh from a given filename."
    assert str(inspect.signature(main.read)) == "(*args, **kwargs) -> quorvex._mesh.Mesh"
    assert main.read.__module__ == "quorvex.io._main"


def test_meshios_own_formats_become_meshes_in_place(monkeypatch):
    original = meshio.Mesh(np.eye(3), [("triangle", np.array([[0, 1, 2]]))])
    calls = []

    def fake_read(*args, **kwargs):
        calls.append((args, kwargs))
        return original

    monkeypatch.setattr(meshio, "read", fake_read)
    result = quorvex.read("some.vtu", file_format="vtu")
    assert result is original and type(result) is quorvex.Mesh
    assert calls == [(("some.vtu",), {"file_format": "vtu"})]


def test_reading_a_file_meshio_reads_itself(tmp_path):
    path = str(tmp_path / "mesh.vtu")
    meshio.write_points_cells(path, np.eye(3), [("triangle", [[0, 1, 2]])])
    mesh = quorvex.read(path)
    assert type(mesh) is quorvex.Mesh and mesh.topological_dim == 2


@pytest.mark.parametrize("file_format, suffix", [("ansys", ".msh"), ("permas", ".post")])
def test_format_names_reach_the_packages_readers(tmp_path, file_format, suffix):
    mesh = quorvex.Mesh(np.eye(3), [("triangle", np.array([[0, 1, 2]]))])
    path = str(tmp_path / ("mesh" + suffix))
    meshio.write(path, mesh, file_format=file_format)
    for result in [quorvex.read(path, file_format=file_format), quorvex.read(path, file_format)]:
        assert type(result) is quorvex.Mesh
        np.testing.assert_array_equal(result.cells[0].data, [[0, 1, 2]])


def test_a_missing_file_is_meshios_error(tmp_path):
    with pytest.raises(Exception) as info:
        quorvex.read(str(tmp_path / "missing.vtu"))
    assert not type(info.value).__module__.startswith("quorvex")


def test_objects_that_cannot_become_meshes(monkeypatch):
    monkeypatch.setattr(meshio, "read", lambda *args, **kwargs: object())
    with pytest.raises(TypeError):
        quorvex.read("x")


def test_both_formats_are_registered_by_importing_the_package():
    out = run_python(
        """
        import meshio._helpers as h
        before = [h.reader_map[name].__module__ for name in ("ansys", "permas")]
        import quorvex
        after = [h.reader_map[name].__module__ for name in ("ansys", "permas")]
        after += [h._writer_map[name].__module__ for name in ("ansys", "permas")]
        print(*(before + after))
        """
    ).stdout.split()
    assert out == ["meshio.ansys._ansys", "meshio.permas._permas"] + ["quorvex.io.ansys", "quorvex.io.permas"] * 2
