"""The names the package's modules take from typing at run time, without loading typing:
importing it (and the re and contextlib it brings) cost a small search a tenth of its
start-up. A type checker sees typing's own names here, and so does a process that has
loaded typing already (most that import the package: it costs nothing there, and
introspection finds typing's objects); in any other process these stand in:

- `NamedTuple`: a class declared with fields (and defaults, methods, properties and a
  docstring) becomes the collections.namedtuple of those fields, with the rest set on
  it, as typing makes it;
- `Protocol` and `Generic[...]`: plain bases (no check at run time relies on them);
- `TypedDict`: a dict subclass (a value made of it is a dict);
- `Union[...]`: the tuple of its members (an alias read only by type checkers);
- `TypeVar`: its name; `cast`: the value itself; `Any`: object.

Names that only annotations use (`from __future__ import annotations`) are imported
from typing under `if TYPE_CHECKING:` in each module, which this module's
`TYPE_CHECKING` (False at run time) guards.
"""

from __future__ import annotations

import sys

TYPE_CHECKING = False

if TYPE_CHECKING or "typing" in sys.modules:
    from typing import (
        Any,
        Generic,
        NamedTuple,
        Protocol,
        TypedDict,
        TypeVar,
        Union,
        cast,
    )
else:
    import collections

    Any = object

    def cast(kind, value):
        return value

    def TypeVar(name, *constraints, **options):
        return name

    class Union:
        def __class_getitem__(cls, members):
            return members if isinstance(members, tuple) else (members,)

    class Generic:
        def __class_getitem__(cls, parameters):
            return cls

    class Protocol:
        __slots__ = ()

    def TypedDict(*fields, **options):
        raise TypeError("declare a TypedDict as a class")

    TypedDict.__mro_entries__ = lambda parents: (dict,)

    # What collections.namedtuple sets itself, never overwritten from the class body.
    _OWN = frozenset({"__module__", "__qualname__"})

    class _NamedTupleType(type):
        def __new__(cls, name, parents, namespace):
            fields = list(namespace.get("__annotations__", {}))
            defaults = []
            for field in fields:
                if field in namespace:
                    defaults.append(namespace[field])
                elif defaults:
                    raise TypeError(
                        f"{name}.{field} without a default follows one with"
                    )
            made = collections.namedtuple(
                name, fields, defaults=defaults, module=namespace["__module__"]
            )
            made.__qualname__ = namespace.get("__qualname__", name)
            for key, value in namespace.items():
                if key not in _OWN and key not in fields:
                    setattr(made, key, value)
            return made

    _NAMED_TUPLE = type.__new__(_NamedTupleType, "NamedTuple", (), {})

    def NamedTuple(*fields, **options):
        raise TypeError("declare a NamedTuple as a class")

    # `class X(NamedTuple)` takes _NAMED_TUPLE as its base, and so its type.
    NamedTuple.__mro_entries__ = lambda parents: (_NAMED_TUPLE,)

__all__ = ["TYPE_CHECKING", "Any", "Generic", "NamedTuple", "Protocol", "TypeVar"]
__all__ += ["TypedDict", "Union", "cast"]
