# velorin-ifgen --python: the module and its stub for each interface file of the project, the
# names it gives (which velorin.typed must give alike, since the description drives the calls),
# and peers of two versions of one interface, as the evolution rules promise.
import ast
import asyncio
import importlib
import os
import subprocess
import sys

import pytest

import velorin
import velorin.typed

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = [os.path.join(HERE, "..", "idl", name) for name in ("rich.vif", "edges.vif")] + [
    os.path.join(HERE, "..", "..", "docs", "examples", name)
    for name in ("evolution_old.vif", "evolution_new.vif", "greeting.vif")]

NAMES_VIF = """interface Names token "velorin.test.INames" {
    readFile(from: i32, HTTPCode: i32) -> (yield: i32) = 1;
    self(timeout: i32) -> (binder: string, pass: string) = 2;
    lambda(x2Y: string) = 3;
}
"""


def generate(programs, folder, path):
    subprocess.run([programs.ifgen, "--python", "--output-dir", str(folder), str(path)],
                   check=True)
    stem = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, str(folder))
    try:
        sys.modules.pop(stem, None)
        return importlib.import_module(stem), folder / (stem + ".pyi")
    finally:
        sys.path.remove(str(folder))


def methods(tree, suffix):
    return {(cls.name, node.name, isinstance(node, ast.AsyncFunctionDef),
             tuple(arg.arg for arg in node.args.args + node.args.kwonlyargs))
            for cls in tree.body if isinstance(cls, ast.ClassDef) and cls.name.endswith(suffix)
            for node in cls.body if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))}


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_the_stub_declares_what_the_module_defines(programs, tmp_path, path):
    module, stub = generate(programs, tmp_path, path)
    module_tree = ast.parse(open(module.__file__).read())
    stub_tree = ast.parse(stub.read_text())
    for suffix in ("Proxy", "Service"):
        assert methods(stub_tree, suffix) == methods(module_tree, suffix)
    classes = {node.name for node in stub_tree.body if isinstance(node, ast.ClassDef)}
    assert classes == {node.name for node in module_tree.body if isinstance(node, ast.ClassDef)}


def test_names_become_python_names_as_the_typed_layer_makes_them(programs, tmp_path):
    vif = tmp_path / "names.vif"
    vif.write_text(NAMES_VIF)
    module, _ = generate(programs, tmp_path, vif)
    model = velorin.parse_interface(NAMES_VIF)
    for entry in model["interfaces"][0]["methods"]:
        name = velorin.typed.python_name(entry["name"])
        assert callable(getattr(module.NamesProxy, name))
        assert callable(getattr(module.NamesService, name))
        for field, _ in entry["parameters"] + entry["results"]:
            assert velorin.typed.python_name(field).isidentifier()
    assert [velorin.typed.python_name(n) for n in ("readFile", "from", "HTTPCode", "self",
                                                   "timeout", "x2Y")] == [
        "read_file", "from_", "httpcode", "self_", "timeout_", "x2_y"]
    assert module.NamesSelfResult._fields == ("binder_", "pass_")


@pytest.fixture
def books(programs, tmp_path_factory):
    old, _ = generate(programs, tmp_path_factory.mktemp("old"), FILES[2])
    new, _ = generate(programs, tmp_path_factory.mktemp("new"), FILES[3])
    return old, new


def book_service(module):
    class Book(module.BookService):
        def __init__(self):
            super().__init__()
            self.entries = []

        def add(self, entry, tags=None):
            self.entries.append(entry)
            return len(self.entries) if module.__name__ == "evolution_old" else (
                len(self.entries), tags)

        def find(self, key):
            return next(entry for entry in self.entries if entry.key == key)

    return Book()


def test_a_newer_client_and_an_older_service_work_together(velorin_system, books, serving):
    old, new = books
    manager = velorin_system.service_manager()
    manager.register("py.book.old", book_service(old))
    book = new.BookProxy(manager.find("py.book.old"))
    assert book.add(new.Entry(key="k", value=1, note="dropped"), ["tag"]) == (1, None)
    assert book.find("k") == new.Entry(key="k", value=1, note=None)
    with pytest.raises(velorin.UnknownTransaction):
        book.clear()


def test_an_older_client_and_a_newer_service_work_together(velorin_system, books, serving):
    old, new = books
    manager = velorin_system.service_manager()
    service = book_service(new)
    manager.register("py.book.new", service)
    book = old.BookProxy(manager.find("py.book.new"))
    assert book.add(old.Entry(key="k", value=2)) == 1
    assert service.entries == [new.Entry(key="k", value=2, note=None)]
    assert book.find("k") == old.Entry(key="k", value=2)


EXACT_VIF = """exact interface Strict token "velorin.test.IStrict" {
    put(value: i32, note: optional<string>) -> (count: i32) = 1;
}
interface Loose token "velorin.test.ILoose" {
    put(value: i32, note: optional<string>) -> (count: i32) = 1;
}
"""


@pytest.mark.parametrize("interface,items,expected", [
    ("Strict", [("i32", 1), ("string", "n")], 2),
    ("Strict", [("i32", 1), ("string", "n"), ("i32", 9)], velorin.BadValue),
    ("Strict", [("i32", 1)], velorin.NotEnoughData),
    ("Loose", [("i32", 1)], 1),
    ("Loose", [("i32", 1), ("string", "n"), ("i32", 9)], 2),
    ("Loose", [], velorin.NotEnoughData),
])
def test_a_request_is_read_as_its_interface_says(programs, tmp_path, interface, items, expected):
    vif = tmp_path / "strictness.vif"
    vif.write_text(EXACT_VIF)
    module, _ = generate(programs, tmp_path, vif)

    class Service(getattr(module, interface + "Service")):
        def put(self, value, note):
            return value + (note is not None)

    data = velorin.Parcel()
    data.write_interface_token(Service.TOKEN)
    for kind, value in items:
        getattr(data, "write_" + kind)(value)
    if isinstance(expected, int):
        assert Service().binder.call(1, data).read_i32() == expected
    else:
        with pytest.raises(expected):
            Service().binder.call(1, data)


ECHO_ARGUMENTS = (True, 1, 2, 3, 4, 0.5, "n", b"b")


@pytest.mark.parametrize("method,arguments,error", [
    ("echo", ECHO_ARGUMENTS[:-1], TypeError),                        # one argument short
    ("echo", ECHO_ARGUMENTS + (1,), TypeError),                      # one too many
    ("echo", (1,) + ECHO_ARGUMENTS[1:], TypeError),                  # an int for a bool
    ("echo", ECHO_ARGUMENTS[:1] + (2**31,) + ECHO_ARGUMENTS[2:], ValueError),
    ("echo", ECHO_ARGUMENTS[:6] + (None, b""), velorin.BadValue),   # None for a string
    ("lists", ([1, "x"], [], [], None), TypeError),                  # items written one by one
    ("sleep", (), TypeError),
])
def test_arguments_out_of_their_types_are_refused_before_the_call_blocking_and_awaited(
        rich, serving, method, arguments, error):
    class Counting(rich.StoreService):
        calls = 0

        def on_invoke(self, code, data, reply, call):
            Counting.calls += 1
            return super().on_invoke(code, data, reply, call)

    store = Counting()
    with pytest.raises(error):
        getattr(rich.StoreProxy(store), method)(*arguments)

    async def awaited():
        with pytest.raises(error):
            await getattr(rich.StoreAsyncProxy(store), method)(*arguments)

    asyncio.run(awaited())
    assert Counting.calls == 0
