"""Typed proxies and services from the model of an interface file.

Both typed layers stand on this module: the modules that ``velorin-ifgen --python`` writes (whose
classes carry the types for readers and type checkers) and the dynamic proxies of
``velorin.dynamic`` (made at run time from a service's own description). Each reads and writes
the items of a method as the generated C++ does (docs/interface-language.md), so that Python and
C++ peers of one interface file work together, also across the evolution rules.
"""

from __future__ import annotations

import collections
import dataclasses
import inspect
import os
import re
import typing

from . import Object, _velorin
from .errors import BadType, BadValue, NotEnoughData, UnknownTransaction

#: Python's keywords and the names that the typed classes use themselves: an interface's name
#: that is one of them gets a trailing "_" in Python (velorin-ifgen --python keeps the same list).
_TAKEN = {
    "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
    "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global", "if",
    "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try",
    "while", "with", "yield", "self", "timeout", "binder", "on_invoke", "interface_token",
}


def python_name(name: str) -> str:
    """The Python name of a method, parameter, result or field: snake_case, with a trailing
    "_" where it would be a keyword or a name the classes use."""
    snake = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()
    return snake + "_" if snake in _TAKEN else snake


# The absent form of an optional list or record: its count or size.
_ABSENT = -1


class _Codec:
    """The readers and writers of a file's types, by type."""

    def __init__(self, model: dict, records: dict[str, type], interfaces: dict[str, "Interface"]):
        self._records = {record["name"]: record for record in model["records"]}
        self._record_classes = records
        self._interfaces = interfaces
        self._writers: dict = {}
        self._readers: dict = {}

    def writer(self, shape) -> typing.Callable:
        key = repr(shape)
        found = self._writers.get(key)
        if found is None:
            found = self._make_writer(shape)
            self._writers[key] = found
        return found

    def reader(self, shape) -> typing.Callable:
        key = repr(shape)
        found = self._readers.get(key)
        if found is None:
            found = self._make_reader(shape)
            self._readers[key] = found
        return found

    _SCALAR_WRITERS = {
        "bool": _velorin.Parcel.write_bool,
        "i32": _velorin.Parcel.write_i32,
        "i64": _velorin.Parcel.write_i64,
        "u32": _velorin.Parcel.write_u32,
        "u64": _velorin.Parcel.write_u64,
        "double": _velorin.Parcel.write_double,
        "string": lambda parcel, value: parcel.write_string(_present(value)),
        "bytes": lambda parcel, value: parcel.write_bytes(_present(value)),
        "fd": _velorin.Parcel.write_fd,  # a duplicate: the caller's stays the caller's
    }
    _SCALAR_READERS = {
        "bool": _velorin.Parcel.read_bool,
        "i32": _velorin.Parcel.read_i32,
        "i64": _velorin.Parcel.read_i64,
        "u32": _velorin.Parcel.read_u32,
        "u64": _velorin.Parcel.read_u64,
        "double": _velorin.Parcel.read_double,
        "string": _velorin.Parcel.read_string,
        "bytes": _velorin.Parcel.read_bytes,
        "fd": _velorin.Parcel.read_fd,  # the reader's own from now on
    }

    def _make_writer(self, shape):
        if isinstance(shape, str):
            return self._SCALAR_WRITERS[shape]
        kind, inner = shape
        if kind == "list":
            item = self.writer(inner)

            def write_list(parcel, values):
                parcel.write_i32(len(values))
                for value in values:
                    item(parcel, value)

            return write_list
        if kind == "record":
            fields = [(python_name(name), self.writer(field)) for name, field in
                      self._records[inner]["fields"]]

            def write_record(parcel, value):
                start = parcel.begin_sized()
                for name, write in fields:
                    write(parcel, getattr(value, name))
                parcel.end_sized(start)

            return write_record
        if kind == "interface":
            def write_reference(parcel, value):
                if value is None:
                    raise BadValue("a reference to an interface may not be None here")
                parcel.write_object(value)

            return write_reference
        # optional
        if inner == "string":
            return _velorin.Parcel.write_string
        if inner == "bytes":
            return _velorin.Parcel.write_bytes
        if inner[0] == "interface":
            return _velorin.Parcel.write_object
        present = self.writer(inner)

        def write_optional(parcel, value):
            if value is None:
                parcel.write_i32(_ABSENT)
            else:
                present(parcel, value)

        return write_optional

    def _make_reader(self, shape):
        if isinstance(shape, str):
            return self._SCALAR_READERS[shape]
        kind, inner = shape
        if kind == "list":
            item = self.reader(inner)

            def read_list(parcel):
                count = parcel.read_i32()
                if count < 0:
                    raise BadType() if count == _ABSENT else BadValue()
                # Each item takes 4 bytes at least: a count past what is left is refused first.
                if count > parcel.data_available // 4:
                    raise NotEnoughData()
                return [item(parcel) for _ in range(count)]

            return read_list
        if kind == "record":
            cls = self._record_classes[inner]
            fields = [(python_name(name), self.reader(field), _is_optional(field)) for name, field
                      in self._records[inner]["fields"]]

            def read_record(parcel):
                end = parcel.read_sized()
                if end is None:
                    raise BadType()
                values = {}
                for name, read, optional in fields:
                    # An older writer's record ends before its newer optional fields.
                    if optional and parcel.data_position >= end:
                        values[name] = None
                    else:
                        values[name] = read(parcel)
                if parcel.data_position > end:
                    raise BadValue("a field runs past its record")
                parcel.data_position = end  # past the fields of a newer writer
                return cls(**values)

            return read_record
        if kind == "interface":
            interface = self._interfaces.get(inner)

            def read_reference(parcel):
                binder = parcel.read_object()
                if binder is None:
                    raise BadValue("a null reference where the interface takes none")
                return interface.proxy_class(binder) if interface else binder

            return read_reference
        # optional
        if inner == "string":
            return _velorin.Parcel.read_optional_string
        if inner == "bytes":
            return _velorin.Parcel.read_optional_bytes
        if inner[0] == "interface":
            interface = self._interfaces.get(inner[1])

            def read_optional_reference(parcel):
                binder = parcel.read_object()
                if binder is None or interface is None:
                    return binder
                return interface.proxy_class(binder)

            return read_optional_reference
        present = self.reader(inner)

        def read_optional(parcel):
            start = parcel.data_position
            if parcel.data_available >= 4 and parcel.read_i32() == _ABSENT:
                return None
            parcel.data_position = start
            return present(parcel)

        return read_optional


def _present(value):
    if value is None:
        raise BadValue("None where the interface takes a value (use optional<...>)")
    return value


# The letters of Parcel.write_items and read_items: the kinds that the extension writes and reads
# many at a time.
_ITEM_KINDS = {
    "bool": "b", "i32": "i", "u32": "I", "i64": "q", "u64": "Q", "double": "d", "string": "s",
    "bytes": "y", "fd": "h", ("optional", "string"): "S", ("optional", "bytes"): "Y",
}


def _item_kinds(shapes) -> str | None:
    """The letters of `shapes` when each is of a kind that the extension takes many at a time."""
    kinds = []
    for shape in shapes:
        kind = _ITEM_KINDS.get(shape)
        if kind is None:
            return None
        kinds.append(kind)
    return "".join(kinds)


def _is_optional(shape) -> bool:
    return isinstance(shape, tuple) and shape[0] == "optional"


class Method:
    """One method of an interface, with its readers and writers."""

    def __init__(self, entry: dict, codec: _Codec, result_class: type | None):
        self.name = entry["name"]
        self.python_name = python_name(entry["name"])
        self.code = entry["code"]
        self.oneway = entry["oneway"]
        self.parameters = [(python_name(name), shape) for name, shape in entry["parameters"]]
        self.results = [(python_name(name), shape) for name, shape in entry["results"]]
        self.writers = [codec.writer(shape) for _, shape in self.parameters]
        self.readers = [codec.reader(shape) for _, shape in self.parameters]
        self.optional_parameters = [_is_optional(shape) for _, shape in self.parameters]
        self.result_writers = [codec.writer(shape) for _, shape in self.results]
        self.result_readers = [(codec.reader(shape), _is_optional(shape)) for _, shape in self.results]
        self.result_class = result_class
        # Methods of plain items (most) are written and read in one call to the extension.
        self.parameter_kinds = _item_kinds([shape for _, shape in self.parameters])
        self.result_kinds = _item_kinds([shape for _, shape in self.results])
        #: The extension's whole call of a method of plain items (set by Model), or None.
        self.plain: _velorin._PlainMethod | None = None


class Interface:
    """An interface of a file: its token, its methods, and its Python classes."""

    def __init__(self, entry: dict):
        self.name = entry["name"]
        self.token = entry["token"]
        self.exact = entry["exact"]
        self.entry = entry
        self.methods: dict[str, Method] = {}
        self.by_code: dict[int, Method] = {}
        self.proxy_class: type = Proxy
        self.description = ""
        self.records: dict = {}  # the file's records, by name, as the model has them

    def descriptors(self, shape, value):
        """The descriptors that a value of `shape` holds."""
        return _descriptors(self.records, shape, value)


def _descriptors(records: dict, shape, value):
    """The descriptors that a value of `shape` holds."""
    if value is None:
        return
    if shape == "fd":
        yield value.fileno() if hasattr(value, "fileno") else value
    elif isinstance(shape, tuple):
        kind, inner = shape
        if kind == "list":
            for item in value:
                yield from _descriptors(records, inner, item)
        elif kind == "optional":
            yield from _descriptors(records, inner, value)
        elif kind == "record":
            for name, field in records[inner]["fields"]:
                yield from _descriptors(records, field, getattr(value, python_name(name)))


class Model:
    """The interfaces and records of one file, bound to the Python classes that stand for them.

    ``records`` maps a record's name to its dataclass (one is made for each missing), ``proxies``
    an interface's name to its proxy class, ``results`` "Interface.method" to the named tuple of
    a method of several results (one is made for each missing).
    """

    def __init__(self, description: str, records: dict[str, type] | None = None,
                 proxies: dict[str, type] | None = None, results: dict[str, type] | None = None,
                 path: str = "<description>"):
        model = _velorin.parse_interface(description, path)
        self.description = description
        self.records = dict(records or {})
        for record in model["records"]:
            if record["name"] not in self.records:
                self.records[record["name"]] = dataclasses.make_dataclass(
                    record["name"], [(python_name(name), object, self._default(shape))
                                     for name, shape in record["fields"]])
        self.interfaces: dict[str, Interface] = {}
        for entry in model["interfaces"]:
            interface = Interface(entry)
            interface.description = description
            if proxies and entry["name"] in proxies:
                interface.proxy_class = proxies[entry["name"]]
            self.interfaces[entry["name"]] = interface
        codec = _Codec(model, self.records, self.interfaces)
        declared = {record["name"]: record for record in model["records"]}
        for interface in self.interfaces.values():
            interface.records = declared
        results = results or {}
        for interface in self.interfaces.values():
            for entry in interface.entry["methods"]:
                result_class = None
                if len(entry["results"]) > 1:
                    result_class = results.get(f"{interface.name}.{entry['name']}") or \
                        collections.namedtuple(
                            _capitalised(entry["name"]) + "Result",
                            [python_name(name) for name, _ in entry["results"]])
                method = Method(entry, codec, result_class)
                if method.parameter_kinds is not None and method.result_kinds is not None:
                    method.plain = _velorin._PlainMethod(
                        method.python_name, method.code, interface.token,
                        method.parameter_kinds, method.result_kinds, method.oneway,
                        result_class)
                interface.methods[method.python_name] = method
                interface.methods.setdefault(method.name, method)
                interface.by_code[method.code] = method

    _SCALAR_DEFAULTS = {"bool": False, "double": 0.0, "string": "", "bytes": b"", "fd": -1}

    def _default(self, shape):
        # As the generated dataclasses have them, so that a record is made with the fields that
        # matter alone.
        if isinstance(shape, str):
            return dataclasses.field(default=self._SCALAR_DEFAULTS.get(shape, 0))
        kind, inner = shape
        if kind == "optional":
            return dataclasses.field(default=None)
        if kind == "list":
            return dataclasses.field(default_factory=list)
        return dataclasses.field(default_factory=lambda: self.records[inner]())

    def interface(self, name: str) -> Interface:
        return self.interfaces[name]


def _capitalised(name: str) -> str:
    return name[:1].upper() + name[1:]


def _request(interface: Interface, method: Method, arguments: tuple):
    if len(arguments) != len(method.writers):
        raise TypeError(f"{method.python_name}() takes {len(method.writers)} arguments, "
                        f"{len(arguments)} given")
    data = _velorin.Parcel()
    data.write_interface_token(interface.token)
    if method.parameter_kinds is not None:
        data.write_items(method.parameter_kinds, arguments)
        return data
    for write, value in zip(method.writers, arguments):
        write(data, value)
    return data


def _results(method: Method, reply):
    if method.result_kinds is not None:
        values = reply.read_items(method.result_kinds)
        if len(values) > 1:
            return typing.cast(type, method.result_class)(*values)
        return values[0] if values else None
    values = []
    for read, optional in method.result_readers:
        # An older service's reply ends before its newer optional results.
        values.append(None if optional and reply.data_available == 0 else read(reply))
    if not values:
        return None
    if len(values) == 1:
        return values[0]
    return typing.cast(type, method.result_class)(*values)


def call(binder, interface: Interface, method: Method, arguments: tuple, timeout):
    """Calls `method` on `binder` with `arguments`: its result (one), a named tuple (several), or
    None; raises the call's status."""
    if method.plain is not None:
        return method.plain.call(binder, arguments, timeout)
    data = _request(interface, method, arguments)
    if method.oneway:
        binder.call(method.code, data, oneway=True)
        return None
    return _results(method, binder.call(method.code, data, timeout=timeout))


async def call_async(binder, interface: Interface, method: Method, arguments: tuple, timeout):
    """call() for asyncio: the same result, awaited on the running loop. A one-way call returns
    once sent; cancelling the task that awaits cancels the call."""
    if method.plain is not None:
        return await method.plain.call_async(binder, arguments, timeout)
    data = _request(interface, method, arguments)
    if method.oneway:
        await binder.call_async(method.code, data, oneway=True)
        return None
    return _results(method, await binder.call_async(method.code, data, timeout=timeout))


def dispatch(service, interface: Interface, code: int, data, reply):
    """Answers a call to a typed service: reads the parameters, calls the service's method of
    the code, writes its results. A malformed request gets its status, never the method. For a
    method that is a coroutine function, gives the coroutine that answers (with its reply)."""
    if code == _velorin.DESCRIPTION_CODE:
        reply.write_string(interface.description)
        return
    method = interface.by_code.get(code)
    if method is None:
        raise UnknownTransaction()
    data.enforce_interface_token(interface.token)
    kinds = method.parameter_kinds
    if kinds is not None and not (interface.exact and ("S" in kinds or "Y" in kinds)):
        # (read_items takes the optional items an older caller left out as None, which an exact
        # interface refuses.)
        arguments: list = list(data.read_items(kinds))
    else:
        arguments = _read_parameters(interface, method, data)
    if interface.exact and data.data_available != 0:
        raise BadValue("an item after the parameters")
    result = getattr(service, method.python_name)(*arguments)
    if inspect.isawaitable(result):
        # An async def: its call is answered once it is done, on the service's asyncio loop.
        return _answer_later(interface, method, result)
    _write_results(interface, method, result, reply)
    return None


async def _answer_later(interface: Interface, method: Method, awaitable):
    result = await awaitable
    reply = _velorin.Parcel()
    _write_results(interface, method, result, reply)
    return reply


def _write_results(interface: Interface, method: Method, result, reply) -> None:
    if not method.result_writers:
        return
    values = (result,) if len(method.result_writers) == 1 else tuple(result)
    if len(values) != len(method.result_writers):
        raise TypeError(f"{method.python_name}() returns {len(method.result_writers)} results")
    try:
        if method.result_kinds is not None:
            reply.write_items(method.result_kinds, values)
        else:
            for write, value in zip(method.result_writers, values):
                write(reply, value)
    finally:
        # As a generated C++ handler moves a descriptor into its result, a Python handler gives
        # the descriptors it returns away: the reply holds duplicates, and these are closed.
        for (_, shape), value in zip(method.results, values):
            for fd in interface.descriptors(shape, value):
                os.close(fd)


def _read_parameters(interface: Interface, method: Method, data) -> list:
    arguments: list = []
    for read, optional in zip(method.readers, method.optional_parameters):
        # Where an older caller's request ends, its newer optional parameters are absent.
        if optional and not interface.exact and data.data_available == 0:
            arguments.append(None)
        else:
            arguments.append(read(data))
    return arguments


class Proxy:
    """A typed client of an interface: the generated classes and the dynamic proxies derive
    from it. ``binder`` is the reference it calls."""

    #: The interface's model; set on each generated class, and on each dynamic proxy.
    _interface: Interface

    def __init__(self, binder) -> None:
        if binder is None:
            raise BadValue("a proxy of no reference")
        # Another proxy of the same object (a blocking one for an asynchronous one, say) gives
        # its reference.
        self.binder = getattr(binder, "binder", binder)

    def _call(self, method: str, arguments: tuple, timeout):
        interface = self._interface
        found = interface.methods[method]
        if found.plain is not None:
            return found.plain.call(self.binder, arguments, timeout)
        return call(self.binder, interface, found, arguments, timeout)

    def __repr__(self) -> str:
        interface = getattr(self, "_interface", None)
        name = interface.name if interface else "?"
        return f"<{type(self).__name__} of {name}: {self.binder!r}>"


class AsyncProxy(Proxy):
    """A typed client whose methods are coroutines: ``await proxy.method(...)`` on the running
    asyncio loop. The generated ``XAsyncProxy`` classes derive from it."""

    def _call(self, method: str, arguments: tuple, timeout):
        interface = self._interface
        found = interface.methods[method]
        if found.plain is not None:
            # The call's future itself: awaited by the generated coroutine.
            return found.plain.call_async(self.binder, arguments, timeout)
        return call_async(self.binder, interface, found, arguments, timeout)


class Service(Object):
    """A typed service of an interface: generated service classes derive from it, and a
    service's author derives from those and defines the methods. A method left out answers its
    callers with UnknownTransaction."""

    _interface: Interface

    def __init__(self) -> None:
        super().__init__(self._interface.token)

    def on_invoke(self, code, data, reply, call):
        return dispatch(self, self._interface, code, data, reply)
