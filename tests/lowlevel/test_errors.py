"""Argument errors: the exception type, its exact message and the order of the
checks (parser, then max_l_dist, then the empty subsequence)."""

import pytest

import _korvane
from korvane_functions import FUNCTIONS

K_NEGATIVE = (ValueError, "max_l_dist must be non-negative")
EMPTY = (ValueError, "subsequence must not be empty")
STR_REFUSED = (TypeError, "a bytes-like object is required, not 'str'")

# (arguments, exception type, message); each later check sees inputs that an
# earlier check would also refuse, so the winner shows the order.
ERRORS = [
    # the parser's own refusals
    (("ab", b"abc", 0), *STR_REFUSED),
    ((b"ab", "abc", 0), *STR_REFUSED),
    (("", b"", -1), *STR_REFUSED),
    ((None, b"abc", 0), TypeError, "a bytes-like object is required, not 'NoneType'"),
    (
        (bytearray(b""), b"", -1),
        TypeError,
        "argument 1 must be read-only bytes-like object, not bytearray",
    ),
    (
        (b"ab", memoryview(b"abc"), 0),
        TypeError,
        "argument 2 must be read-only bytes-like object, not memoryview",
    ),
    ((b"", b"", 2**31), OverflowError, "signed integer is greater than maximum"),
    ((b"", b"", -(2**31) - 1), OverflowError, "signed integer is less than minimum"),
    (
        (b"ab", b"abc", 1.0),
        TypeError,
        "'float' object cannot be interpreted as an integer",
    ),
    ((b"ab", b"abc"), TypeError, "function takes exactly 3 arguments (2 given)"),
    ((b"", b"", -1, 0), TypeError, "function takes exactly 3 arguments (4 given)"),
    ((), TypeError, "function takes exactly 3 arguments (0 given)"),
    # then the sign of max_l_dist, before the empty subsequence
    ((b"", b"abc", -1), *K_NEGATIVE),
    ((b"", b"", -(2**31)), *K_NEGATIVE),
    ((b"ab", b"abc", -1), *K_NEGATIVE),
    # then the empty subsequence, before any look at the sequence
    ((b"", b"", 0), *EMPTY),
    ((b"", b"abc", 2**31 - 1), *EMPTY),
]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("arguments, error, message", ERRORS)
def test_argument_errors(function, arguments, error, message):
    with pytest.raises(error) as raised:
        function(*arguments)
    assert type(raised.value) is error
    assert str(raised.value) == message


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_keyword_arguments_refused(function):
    # Refused before the function is entered, whatever the values.
    with pytest.raises(
        TypeError, match=rf"^{function.__name__}\(\) takes no keyword arguments$"
    ):
        function(b"", b"", max_l_dist=-1)
    with pytest.raises(
        TypeError, match=rf"^{function.__name__}\(\) takes no keyword arguments$"
    ):
        function(subsequence=b"ab", sequence=b"abc", max_l_dist=0)


def test_module_surface():
    assert _korvane.__doc__ is None
    names = [name for name in vars(_korvane) if not name.startswith("__")]
    # the method table's order, and nothing else
    assert names == [f.__name__ for f in FUNCTIONS]
    assert [f.__doc__ for f in FUNCTIONS] == ["DOCSTRING."] * 4
