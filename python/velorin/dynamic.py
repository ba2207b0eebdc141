"""Proxies made at run time from a service's own description, for scripts with no interface file.

A generated service (C++ or Python) answers the description query with the declarations of its
interface file; ``proxy(binder)`` reads them, finds the interface of the object's token, and gives
an object with one method per method of it, by the name in the file and by its snake_case form::

    store = velorin.dynamic.connect("example.store")
    store.put(store.records.Sample(...))
    print(store.methods())

With ``asynchronous=True`` the methods are coroutines, for asyncio::

    store = velorin.dynamic.connect("example.store", asynchronous=True)
    print(await store.get_count())
"""

from __future__ import annotations

import types

from . import service_manager
from .errors import BadType
from .typed import Model, Proxy, call, call_async


class DynamicProxy(Proxy):
    """A proxy of the interface that its object describes. ``records`` holds the dataclasses of
    the file's records, by name; ``description`` the declarations as the service gave them;
    ``asynchronous`` whether its methods are coroutines."""

    def __init__(self, binder, model: Model, interface_name: str,
                 asynchronous: bool = False) -> None:
        super().__init__(binder)
        self.asynchronous = asynchronous
        self._interface = model.interface(interface_name)
        self._model = model
        self.records = types.SimpleNamespace(**model.records)
        self.description = model.description

    def methods(self) -> list[str]:
        """The names of the methods, as the interface file has them."""
        return [entry["name"] for entry in self._interface.entry["methods"]]

    def __getattr__(self, name: str):
        interface = self.__dict__.get("_interface")
        method = interface.methods.get(name) if interface else None
        if method is None:
            raise AttributeError(f"{type(self).__name__} of {interface.name if interface else '?'}"
                                 f" has no method {name!r}")
        binder = self.binder
        calling = call_async if self.asynchronous else call

        def bound(*arguments, timeout=None):
            return calling(binder, interface, method, arguments, timeout)

        bound.__name__ = method.python_name
        return bound

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._interface.methods))


def proxy(binder, *, timeout: float | None = None, asynchronous: bool = False) -> DynamicProxy:
    """A proxy of `binder`'s interface, from the description that its service gives; raises
    UnknownTransaction for an object that gives none (one not generated from an interface file),
    and BadType when no interface of the description has the object's token. Its methods are
    coroutines when `asynchronous` (the description is read at once, blocking)."""
    description = binder.describe(timeout=timeout)
    token = binder.interface_token(timeout=timeout)
    model = Model(description)
    for name, interface in model.interfaces.items():
        if interface.token == token:
            return DynamicProxy(binder, model, name, asynchronous)
    raise BadType(f"the description has no interface of the token {token!r}")


def connect(name: str, *, timeout: float | None = None,
            asynchronous: bool = False) -> DynamicProxy:
    """proxy() of the service registered under `name`; NameNotFound when none is."""
    from .errors import NameNotFound

    binder = service_manager().find(name)
    if binder is None:
        raise NameNotFound(name)
    return proxy(binder, timeout=timeout, asynchronous=asynchronous)
