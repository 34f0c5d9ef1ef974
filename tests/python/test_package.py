"""The package module, the modules the library serves, and a failed start."""
import importlib
import os
import sys

import meshio
import pytest

import quorvex
from conftest import LIBRARY_DIR, run_python

# Every module the library serves, with whether it is a package.
SERVED = {
    "quorvex.__about__": False,
    "quorvex._exceptions": False,
    "quorvex._common": False,
    "quorvex._mesh": False,
    "quorvex._boundary": False,
    "quorvex._merge": False,
    "quorvex._submesh": False,
    "quorvex._pyvista": False,
    "quorvex.io": True,
    "quorvex.io._main": False,
    "quorvex.io.ansys": False,
    "quorvex.io.permas": False,
    "quorvex._cli": True,
    "quorvex._cli._main": False,
    "quorvex._cli._convert": False,
    "quorvex._cli._compress": False,
    "quorvex._cli._decompress": False,
    "quorvex._cli._ascii": False,
    "quorvex._cli._binary": False,
}

PUBLIC = ["extract_boundary_mesh", "merge_meshes", "split_cell_sets", "zone_point_selection", "extract_submesh",
          "io", "read", "write", "Mesh", "__version__"]


def test_package_attributes():
    directory = os.path.join(LIBRARY_DIR, "quorvex")
    assert quorvex.__name__ == "quorvex"
    assert quorvex.__doc__ is None
    assert quorvex.__package__ == "quorvex"
    assert quorvex.__path__ == [directory]
    assert quorvex.__cached__ is None
    assert quorvex.__spec__.has_location
    assert quorvex.__loader__ in sys.meta_path
    assert quorvex.__all__ == PUBLIC
    assert quorvex.io is sys.modules["quorvex.io"] and quorvex.read is quorvex.io.read
    assert quorvex.write is meshio.write
    assert quorvex.Mesh is quorvex._mesh.Mesh
    assert quorvex.__version__ is quorvex.__about__.__version__
    assert quorvex.extract_boundary_mesh is quorvex._boundary.extract_boundary_mesh
    assert quorvex.merge_meshes is quorvex._merge.merge_meshes
    for name in ["extract_submesh", "split_cell_sets", "zone_point_selection"]:
        assert getattr(quorvex, name) is getattr(quorvex._submesh, name)


def test_star_import_binds_the_public_names():
    namespace = {}
    exec("from quorvex import *", namespace)
    del namespace["__builtins__"]
    assert sorted(namespace) == sorted(PUBLIC)
    assert all(namespace[name] is getattr(quorvex, name) for name in PUBLIC)


def test_attributes_while_the_top_level_runs():
    # The interpreter's extension loader replaces __file__ and __spec__ once
    # initialisation has returned; these are the package's own.
    out = run_python(
        """
        import builtins, sys
        real_import = builtins.__import__
        def spy(name, globals=None, *args):
            if name == "meshio" and globals and globals.get("__name__") == "quorvex":
                spec = globals["__spec__"]
                print(globals["__file__"], spec.origin, spec.has_location,
                      spec.submodule_search_locations is globals["__path__"], spec.name)
            return real_import(name, globals, *args)
        builtins.__import__ = spy
        import quorvex
        """
    ).stdout.split()
    init = os.path.join(LIBRARY_DIR, "quorvex", "__init__.py")
    assert out == [init, init, "True", "True", "quorvex"]


@pytest.mark.parametrize("name", sorted(SERVED))
def test_served_module_imports_once_under_its_name(name):
    out = run_python(
        """
        import importlib, sys
        module = importlib.import_module({name!r})
        assert "quorvex" in sys.modules and hasattr(sys.modules["quorvex"], "__all__")
        before = dict(vars(module))
        again = importlib.import_module({name!r})
        assert again is module and sys.modules[{name!r}] is module
        assert all(vars(module)[k] is v for k, v in before.items())
        spec = module.__spec__
        assert spec.origin == module.__file__ and spec.has_location, spec
        assert spec.loader is sys.modules["quorvex"].__loader__
        print(module.__file__, hasattr(module, "__path__"), module.__cached__)
        """.format(name=name)
    ).stdout.split()
    relative = name.split(".", 1)[1].replace(".", os.sep)
    expected = os.path.join(LIBRARY_DIR, "quorvex", relative)
    expected = os.path.join(expected, "__init__.py") if SERVED[name] else expected + ".py"
    assert out == [expected, str(SERVED[name]), "None"]


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("quorvex._no_such_module")


def test_plotting_and_command_line_are_not_loaded_by_the_package():
    out = run_python(
        "import sys, quorvex; print(sorted(m for m in sys.modules if m.split('.')[0] in ('quorvex', 'pyvista', 'vtk', 'vtkmodules')))"
    )
    loaded = eval(out.stdout)
    assert set(loaded) == {"quorvex"} | {m for m in SERVED if m != "quorvex._pyvista" and not m.startswith("quorvex._cli")}


def test_failed_start_leaves_no_package_and_a_second_import_starts_again():
    out = run_python(
        """
        import sys, traceback
        sys.modules["npx"] = None  # npx cannot be imported
        try:
            import quorvex
        except ImportError:
            entries = traceback.extract_tb(sys.exc_info()[2])
            print("failed", [e.name for e in entries if e.filename.endswith("__init__.py")])
        print("quorvex" in sys.modules)
        del sys.modules["npx"]
        import quorvex
        print(quorvex.Mesh([[0.0, 0.0]], []).topological_dim, quorvex.__all__)
        """
    ).stdout.splitlines()
    assert out == ["failed ['<module>', '<module>']", "False", "0 " + str(PUBLIC)]


def test_failure_is_reported_at_the_failing_statement():
    result = run_python(
        """
        import sys
        sys.modules["npx"] = None
        import quorvex
        """,
        check=False,
    )
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith("ModuleNotFoundError: import of npx halted")
    frames = [line.strip() for line in result.stderr.splitlines() if line.strip().startswith("File ")]
    assert any(os.path.join("quorvex", "__init__.py") in f and "in <module>" in f for f in frames)
    assert any(os.path.join("quorvex", "_mesh.py") in f and "in <module>" in f for f in frames)


def test_package_takes_the_name_the_interpreter_loads_it_under(tmp_path):
    # A copy of the library inside another package.
    outer = tmp_path / "outer"
    outer.mkdir()
    (outer / "__init__.py").write_text("")
    library = os.path.basename(quorvex.__file__)
    (outer / library).write_bytes(open(quorvex.__file__, "rb").read())
    out = run_python(
        """
        import sys
        sys.path.insert(0, {path!r})
        import outer.quorvex as q
        import outer.quorvex._mesh
        print(q.__name__, q.Mesh.__module__, q.__path__[0], "quorvex" in sys.modules)
        """.format(path=str(tmp_path))
    ).stdout.split()
    assert out == ["outer.quorvex", "outer.quorvex._mesh", str(outer / "quorvex"), "False"]
