"""The exception types of the formats."""
import pytest

from quorvex._exceptions import ReadError, WriteError


@pytest.mark.parametrize("cls, name", [(ReadError, "ReadError"), (WriteError, "WriteError")])
def test_plain_exception_classes(cls, name):
    assert cls.__bases__ == (Exception,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "quorvex._exceptions")
    assert cls.__doc__ is None
    assert type(cls) is type
    assert set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    assert cls().args == ()
    assert cls("text").args == ("text",)
    with pytest.raises(Exception):
        raise cls


def test_neither_is_the_other():
    assert not issubclass(ReadError, WriteError) and not issubclass(WriteError, ReadError)
