"""Pictures of a mesh: Mesh._plot, show and savefig, rendered by PyVista."""
import numpy as np
import pytest
import pyvista
from PIL import Image

from conftest import run_python
from quorvex._mesh import Mesh

pytestmark = pytest.mark.usefixtures("display", "theme")

BLACK_AXES = {"x_color": "black", "y_color": "black", "z_color": "black"}


@pytest.fixture
def theme():
    """PyVista's global theme is left as it was found."""
    theme = pyvista.global_theme
    saved = theme.edge_color, theme.font.color
    yield theme
    theme.edge_color, theme.font.color = saved


@pytest.fixture
def tetra():
    # The unit cube cut into six tetrahedra around its diagonal from 0 to 7.
    points = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], dtype=float)
    cells = [[0, 1, 3, 7], [0, 1, 5, 7], [0, 2, 3, 7], [0, 2, 6, 7], [0, 4, 5, 7], [0, 4, 6, 7]]
    return Mesh(points, [("tetra", np.array(cells))])


@pytest.fixture
def plotters(monkeypatch):
    """The plotters made, each with the calls made on it in order (the
    constructor's first; the grid shown as "grid") and what they returned.
    They render as usual, but `show` on screen does not wait for the user."""
    made = []
    real = pyvista.Plotter

    class Recording(real):
        def __init__(self, *args, **kwargs):
            self.recorded = [("Plotter", args, list(kwargs.items()))]
            self.returned = {}
            made.append(self)
            super().__init__(*args, **kwargs)

        def record(name):
            def method(self, *args, **kwargs):
                shown = tuple("grid" if isinstance(a, pyvista.UnstructuredGrid) else a for a in args)
                self.recorded.append((name, shown, list(kwargs.items())))
                if name == "show" and not self.off_screen:
                    kwargs["interactive"] = False
                self.returned[name] = getattr(real, name)(self, *args, **kwargs)
                return self.returned[name]

            return method

        add_mesh = record("add_mesh")
        add_bounding_box = record("add_bounding_box")
        add_axes = record("add_axes")
        show_grid = record("show_grid")
        show = record("show")

    monkeypatch.setattr(pyvista, "Plotter", Recording)
    yield made
    for each in made:
        each.close()


def plotter(off_screen=False):
    return ("Plotter", (), [("off_screen", off_screen)])


def add_mesh(color="#f6b068", show_edges=True):
    return ("add_mesh", ("grid",), [("color", color), ("show_edges", show_edges)])


AXES = ("add_axes", (), [("x_color", "black"), ("y_color", "black"), ("z_color", "black")])


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [plotter(), add_mesh(), AXES]),
        ({"show_axes": False, "show_grid": True}, [plotter(), add_mesh(), ("show_grid", (), [])]),
        (
            {"add_bounding_box": True, "show_edges": False, "face_color": "blue", "off_screen": True},
            [plotter(True), add_mesh("blue", False), ("add_bounding_box", (), []), AXES],
        ),
        # Truth tests, and a value passed on as given.
        (
            {"add_bounding_box": [0], "show_axes": "", "show_grid": 0, "show_edges": 1},
            [plotter(), add_mesh(show_edges=1), ("add_bounding_box", (), [])],
        ),
    ],
    ids=["defaults", "grid, no axes", "box, no edges", "truth tests"],
)
def test_plot_calls_in_order(tetra, plotters, kwargs, expected):
    made = tetra._plot(**kwargs)
    assert plotters == [made]
    assert made.recorded == expected
    assert made.returned["add_mesh"].mapper.dataset.n_cells == 6


def test_plot_defaults_on_the_plotter_and_theme(tetra, plotters, theme):
    theme.edge_color, theme.font.color = "red", "blue"
    made = tetra._plot()
    assert made.off_screen is False
    assert made.background_color == pyvista.Color("#cccccc")
    actor = made.returned["add_mesh"]
    assert actor.prop.color == pyvista.Color("#f6b068") and actor.prop.show_edges
    assert theme.edge_color == pyvista.Color("black") and theme.font.color == pyvista.Color("black")


def test_plot_sets_the_theme_even_when_the_grid_fails(plotters, theme):
    mesh = Mesh(np.zeros((3, 3)), [("triangle10", np.zeros((1, 10), dtype=int))])
    with pytest.raises(KeyError, match="triangle10"):
        mesh._plot(edge_color="red", font_color="#123456", background_color="white")
    assert theme.edge_color == pyvista.Color("red") and theme.font.color == pyvista.Color("#123456")
    assert plotters == []


def test_show_on_screen(tetra, plotters):
    assert tetra.show(False, face_color="white") is None
    [made] = plotters
    assert made.recorded == [plotter(), add_mesh("white", False), AXES, ("show", (), [])]


def background_share(path, colour):
    pixels = np.asarray(Image.open(path).convert("RGB")).reshape(-1, 3)
    return (pixels == colour).all(axis=1).mean()


def test_savefig_writes_a_picture_of_the_mesh(tetra, plotters, tmp_path):
    filename = str(tmp_path / "tetra.png")
    assert tetra.savefig(filename, False, background_color="white") is None
    [made] = plotters
    assert made.recorded == [plotter(True), add_mesh(show_edges=False), AXES, ("show", (), [("screenshot", filename)])]
    assert made.recorded[-1][2][0][1] is filename
    with open(filename, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert Image.open(filename).size == tuple(pyvista.global_theme.window_size)
    # The mesh covers part of the picture, the white background the rest.
    assert 0.5 < background_share(filename, [255, 255, 255]) < 0.99


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.show(off_screen=True),
        lambda m: m.savefig("x.png", off_screen=False),
        lambda m: m.savefig("x.png", show_edges=False, off_screen=True),
    ],
)
def test_off_screen_is_not_an_option(tetra, plotters, call):
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'off_screen'"):
        call(tetra)
    assert plotters == []


def test_nine_positional_options_reach_off_screen(tetra, plotters):
    with pytest.raises(TypeError, match="multiple values for argument 'off_screen'"):
        tetra.savefig("x.png", *[True] * 9)
    assert plotters == []


class Stub:
    """A plotter that records how it is shown."""

    def __init__(self):
        self.shown = []

    def show(self, *args, **kwargs):
        self.shown.append((args, kwargs))


class Subclass(Mesh):
    def _plot(self, *args, **kwargs):
        self.plotted = (args, list(kwargs.items()))
        self.plotter = Stub()
        return self.plotter


@pytest.mark.parametrize(
    "method, args, kwargs, plotted, shown",
    [
        ("show", (), {}, ((), [("off_screen", False)]), ((), {})),
        ("show", ("red", 0), {"face_color": "k"}, (("red", 0), [("off_screen", False), ("face_color", "k")]), ((), {})),
        ("savefig", ("a.png",), {}, ((), [("off_screen", True)]), ((), {"screenshot": "a.png"})),
        (
            "savefig",
            ("a.png", False, True),
            {"show_grid": True},
            ((False, True), [("off_screen", True), ("show_grid", True)]),
            ((), {"screenshot": "a.png"}),
        ),
    ],
)
def test_show_and_savefig_use_the_instances_plot(method, args, kwargs, plotted, shown):
    mesh = Subclass(np.zeros((1, 3)), [])
    assert getattr(mesh, method)(*args, **kwargs) is None
    assert mesh.plotted == plotted and mesh.plotter.shown == [shown]


def test_pyvista_is_imported_by_the_first_plot_only():
    out = run_python(
        """
        import sys
        import numpy as np
        import quorvex, quorvex._pyvista
        mesh = quorvex.Mesh(np.zeros((3, 3)), [("triangle", [[0, 1, 2]])])
        print("pyvista" in sys.modules)
        try:
            mesh.show(off_screen=True)
        except TypeError:
            print("pyvista" in sys.modules)
        mesh._plot(off_screen=True).close()
        print("pyvista" in sys.modules)
        """
    ).stdout.split()
    assert out == ["False", "False", "True"]


def test_without_pyvista_only_the_pictures_fail(tmp_path):
    out = run_python(
        """
        import sys
        sys.modules["pyvista"] = None  # PyVista cannot be imported
        import numpy as np
        import quorvex
        from quorvex._pyvista import convert_to_pyvista_mesh
        mesh = quorvex.Mesh(np.zeros((3, 3)), [("triangle", [[0, 1, 2]])])
        print(mesh.topological_dim)
        for call in (lambda: mesh.savefig("x.png"), mesh.show, lambda: convert_to_pyvista_mesh(mesh)):
            try:
                call()
            except ModuleNotFoundError as error:
                print(error.name)
        """,
        cwd=str(tmp_path),
    ).stdout.split()
    assert out == ["2", "pyvista", "pyvista", "pyvista"]
    assert list(tmp_path.iterdir()) == []


# VTK from 9.4 on falls back to rendering off screen where no X display
# opens; before, its X window aborts the process.
RENDERS_WITHOUT_X = pyvista.vtk_version_info >= (9, 4)


def test_without_a_display_the_interpreter_survives(tmp_path):
    out = run_python(
        """
        import os
        os.environ.pop("DISPLAY", None)
        import numpy as np
        import pyvista
        from quorvex._mesh import Mesh
        mesh = Mesh(np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]), [("tetra", [[0, 1, 2, 3]])])
        # None named, then one that no server answers.
        name = "mesh.png"
        for display in (None, ":59999"):
            if display:
                os.environ["DISPLAY"] = display
            for call in (lambda: mesh.savefig(name, edge_color="red"), mesh.show):
                pyvista.global_theme.edge_color = "blue"
                try:
                    call()
                    print("rendered", os.path.getsize(name) > 0)
                    os.remove(name)
                except RuntimeError as error:
                    print("xvfb-run -a" in str(error), os.path.exists(name), pyvista.global_theme.edge_color.name)
        """,
        cwd=str(tmp_path),
    ).stdout.splitlines()
    savefig = "rendered True" if RENDERS_WITHOUT_X else "True False red"
    # Nothing can show on screen, whatever VTK renders with.
    assert out == [savefig, "True False black"] * 2
