"""The runtime's statuses as exceptions: one class per status, all under velorin.Error.

A call that fails raises the class of its status; a handler that raises one answers its caller
with that status. ``error_for(status)`` gives the exception of any status value, also of one
that this version does not know (a plain ``Error``).
"""

from __future__ import annotations

from . import _velorin


class Error(Exception):
    """A status of the runtime or of a service: ``status`` (its value) and ``name``."""

    #: The status value of the class; an instance may carry another (see error_for).
    STATUS = -1

    def __init__(self, detail: str = "", status: int | None = None) -> None:
        self.status = self.STATUS if status is None else status
        self.name = _velorin.status_name(self.status)
        self.detail = detail
        text = f"{self.name} ({self.status})"
        super().__init__(f"{text}: {detail}" if detail else text)


class UnknownError(Error):
    """A failure with no status of its own."""

    STATUS = -1


class UnknownTransaction(Error):
    """The object has no handler for the code."""

    STATUS = -2


class DeadObject(Error):
    """The peer's process or connection is gone."""

    STATUS = -3


class BadValue(Error):
    """An argument is out of its domain."""

    STATUS = -4


class BadType(Error):
    """An item is not of the expected kind."""

    STATUS = -5


class NotEnoughData(Error):
    """A read past the end of a parcel."""

    STATUS = -6


class PermissionDenied(Error):
    """The caller may not do this."""

    STATUS = -7


class NoMemory(Error):
    """Memory or descriptors ran out."""

    STATUS = -8


class TooLarge(Error):
    """Over a size limit of the transport."""

    STATUS = -9


class TimedOut(Error):
    """No answer came within the time limit."""

    STATUS = -10


class NameNotFound(Error):
    """No such name."""

    STATUS = -11


class AlreadyExists(Error):
    """It exists already."""

    STATUS = -12


class LimitExceeded(Error):
    """A per-peer quota is used up."""

    STATUS = -13


class ProtocolError(Error):
    """The peer sent a malformed message."""

    STATUS = -14


class InvalidOperation(Error):
    """Not possible in this state or process."""

    STATUS = -15


class NoServiceManager(Error):
    """No service manager answers."""

    STATUS = -16


class Overflow(Error):
    """An arithmetic result does not fit."""

    STATUS = -17


class DivisionByZero(Error):
    """A division by zero."""

    STATUS = -18


class WouldBlock(Error):
    """The peer is not reading; try again later."""

    STATUS = -19


class UnknownObject(Error):
    """The object was never given or is released."""

    STATUS = -20


class StartFailed(Error):
    """A lookup started a declared service that could not run, or exited before registering."""

    STATUS = -21


class StartTimedOut(Error):
    """A lookup started a declared service that did not register within its start's limit."""

    STATUS = -22


class Cancelled(Error):
    """An asynchronous call was cancelled before its answer came, by another than its awaiter.

    A task that is cancelled while it awaits a call raises asyncio's own CancelledError (and the
    call is cancelled with it); this is what the call raises when something else ended it, such
    as a service that answers with this status, so that it is handled as any failed call and is
    never taken for the task's own cancellation.
    """

    STATUS = -23


class NoReply(Error):
    """The service kept the call to answer it later, and let it go unanswered."""

    STATUS = -24


_BY_STATUS = {cls.STATUS: cls for cls in Error.__subclasses__()}


def error_for(status: int, detail: str = "") -> Error:
    """The exception of ``status``: its class, or Error itself for a value it does not know."""
    cls = _BY_STATUS.get(status)
    if cls is None:
        return Error(detail, status)
    return cls(detail)


__all__ = ["Error", "error_for"] + [cls.__name__ for cls in _BY_STATUS.values()]
