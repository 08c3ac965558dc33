"""The import graph of the kelvaro package: no circle between its modules, no import hidden in
a function except of an optional dependency, and ``import kelvaro`` without the optional ones.

The graph is read from the source of the installed package with ``ast``, not by importing it:
an import inside a function runs only when the function does, so only the imports that run
when a module is loaded (module body, class bodies, module-level ``if``/``try``/``with``;
``if TYPE_CHECKING:`` blocks excepted) are edges. Importing ``a.b.c`` also loads the packages
``a`` and ``a.b`` first; those implicit edges to a parent package are left out, or every
module would sit in a circle with the package's ``__init__``, which is how Python packages
work and harmless. Edges are to the module actually named: ``from .sharded import folder``
is an edge to ``kelvaro.sharded.folder``, ``from .sharded import ShardedDatabase`` one to
``kelvaro.sharded``.

Run as a script to print the graph and its circles (``--functions``: counting the imports inside
functions too): ``.venv/bin/python tests/package/test_import_graph.py [--functions] [PACKAGE_DIR]``.
"""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Set, Tuple

import pytest

#: Optional dependencies: the only modules a function may import when it runs.
OPTIONAL = {"rdkit", "h5py", "pandas", "tqdm", "distributed", "dask", "scipy", "fastapi", "uvicorn"}
# Modules of the package that import an optional dependency as they load (the service's app needs
# fastapi): only a function may import them.
NEEDS_OPTIONAL = {"kelvaro.service.app"}


def module_files(package_dir: Path) -> Dict[str, Path]:
    """Dotted module name -> source file, for every module of the package in ``package_dir``."""
    root = package_dir.name
    modules = {}
    for path in sorted(package_dir.rglob("*.py")):
        parts = list(path.relative_to(package_dir).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        modules[".".join([root] + parts)] = path
    return modules


def _is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or \
        (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _load_time_imports(body: List[ast.stmt], functions: bool = False) -> Iterator[ast.stmt]:
    """Import statements that run when the module is loaded (with ``functions``, also those
    inside functions: the imports that would run if every function were called)."""
    for node in body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            yield node
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            if functions:
                yield from (n for n in ast.walk(node) if isinstance(n, (ast.Import, ast.ImportFrom)))
        elif isinstance(node, ast.If):
            if not _is_type_checking(node.test):
                yield from _load_time_imports(node.body, functions)
            yield from _load_time_imports(node.orelse, functions)
        elif isinstance(node, ast.Try):
            for block in [node.body, node.orelse, node.finalbody] + [h.body for h in node.handlers]:
                yield from _load_time_imports(block, functions)
        elif isinstance(node, (ast.With, ast.ClassDef, ast.For, ast.While)):
            yield from _load_time_imports(node.body, functions)


def _base(module: str, is_package: bool, node: ast.ImportFrom) -> str:
    """The absolute module a ``from ... import`` statement imports from."""
    if not node.level:
        return node.module or ""
    parts = module.split(".") if is_package else module.split(".")[:-1]
    parts = parts[: len(parts) - (node.level - 1)]
    return ".".join(parts + ([node.module] if node.module else []))


def _targets(module: str, is_package: bool, node: ast.stmt, known: Set[str]) -> Iterator[str]:
    if isinstance(node, ast.Import):
        for alias in node.names:
            yield alias.name
        return
    assert isinstance(node, ast.ImportFrom)
    base = _base(module, is_package, node)
    for alias in node.names:
        submodule = f"{base}.{alias.name}"
        yield submodule if submodule in known else base


def import_graph(package_dir: Path, functions: bool = False) -> Dict[str, Set[str]]:
    """Module -> the modules of the same package it imports while it is loaded (with
    ``functions``, also when its functions run)."""
    files = module_files(package_dir)
    known = set(files)
    graph: Dict[str, Set[str]] = {}
    for module, path in files.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        is_package = path.name == "__init__.py"
        edges = set()
        for node in _load_time_imports(tree.body, functions):
            for target in _targets(module, is_package, node, known):
                if target in known and target != module:
                    edges.add(target)
        graph[module] = edges
    return graph


def circle_groups(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """The groups of modules that import each other, directly or through others (Tarjan's
    strongly connected components of more than one module)."""
    index: Dict[str, int] = {}
    low: Dict[str, int] = {}
    stack: List[str] = []
    on_stack: Set[str] = set()
    groups: List[List[str]] = []

    def connect(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                connect(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1 or node in graph.get(node, ()):
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            connect(node)
    return groups


def find_cycles(graph: Dict[str, Set[str]]) -> List[List[str]]:
    """One circle (a path that comes back to its start) per group of :func:`circle_groups`."""
    return [_circle(graph, group) for group in circle_groups(graph)]


def _circle(graph: Dict[str, Set[str]], group: List[str]) -> List[str]:
    """A path from the group's first module through the group back to it (breadth first)."""
    start, members = group[0], set(group)
    previous: Dict[str, Optional[str]] = {start: None}
    queue = [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph[node] & members):
            if nxt == start:
                path = [start]
                step: Optional[str] = node
                while step is not None and step != start:
                    path.insert(1, step)
                    step = previous[step]
                return path + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return group  # pragma: no cover - a strongly connected group always has a way back


def function_imports(package_dir: Path) -> List[Tuple[str, int, str]]:
    """(file, line, imported module) of every import inside a function body."""
    found = []
    for module, path in module_files(package_dir).items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        is_package = path.name == "__init__.py"
        for func in ast.walk(tree):
            if not isinstance(func, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            for node in ast.walk(func):
                where = str(path.relative_to(package_dir.parent))
                if isinstance(node, ast.Import):
                    found.extend((where, node.lineno, alias.name) for alias in node.names)
                elif isinstance(node, ast.ImportFrom):
                    found.append((where, node.lineno, _base(module, is_package, node)))
    return sorted(set(found))


def _installed_package() -> Path:
    import kelvaro

    return Path(kelvaro.__file__).parent


# ---------------------------------------------------------------------------------- the checker itself


@pytest.mark.parametrize("files, circles", [
    ({"__init__.py": "from .a import x\n", "a.py": "from . import b\nx = 1\n", "b.py": "from .c import y\n",
      "c.py": "from .a import x as y\n"},
     [["pkg.a", "pkg.b", "pkg.c", "pkg.a"]]),
    ({"__init__.py": "", "a.py": "def f():\n    from . import b\n", "b.py": "from . import a\n"}, []),
    ({"__init__.py": "", "a.py": "def f():\n    from . import b\n", "b.py": "from . import a\n", "functions": ""},
     [["pkg.a", "pkg.b", "pkg.a"]]),
    ({"__init__.py": "", "a.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from . import b\n",
      "b.py": "from . import a\n"}, []),
    ({"__init__.py": "", "a.py": "try:\n    from .b import z\nexcept ImportError:\n    pass\n",
      "b.py": "class B:\n    from .a import q\n"},
     [["pkg.a", "pkg.b", "pkg.a"]]),
    ({"__init__.py": "from .sub import thing\n", "sub/__init__.py": "from ..top import t\nthing = 1\n",
      "top.py": "from .sub import inner\n", "sub/inner.py": "import pkg.top\n"},
     [["pkg.sub.inner", "pkg.top", "pkg.sub.inner"]]),
    ({"__init__.py": "from .a import f\n", "a.py": "from .b import g\nf = 1\n", "b.py": "g = 2\n"}, []),
], ids=["three-module circle", "function import", "function import counted", "type checking", "try and class body", "package and submodule",
        "parent package is no edge"])
def test_the_checker_finds_circles_and_only_circles(tmp_path, files, circles):
    package = tmp_path / "pkg"
    files = dict(files)
    functions = files.pop("functions", None) is not None
    for name, text in files.items():
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(text)
    assert find_cycles(import_graph(package, functions)) == circles


# ---------------------------------------------------------------------------------- the package


@pytest.mark.parametrize("functions", [False, True], ids=["at load time", "functions too"])
def test_the_package_imports_in_no_circle(functions):
    graph = import_graph(_installed_package(), functions)
    assert {"kelvaro.database", "kelvaro.sharded.search", "kelvaro.sharded.dask", "kelvaro.cli.main"} <= set(graph)
    assert "kelvaro.sharded" in graph["kelvaro._open"] and "kelvaro.database" in graph["kelvaro._open"]
    assert find_cycles(graph) == []


def test_functions_import_nothing_but_optional_dependencies():
    hidden = [(f, line, name) for f, line, name in function_imports(_installed_package())
              if name.split(".")[0] not in OPTIONAL and name not in NEEDS_OPTIONAL]
    assert hidden == []


def test_import_kelvaro_needs_none_of_the_optional_dependencies():
    blocked = sorted(OPTIONAL)
    code = (
        "import sys\n"
        f"BLOCKED = {blocked!r}\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in BLOCKED:\n"
        "            raise ImportError(f'{name} is not installed')\n"
        "sys.meta_path.insert(0, Block())\n"
        "import kelvaro, kelvaro.cli, kelvaro.sharded\n"
        "print(sorted(kelvaro.__all__) == sorted(set(kelvaro.__all__)), "
        "sorted(m for m in sys.modules if m.split('.')[0] in BLOCKED))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "[]"]


def main(argv: List[str]) -> int:
    functions = "--functions" in argv
    argv = [a for a in argv if a != "--functions"]
    package_dir = Path(argv[0]) if argv else _installed_package()
    graph = import_graph(package_dir, functions)
    for module in sorted(graph):
        print(f"{module} -> {', '.join(sorted(graph[module])) or '-'}")
    groups = circle_groups(graph)
    cycles = [_circle(graph, group) for group in groups]
    print(f"{len(graph)} modules, {sum(map(len, graph.values()))} import edges "
          f"{'when every function runs' if functions else 'at load time'}")
    for group, cycle in zip(groups, cycles):
        print(f"circle through {', '.join(group)}: " + " -> ".join(cycle))
    print(f"{len(cycles)} circles")
    for name, line, target in function_imports(package_dir):
        mark = "" if target.split(".")[0] in OPTIONAL else "   <- not an optional dependency"
        print(f"import inside a function: {name}:{line} {target}{mark}")
    return 1 if cycles else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
