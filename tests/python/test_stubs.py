"""The type stubs declare what the package has: the same public names, and
for each class the same public methods and properties."""
import ast
import inspect
from pathlib import Path

import quorvel

STUB = Path(quorvel.__file__).with_name("__init__.pyi")


def stub_names():
    tree = ast.parse(STUB.read_text())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            top.add(node.name)
            members[node.name] = {n.name if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) else n.target.id
                                  for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
        elif isinstance(node, (ast.FunctionDef, ast.AnnAssign)):
            top.add(node.name if isinstance(node, ast.FunctionDef) else node.target.id)
    return top, members


PROTOCOL = ("__iter__", "__next__", "__enter__", "__exit__")


def public(names):
    return {n for n in names if not n.startswith("_") or n in PROTOCOL}


def test_the_stub_declares_every_public_name_and_member():
    top, members = stub_names()
    assert top == set(quorvel.__all__)
    for name, declared in members.items():
        cls = getattr(quorvel, name)
        if issubclass(cls, tuple):  # Sample, Chunk, Header: their fields
            assert declared == set(cls._fields if hasattr(cls, "_fields") else
                                   [f for f in dir(cls) if not f.startswith("_") and f not in ("count", "index",
                                                                                              "n_fields",
                                                                                              "n_sequence_fields",
                                                                                              "n_unnamed_fields")])
        elif issubclass(cls, BaseException):
            continue
        else:
            assert public(declared) == public(vars(cls)), name


def test_everything_public_has_a_docstring():
    for name in quorvel.__all__:
        thing = getattr(quorvel, name)
        if name == "__version__":
            continue
        assert inspect.getdoc(thing), name
        if inspect.isclass(thing) and not issubclass(thing, (tuple, BaseException)):
            for member, value in vars(thing).items():
                if not member.startswith("_"):
                    assert inspect.getdoc(value), f"{name}.{member}"
