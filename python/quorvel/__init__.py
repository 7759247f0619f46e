"""Quorvel: a persistent first-in-first-out message queue kept in a directory.

A producer appends messages to a queue directory; a consumer, in the same or
another process, takes them out in the order they were written. Either may
stop, crash and start again, and resumes where it was::

    import quorvel

    with quorvel.Producer("/srv/queues/orders") as producer:
        producer.send(b"first order")
        producer.send("second order", attachment="invoice.pdf")

    with quorvel.Consumer("/srv/queues/orders") as consumer:
        for message in consumer:
            print(message.data, message.attachment_path)

The package is a thin binding over the C library (libquorvel.so,
quorvel.dll). It finds the library in this order: the `library` argument or
the QUORVEL_LIBRARY setting, the copy ``cmake --install`` put in this
Python's prefix, ~/.local or /usr/local, and the source tree's build folder.

A process has one input side and one output side: one Producer and one
Consumer may be open at a time (several objects on the same directory share
the side). Each side may be used from several threads.
"""

from __future__ import annotations

import ctypes
import os
import threading
import time
from typing import Dict, Iterator, Optional, Union

from . import _library
from ._library import (
    ATTACH_NAME_MAX,
    BUFFER_SIZE,
    FULL_PATH_LIMIT,
    MAX_BODY,
    find_library,
    library_path,
)

__all__ = [
    "Consumer",
    "Message",
    "Producer",
    "QueueError",
    "MAX_BODY",
    "E_NONE",
    "E_ARGUMENT",
    "E_NOT_OPEN",
    "E_DIRECTORY",
    "E_PERMISSION",
    "E_CONSUMER",
    "E_LOCK",
    "E_ATTACHMENT",
    "E_DAMAGED",
    "E_NO_SPACE",
    "E_IO",
    "E_INTERNAL",
    "find_library",
    "library_path",
    "load_library",
]

__version__ = "1.0.0"

# The failure codes of QueueLastError (include/quorvel.h).
E_NONE = 0
E_ARGUMENT = 1
E_NOT_OPEN = 2
E_DIRECTORY = 3
E_PERMISSION = 4
E_CONSUMER = 5
E_LOCK = 6
E_ATTACHMENT = 7
E_DAMAGED = 8
E_NO_SPACE = 9
E_IO = 10
E_INTERNAL = 11

Data = Union[bytes, bytearray, memoryview, str]
PathText = Union[str, "os.PathLike[str]"]

# How long receive() sleeps between two looks at an empty queue. The
# library's own Dequeue already waits up to 10 ms for the producer's next
# message; this only keeps a classic-paced library from being asked in a
# tight loop.
_POLL_SECONDS = 0.005


class QueueError(Exception):
    """A call of the library failed. `code` is one of the E_ constants and
    `reason` the library's text, naming the step, the file and the system's
    error (for example "OpenQueue: /srv/q/NOIN.DAT: Permission denied")."""

    def __init__(self, code: int, reason: str, message: "Optional[Message]" = None) -> None:
        super().__init__(reason)
        self.code = code
        self.reason = reason
        #: Consumer.commit only: the message it consumed instead of the one
        #: peek() returned, so that it is not lost.
        self.message = message

    def __repr__(self) -> str:
        return "QueueError(code=%d, reason=%r)" % (self.code, self.reason)


class Message:
    """One message: its body, and the attachment it carries, if any."""

    __slots__ = ("data", "attachment", "attachment_path")

    def __init__(self, data: bytes, attachment: Optional[str], attachment_path: Optional[str]):
        #: The body, exactly the bytes that were sent.
        self.data = data
        #: The attachment's file name, without the padding blanks, or None.
        self.attachment = attachment
        #: The full path of the attachment's copy in the queue's Attachment
        #: folder, or None.
        self.attachment_path = attachment_path

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Message):
            return NotImplemented
        return (self.data, self.attachment, self.attachment_path) == (
            other.data,
            other.attachment,
            other.attachment_path,
        )

    def __repr__(self) -> str:
        return "Message(data=%r, attachment=%r)" % (self.data, self.attachment)


def load_library(path: Optional[PathText] = None, console: object = None) -> str:
    """Loads the C library now (it is loaded by the first Producer or
    Consumer otherwise) and returns the file it came from. `console`: True
    sends the library's diagnostic lines to standard output, "stderr" to
    standard error, False or None (the default, unless QUORVEL_CONSOLE says
    otherwise) nowhere. The library reads this once, at its load."""
    _library.load(None if path is None else os.fspath(path), console)
    return library_path() or ""


def _raise_last(lib: ctypes.CDLL) -> None:
    text = ctypes.create_string_buffer(_library.REASON_SIZE)
    code = lib.QueueLastError(text, len(text))
    # The text holds the paths as the library got them (the ANSI code page
    # on Windows).
    raise QueueError(code, _library.decode_path(text.value))


def _queue_dir(path: PathText) -> str:
    """The directory with its trailing separator, checked as the library
    needs it."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError("the queue directory must be a str or a path, not %s" % type(path).__name__)
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("the queue directory must be a text path, not bytes")
    if not text:
        raise ValueError("the queue directory is empty")
    separators = "\\/" if _library.IS_WINDOWS else "/"
    stripped = text.rstrip(separators)
    last = os.path.basename(stripped) if stripped else ""
    if len(last) < 4:
        raise ValueError(
            "the queue directory's last component %r is shorter than four characters; "
            "the queue names its lock after them" % last
        )
    if _library.IS_WINDOWS:
        text = stripped.replace("/", "\\") + "\\"
    else:
        text = stripped + "/"
    _library.encode_path(text)  # a ValueError for a name the code page cannot spell
    return text


# The sides this process has open: the directory and how many objects use it.
_sides_lock = threading.Lock()
_sides: Dict[int, list] = {}


class _Side:
    """What Producer and Consumer share: opening and closing one side of the
    process, at most one directory per side at a time."""

    _type = _library.INPUT
    _kind = "Producer"

    def __init__(
        self, path: PathText, *, library: Optional[PathText] = None, console: object = None
    ) -> None:
        self._dir = _queue_dir(path)
        self._lib = _library.load(None if library is None else os.fspath(library), console)
        self._open = False
        with _sides_lock:
            held = _sides.get(self._type)
            if held is not None:
                if held[0] != self._dir:
                    raise QueueError(
                        E_ARGUMENT,
                        "%s: this process has the %s side open on %s; the library holds one "
                        "%s side per process, so close that %s before opening %s"
                        % (
                            self._kind,
                            "input" if self._type == _library.INPUT else "output",
                            held[0],
                            "input" if self._type == _library.INPUT else "output",
                            self._kind,
                            self._dir,
                        ),
                    )
                held[1] += 1
            else:
                if self._lib.OpenQueue(_library.encode_path(self._dir), self._type) != 0:
                    _raise_last(self._lib)
                _sides[self._type] = [self._dir, 1]
        self._open = True

    @property
    def path(self) -> str:
        """The queue directory, with its trailing separator."""
        return self._dir

    def close(self) -> None:
        """Closes this object's use of the side; the side itself closes with
        the last object open on it. Closing twice does nothing."""
        if not self._open:
            return
        self._open = False
        with _sides_lock:
            held = _sides.get(self._type)
            if held is None:
                return
            held[1] -= 1
            if held[1] == 0:
                del _sides[self._type]
                self._lib.CloseQueue(self._type)

    def _check_open(self) -> None:
        if not self._open:
            raise ValueError("this %s is closed" % self._kind)

    def __enter__(self):  # type: ignore[no-untyped-def]
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Producer(_Side):
    """The input side of a queue directory: appends messages.

    `path` is the queue directory (made with ``quorvel init``); the trailing
    separator is added when it is left off. `library` and `console` are as
    for load_library and count only for the first load in the process."""

    _type = _library.INPUT
    _kind = "Producer"

    def send(self, data: Data, attachment: Optional[PathText] = None) -> None:
        """Appends one message: bytes as they are, a str in UTF-8, 1 to
        19934 bytes. `attachment` names a regular file that is copied into
        the queue's Attachment folder with the message. Bad arguments raise
        ValueError or TypeError before anything is stored; a failure of the
        library raises QueueError, and then the message is not stored."""
        self._check_open()
        body = _body(data)
        name = None if attachment is None else _attachment(attachment)
        if self._lib.Enqueue(body, len(body), 0, name) != 0:
            _raise_last(self._lib)

    def rollover(self) -> None:
        """Finishes the current file set and starts a new one."""
        self._check_open()
        if self._lib.Enqueue(None, 0, 1, None) != 0:
            _raise_last(self._lib)


class Consumer(_Side):
    """The output side of a queue directory: takes messages out in order.

    Only one consumer may hold a queue at a time, in any process; another
    one raises QueueError with code E_CONSUMER. Iterating a Consumer yields
    the messages as they come, consuming each, and waits for more."""

    _type = _library.OUTPUT
    _kind = "Consumer"

    def __init__(
        self, path: PathText, *, library: Optional[PathText] = None, console: object = None
    ) -> None:
        super().__init__(path, library=library, console=console)
        self._attachments = self._dir + "Attachment" + ("\\" if _library.IS_WINDOWS else "/")
        # What peek() returned, per thread: each thread commits what it
        # looked at itself.
        self._looks = threading.local()

    @property
    def _peeked(self) -> Optional[Message]:
        return getattr(self._looks, "message", None)

    @_peeked.setter
    def _peeked(self, message: Optional[Message]) -> None:
        self._looks.message = message

    def _dequeue(self, commit: bool) -> Optional[Message]:
        """One look, asked once more after the -3 that a move to the next
        file set answers; None when nothing is waiting."""
        buffer = ctypes.create_string_buffer(BUFFER_SIZE)
        length = ctypes.c_int(0)
        name = ctypes.create_string_buffer(_library.ATTACH_NAME_SIZE)
        for _ in range(2):
            code = self._lib.Dequeue(buffer, ctypes.byref(length), 1 if commit else 0, name)
            if code == 0:
                stored = name.value.strip(b" ")
                attachment = _library.decode_path(stored) if stored else None
                return Message(
                    buffer.raw[: length.value],
                    attachment,
                    None if attachment is None else self._attachments + attachment,
                )
            if code != _library.NO_MESSAGE:
                _raise_last(self._lib)
        return None

    def receive(self, timeout: Optional[float] = None) -> Optional[Message]:
        """Consumes the next message and returns it, waiting up to `timeout`
        seconds for one (None: as long as it takes; 0: one look). Returns
        None when the time is up."""
        self._check_open()
        if timeout is not None and timeout < 0:
            raise ValueError("timeout must not be negative")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            message = self._dequeue(commit=True)
            if message is not None:
                self._peeked = None
                return message
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                time.sleep(min(_POLL_SECONDS, left))
            else:
                time.sleep(_POLL_SECONDS)

    def peek(self) -> Optional[Message]:
        """The next message without consuming it, or None when none is
        waiting; commit() in the same thread consumes it."""
        self._check_open()
        self._peeked = self._dequeue(commit=False)
        return self._peeked

    def commit(self) -> Message:
        """Consumes the message that peek() returned and returns it. Raises
        ValueError when peek() returned nothing since the last commit, and
        QueueError when the message consumed is not the one looked at
        (another thread of this process consumed that one meanwhile); the
        message consumed instead is then the error's `message`."""
        self._check_open()
        if self._peeked is None:
            raise ValueError("nothing to commit: peek() has not returned a message")
        looked, self._peeked = self._peeked, None
        message = self._dequeue(commit=True)
        if message != looked:
            raise QueueError(
                E_ARGUMENT,
                "Consumer.commit: the next message is no longer the one peek() returned "
                "(another thread consumed it); the message consumed instead is the error's "
                "message: %r" % (message,),
                message,
            )
        assert message is not None
        return message

    def __iter__(self) -> Iterator[Message]:
        while True:
            message = self.receive()
            if message is not None:
                yield message


def _body(data: Data) -> bytes:
    if isinstance(data, str):
        body = data.encode("utf-8")
    elif isinstance(data, (bytes, bytearray, memoryview)):
        body = bytes(data)
    else:
        raise TypeError("a message body is bytes or str, not %s" % type(data).__name__)
    if not 1 <= len(body) <= MAX_BODY:
        raise ValueError("a message body has 1 to %d bytes, not %d" % (MAX_BODY, len(body)))
    return body


def _attachment(attachment: PathText) -> bytes:
    if not isinstance(attachment, (str, os.PathLike)):
        raise TypeError("an attachment is a path, not %s" % type(attachment).__name__)
    full = os.path.abspath(os.fspath(attachment))
    name = os.path.basename(full)
    if not os.path.isfile(full):
        raise ValueError("the attachment %s is not an existing regular file" % full)
    if name != name.strip(" "):
        raise ValueError(
            "the attachment's name %r begins or ends with a blank, which the queue's "
            "padded name field cannot keep" % name
        )
    encoded = _library.encode_path(full)
    if len(encoded) >= FULL_PATH_LIMIT:
        raise ValueError(
            "the attachment's full path has %d bytes; it must be shorter than %d"
            % (len(encoded), FULL_PATH_LIMIT)
        )
    if len(_library.encode_path(name)) > ATTACH_NAME_MAX:
        raise ValueError(
            "the attachment's file name %r is longer than %d bytes" % (name, ATTACH_NAME_MAX)
        )
    return encoded
