"""Lists the test methods of Python test modules, one module.Class.method a
line, for CMake to make one CTest entry of each.

    list_tests.py MODULE.py...            the methods, read from the source
    list_tests.py --check LIST MODULE.py... fails unless unittest loads
                                          exactly the methods in LIST

The listing reads the source without running it (a module may need wine or
privileges to import), so the check, run as a test of its own, loads the
modules as unittest does and compares: a method the listing missed, or a
list left stale by an edit since CMake last ran, fails it by name.
"""
import ast
import os
import sys
import unittest


def _base_names(node):
    for base in node.bases:
        if isinstance(base, ast.Name):
            yield base.id
        elif isinstance(base, ast.Attribute):
            yield base.attr


def listed(path):
    """module.Class.method of each test in path, as unittest would find
    them: every class that is a TestCase, inherited methods included."""
    with open(path) as f:
        tree = ast.parse(f.read(), path)
    module = os.path.splitext(os.path.basename(path))[0]
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def is_case(name, seen=()):
        if name.endswith("TestCase"):
            return True
        node = classes.get(name)
        return node is not None and name not in seen and any(
            is_case(base, seen + (name,)) for base in _base_names(node))

    def methods(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return set()
        found = {item.name for item in node.body
                 if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
                 and item.name.startswith("test")}
        for base in _base_names(node):
            found |= methods(base, seen + (name,))
        return found

    ids = []
    for name, node in classes.items():
        if any(is_case(base) for base in _base_names(node)):
            ids += ["%s.%s.%s" % (module, name, m) for m in sorted(methods(name))]
    return ids


def loaded(path):
    directory = os.path.dirname(os.path.abspath(path))
    if directory not in sys.path:
        sys.path.insert(0, directory)
    module = os.path.splitext(os.path.basename(path))[0]
    suite = unittest.defaultTestLoader.loadTestsFromName(module)

    def flat(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                yield from flat(t)
            else:
                yield t.id()
    return list(flat(suite))


def main(argv):
    if argv[:1] == ["--check"]:
        with open(argv[1]) as f:
            expected = set(f.read().split())
        actual = set()
        for path in argv[2:]:
            actual |= set(loaded(path))
        missing = sorted(actual - expected)
        stale = sorted(expected - actual)
        for name in missing:
            print("no CTest entry for %s" % name)
        for name in stale:
            print("a CTest entry for %s, which is no test" % name)
        if missing or stale:
            print("re-run cmake, or teach list_tests.py what it missed")
            return 1
        print("every test method has its entry")
        return 0
    for path in argv:
        for name in listed(path):
            print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
