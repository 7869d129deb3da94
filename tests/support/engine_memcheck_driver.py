"""A workload of korvane._engine for valgrind memcheck: every path of the
engine's table (tests/support/engine_paths.py), inline and through threads,
checked for the right answer or the right exception, then the first few
interpreter allocations of each call failing in turn. Exits non-zero on a
wrong answer."""

import sys

from engine_paths import attempt, load_engine, outcome, paths


def main():
    table = paths(load_engine())
    wrong = []
    inline = {}
    for name, function, arguments, keywords, error in table:
        expected = outcome(attempt(function, arguments, keywords))
        if error is not None and expected is not error:
            wrong.append(f"{name}: {expected!r:.60} instead of {error.__name__}")
        # The same search in one inline chunk and in tiny chunks on threads.
        twin = inline.setdefault(name.replace(" chunk 7", " chunk 0"), expected)
        if twin != expected:
            wrong.append(f"{name}: differs from the inline run")
        for start in range(6):
            result = attempt(function, arguments, keywords, start, start + 1)
            if not isinstance(result, MemoryError) and outcome(result) != expected:
                wrong.append(
                    f"{name}, allocation {start} fails: {outcome(result)!r:.60}"
                )
    if wrong:
        print("\n".join(wrong))
        sys.exit(1)
    print(f"engine memcheck driver: {len(table)} paths right")


if __name__ == "__main__":
    main()
