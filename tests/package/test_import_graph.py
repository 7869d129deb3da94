"""The package's modules import one another one way: no module reaches itself through
the imports of the modules it imports, counting every import statement (at the top, in a
function, or for type checkers only)."""

import ast
import pathlib

import pytest

import korvane

ROOT = pathlib.Path(korvane.__file__).parent


def _modules():
    """Every module of the installed package by dotted name: its source file, or None
    for a native module (which imports nothing of the package)."""
    found = {}
    for path in ROOT.rglob("*"):
        if path.suffix not in (".py", ".so") or "__pycache__" in path.parts:
            continue
        parts = path.relative_to(ROOT.parent).parts
        name = ".".join((*parts[:-1], parts[-1].split(".")[0]))
        name = name.removesuffix(".__init__")
        found[name] = path if path.suffix == ".py" else None
    return found


def _imports(name, path, modules):
    """The package's modules that `name`'s file imports."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    targets = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            targets.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, *([base] if base else [])])
            named = [f"{base}.{alias.name}" for alias in node.names]
            submodules = [n for n in named if n in modules]
            # `from pkg import module` imports the module; `from pkg import name`, pkg.
            targets.update(submodules)
            if len(submodules) < len(named):
                targets.add(base)
    return {t for t in targets if t in modules and t != name}


def _graph():
    modules = _modules()
    graph = {}
    for name, path in modules.items():
        # The package's front door loads its submodules only when one of its names is
        # first used (its imports are for type checkers), so importing it starts no chain.
        if path is None or name == "korvane":
            graph[name] = set()
        else:
            graph[name] = _imports(name, path, modules)
    return graph


def _circle(graph):
    """One import circle as a list of modules (its first one repeated at the end), or
    None."""
    state = {}

    def visit(name, trail):
        state[name] = "open"
        trail.append(name)
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                return [*trail[trail.index(target) :], target]
            if target not in state:
                found = visit(target, trail)
                if found:
                    return found
        trail.pop()
        state[name] = "done"
        return None

    for name in sorted(graph):
        if name not in state:
            found = visit(name, [])
            if found:
                return found
    return None


def test_the_package_has_no_import_circle():
    graph = _graph()
    assert {"korvane._api", "korvane._many", "korvane.cli", "korvane._engine"} <= set(
        graph
    )
    assert "korvane._types" in graph["korvane._many"]  # the walk sees imports
    assert _circle(graph) is None


def test_a_circle_is_found():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}
    assert _circle(graph) == ["a", "b", "c", "a"]
    assert _circle({"a": {"b"}, "b": set()}) is None


# The run's layers meet only in the run: readers yield text and never search; the search
# is handed text and neither reads nor writes rows; sinks are handed hits. Nothing but
# `python -m korvane` imports the command.
UNSEEN = {
    "korvane._readers": {"korvane._strands", "korvane._run", "korvane._sinks"},
    "korvane._strands": {
        "korvane._readers",
        "korvane._run",
        "korvane._sinks",
        "korvane._output",
        "korvane._rows",
    },
    "korvane._sinks": {"korvane._readers", "korvane._strands", "korvane._run"},
    "korvane._hits": {"korvane._readers", "korvane._strands", "korvane._run"},
}


def _reached(graph, name):
    """Every module that `name` imports, directly or through others."""
    seen, todo = set(), [name]
    while todo:
        for target in graph[todo.pop()] - seen:
            seen.add(target)
            todo.append(target)
    return seen


@pytest.mark.parametrize("module", sorted(UNSEEN))
def test_the_run_layers_import_one_way(module):
    graph = _graph()
    assert _reached(graph, module) & UNSEEN[module] == set()


def test_nothing_imports_the_command():
    graph = _graph()
    importers = [name for name, targets in graph.items() if "korvane.cli" in targets]
    assert importers == ["korvane.__main__"]  # `python -m korvane` runs it


# The modules that take the match rule as their users spell it (three flags); every other
# module of the package carries it as the query's one value, korvane._query.Rule.
FRONT_ENDS = {
    "korvane._query",
    "korvane._api",
    "korvane._many",
    "korvane._files",
    "korvane.cli",
    "korvane.dask._search",
    "korvane._amplicon",
}


def test_only_the_front_ends_name_the_rule_flags():
    """Below the front ends the rule travels as one value: no other module names a flag
    of it (as a name, an argument or a keyword)."""
    flags = {"degenerate", "ignore_case", "bases"}
    named = {}
    for name, path in _modules().items():
        if path is None or name in FRONT_ENDS:
            continue
        tree = ast.parse(path.read_text(), str(path))
        found = {
            node.id if isinstance(node, ast.Name) else node.arg
            for node in ast.walk(tree)
            if isinstance(node, (ast.Name, ast.arg, ast.keyword))
            and (node.id if isinstance(node, ast.Name) else node.arg) in flags
        }
        if found:
            named[name] = sorted(found)
    assert named == {}
