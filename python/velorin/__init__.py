"""velorin from Python: references and calls, parcels, services written in Python.

Calls wait for their answer (with the GIL let go, so other threads run), or are awaited on
asyncio's loop (Binder.call_async, the generated XAsyncProxy classes, velorin.aio); a process's
handlers run on the runtime's threads, or on the asyncio loop with velorin.aio.use_loop(). See
docs/python.md.
"""

from __future__ import annotations

import atexit
import enum
import math
import typing

from . import _velorin
from ._velorin import (
    DESCRIPTION_CODE,
    TOKEN_QUERY_CODE,
    Binder,
    Call,
    DeathWatch,
    NameWatch,
    Parcel,
    ServiceManager,
    catch_termination_signals,
    connect_service_manager,
    current_call,
    join_service_loop,
    notify_ready,
    serve_in_background,
    set_handler_threads,
    set_max_connections_per_user,
    status_name,
    stop_service_loop,
)
from . import errors as _errors
from .errors import *  # noqa: F401,F403 - the status classes are the package's own
from .errors import UnknownTransaction

atexit.register(_velorin._end_interpreter)

#: A time limit that never ends: ``binder.call(..., timeout=velorin.NO_TIME_LIMIT)``.
NO_TIME_LIMIT = math.inf


class NameEvent(enum.IntEnum):
    """What became of a watched name (ServiceManager.watch)."""

    REGISTERED = 1
    REPLACED = 2
    ENDED = 3
    #: The watch ended without being cancelled (the service manager went or dropped it).
    WATCH_LOST = 4


class Object(_velorin._ObjectBase):
    """An object of this process that others call: subclass it and answer ``on_invoke``.

    Register it (``service_manager().register(name, obj)``) or pass it in a parcel as a
    callback (``parcel.write_object(obj)``). The runtime holds it as long as it is registered
    or a reference passed is held. Handlers run on the runtime's threads with the GIL taken.
    """

    def __init__(self, token: str) -> None:
        super().__init__()
        self._serve(token)

    def on_invoke(self, code: int, data: Parcel, reply: Parcel, call: Call) -> int | None:
        """Answers a call: read ``data`` (which starts with the caller's interface token; see
        ``data.enforce_interface_token``), write ``reply``; return None (or 0) for success, a
        status, or raise a velorin.Error. Both parcels serve this call alone."""
        raise UnknownTransaction()


class FunctionObject(Object):
    """An Object whose calls go to one function ``handler(code, data, reply, call)``."""

    def __init__(self, token: str,
                 handler: typing.Callable[[int, Parcel, Parcel, Call], int | None]) -> None:
        super().__init__(token)
        self._handler = handler

    def on_invoke(self, code: int, data: Parcel, reply: Parcel, call: Call) -> int | None:
        return self._handler(code, data, reply, call)


def service_manager() -> ServiceManager:
    """The process's service manager (VELORIN_SERVICE_MANAGER, else the system's socket);
    raises NoServiceManager when none answers."""
    return _velorin.default_service_manager()


def wait_for_service_manager(timeout: float) -> ServiceManager:
    """service_manager(), for a process that may start before it: tries for ``timeout`` s."""
    return _velorin.wait_for_service_manager(timeout)


def default_call_timeout() -> float:
    """The limit of a call in seconds when none is given: VELORIN_CALL_TIMEOUT, else 25."""
    return _velorin.default_call_timeout()


def parse_interface(text: str, path: str = "<description>") -> dict:
    """The checked model of an interface file's text, as plain values (for the typed layers);
    ValueError with the errors as velorin-ifgen reports them."""
    return _velorin.parse_interface(text, path)


__all__ = [
    "Binder", "Call", "DeathWatch", "NameWatch", "Parcel", "ServiceManager", "Object",
    "FunctionObject", "NameEvent", "NO_TIME_LIMIT", "DESCRIPTION_CODE", "TOKEN_QUERY_CODE",
    "service_manager", "connect_service_manager", "wait_for_service_manager", "current_call",
    "catch_termination_signals", "join_service_loop", "serve_in_background", "stop_service_loop",
    "notify_ready",
    "set_handler_threads", "set_max_connections_per_user", "status_name",
    "default_call_timeout", "parse_interface",
] + _errors.__all__
