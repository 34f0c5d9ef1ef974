"""The version lookup and its fallbacks."""
import sys
import textwrap

import pytest

from conftest import run_python

# Made before quorvex is imported: how each metadata module behaves.
SETUPS = {
    "standard library missing": """
        import importlib, sys
        sys.modules["importlib.metadata"] = None
        if hasattr(importlib, "metadata"):
            del importlib.metadata
    """,
    "fallback installed": """
        import sys, types
        fallback = types.ModuleType("importlib_metadata")
        fallback.version = lambda name: "9.9+" + name
        sys.modules["importlib_metadata"] = fallback
    """,
    "fallback missing": """
        import sys
        sys.modules["importlib_metadata"] = None
    """,
    "lookup fails": """
        import sys, types
        fallback = types.ModuleType("importlib_metadata")
        def version(name):
            raise LookupError(name)
        fallback.version = version
        sys.modules["importlib_metadata"] = fallback
    """,
}

CASES = [
    (["standard library missing", "fallback installed"], "9.9+quorvex", "importlib_metadata"),
    (["standard library missing", "fallback missing"], "unknown", None),
    (["standard library missing", "lookup fails"], "unknown", "importlib_metadata"),
]


def test_version_where_the_distribution_is_absent():
    code = "import quorvex.__about__ as about; print(about.__version__, about.metadata.__name__)"
    expected = "importlib.metadata" if sys.version_info >= (3, 8) else "importlib_metadata"
    assert run_python(code, without_distribution=True).stdout.split() == ["unknown", expected]


@pytest.mark.parametrize("setups, version, metadata", CASES)
def test_version_fallbacks(setups, version, metadata):
    code = "".join(textwrap.dedent(SETUPS[s]) for s in setups) + """
import quorvex.__about__ as about
print(about.__version__, getattr(about, "metadata", None) and about.metadata.__name__)
"""
    assert run_python(code).stdout.split() == [version, str(metadata)]


def test_errors_other_than_import_errors_fail_the_import():
    code = textwrap.dedent(SETUPS["standard library missing"]) + """
import sys
class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "importlib_metadata":
            raise RuntimeError("refused")
sys.meta_path.insert(0, Refuse())
try:
    import quorvex
except RuntimeError as e:
    print("RuntimeError", e, "quorvex" in sys.modules)
"""
    assert run_python(code).stdout.split() == ["RuntimeError", "refused", "False"]
