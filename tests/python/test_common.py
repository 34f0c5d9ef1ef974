"""The console warning."""
import pytest

import quorvex._common as common
from conftest import run_python


class RecordingConsole:
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.printed = []
        RecordingConsole.made.append(self)

    def print(self, *args, **kwargs):
        self.printed.append((args, kwargs))


@pytest.fixture
def consoles(monkeypatch):
    RecordingConsole.made = []
    monkeypatch.setattr(common, "Console", RecordingConsole)
    return RecordingConsole.made


@pytest.mark.parametrize(
    "args, kwargs, text, highlight",
    [
        (("abc",), {}, "abc", True),
        ((3,), {}, "3", True),
        (("[red]x[/red]",), {"highlight": False}, "[red]x[/red]", False),
        ((), {"string": 1.5, "highlight": 0}, "1.5", 0),
    ],
)
def test_markup_handed_to_a_new_stderr_console(consoles, args, kwargs, text, highlight):
    assert common.warn(*args, **kwargs) is None
    (console,) = consoles
    assert console.kwargs == {"stderr": True}
    assert console.printed == [(("[yellow][bold]Warning:[/bold] " + text + "[/yellow]",), {"highlight": highlight})]


def test_every_call_has_its_own_console(consoles):
    common.warn("a")
    common.warn("b")
    assert len(consoles) == 2 and consoles[0] is not consoles[1]


def test_one_line_on_standard_error_and_nothing_on_standard_output():
    result = run_python("from quorvex._common import warn; warn('abc'); warn(3)")
    assert result.stdout == ""
    assert result.stderr == "Warning: abc\nWarning: 3\n"


def test_signature():
    assert common.warn.__annotations__ == {"highlight": bool, "return": None}
    assert common.warn.__defaults__ == (True,)
    assert common.warn.__doc__ is None
