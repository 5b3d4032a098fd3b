"""A buffer exporter that reports exactly what it is told, for tests of array intake.

``RawExporter(format=..., itemsize=..., shape=..., strides=..., suboffsets=..., data=...)``
answers every buffer request with those values, whatever the request asks for: a format
string that no struct module would accept, strides that do not match the request, sub-offsets
on a C-contiguous request, no shape at all. It is built with ctypes only: a heap type made by
``PyType_FromSpec`` whose ``bf_getbuffer`` slot is a ctypes callback.

Every string and array that the exporter hands out lives in its own block from the C
``malloc``, sized exactly: under AddressSanitizer a read one byte past the format string, the
shape or the data is a reported error, not a silent read of a neighbour.

Each exporter counts the buffers it has handed out and taken back, and keeps the request flags
of every export, so a test can check that each buffer is released exactly once. The owner of
each exported buffer (``view.obj``) is a fresh hold object that keeps the exporter alive;
``PyBuffer_Release`` drops it, and its finaliser counts the release. (A release slot written
in Python could not run there if the consumer released a buffer while its own exception is
set: a ctypes callback cannot be entered with an exception set. A finaliser can.) A second
release of the same buffer would free the hold twice, which the sanitizers report.

Two variants test exactly that case, a release while an exception is set:

- ``ReleasingExporter``: its type has a ``bf_releasebuffer`` slot too, also a ctypes callback,
  and each buffer's owner is the exporter itself, so the release is counted by Python code in
  the slot. Entered with an exception set, the callback cannot run: ctypes reports that
  through ``sys.unraisablehook``, clears the exception and leaves the release uncounted.
- ``FailingReleaseExporter``: each buffer's owner is a hold whose type's release slot is the
  interpreter's ``PyErr_NoMemory``, so every release leaves a ``MemoryError`` set, as a faulty
  C exporter might; the hold's finaliser counts the release.
"""

import ctypes
import threading
import weakref

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]
_libc.free.restype = None
_libc.free.argtypes = [ctypes.c_void_p]


class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_void_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


class TypeSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]


class TypeSpec(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("basicsize", ctypes.c_int),
        ("itemsize", ctypes.c_int),
        ("flags", ctypes.c_uint),
        ("slots", ctypes.POINTER(TypeSlot)),
    ]


_BF_GETBUFFER = 1  # Py_bf_getbuffer (typeslots.h)
_BF_RELEASEBUFFER = 2  # Py_bf_releasebuffer
_TPFLAGS_BASETYPE = 1 << 10
_TPFLAGS_DEFAULT = 1 << 18  # Py_TPFLAGS_HAVE_VERSION_TAG

_GETBUFFER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int)
_RELEASEBUFFER = ctypes.CFUNCTYPE(None, ctypes.py_object, ctypes.POINTER(Py_buffer))
_incref = ctypes.pythonapi.Py_IncRef
_incref.argtypes = [ctypes.py_object]
_incref.restype = None


# The callbacks must not raise: an exception in a ctypes callback cannot reach the caller of
# the slot. They do only attribute reads, arithmetic under a lock and field stores.
@_GETBUFFER
def _getbuffer(exporter, view, flags):
    return exporter._export(view.contents, flags)


@_RELEASEBUFFER
def _releasebuffer(exporter, view):
    exporter._released()


_from_spec = ctypes.pythonapi.PyType_FromSpec
_from_spec.argtypes = [ctypes.POINTER(TypeSpec)]
_from_spec.restype = ctypes.py_object
_specs = []  # every spec and slot table stays alive with the module


def _type_from_spec(name, **slots):
    """A subclassable heap type named `name` with the buffer slots given by address."""
    ids = {"getbuffer": _BF_GETBUFFER, "releasebuffer": _BF_RELEASEBUFFER}
    table = (TypeSlot * (len(slots) + 1))(*(TypeSlot(ids[k], v) for k, v in slots.items()), TypeSlot(0, None))
    spec = TypeSpec(name, 0, 0, _TPFLAGS_DEFAULT | _TPFLAGS_BASETYPE, table)
    _specs.append((spec, table))
    return _from_spec(ctypes.byref(spec))


RawBase = _type_from_spec(b"raw_exporter.RawBase", getbuffer=ctypes.cast(_getbuffer, ctypes.c_void_p))
# The exporter's own release slot runs Python code.
ReleasingBase = _type_from_spec(b"raw_exporter.ReleasingBase",
                                getbuffer=ctypes.cast(_getbuffer, ctypes.c_void_p),
                                releasebuffer=ctypes.cast(_releasebuffer, ctypes.c_void_p))
# A release slot that leaves an exception set: PyErr_NoMemory takes no argument and sets a
# MemoryError (its result is ignored by a caller of the void slot).
_FailingReleaseBase = _type_from_spec(b"raw_exporter.FailingReleaseBase",
                                      releasebuffer=ctypes.cast(ctypes.pythonapi.PyErr_NoMemory, ctypes.c_void_p))


def _block(data):
    """A malloc block holding exactly `data` (at least one byte is allocated)."""
    address = _libc.malloc(max(len(data), 1))
    if not address:
        raise MemoryError
    ctypes.memmove(address, data, len(data))
    return address


def _ssize_array(values):
    return _block(b"".join(int(v).to_bytes(8, "little", signed=True) for v in values))


def _free_all(addresses):
    for address in addresses:
        _libc.free(address)


class _Hold:
    """The owner of one exported buffer: keeps the exporter alive and counts its release."""

    __slots__ = ("exporter",)

    def __init__(self, exporter):
        self.exporter = exporter

    def __del__(self):
        self.exporter._released()


class _FailingHold(_FailingReleaseBase, _Hold):
    """A hold whose release leaves a MemoryError set; its finaliser still counts the release."""

    __slots__ = ()


class RawExporter(RawBase):
    """Reports `format` (bytes, or None for no format), `itemsize`, `ndim`, `shape`, `strides`
    and `suboffsets` (sequences of ints, or None for a NULL pointer) and `readonly` as given.

    `data` (bytes) is the memory behind the buffer; `length` is reported as `len`, by default
    ``len(data)``. `ndim` defaults to the length of `shape` (0 when there is no shape).
    """

    def __init__(self, *, format=b"f", itemsize=4, shape=(), strides=None, suboffsets=None,
                 data=b"", length=None, ndim=None, readonly=True):
        blocks = []
        self._data = _block(data)
        blocks.append(self._data)
        # The format is a NUL-terminated C string in a block of exactly its size.
        self._format = None if format is None else _block(bytes(format) + b"\0")
        self._shape = None if shape is None else _ssize_array(shape)
        self._strides = None if strides is None else _ssize_array(strides)
        self._suboffsets = None if suboffsets is None else _ssize_array(suboffsets)
        blocks += [b for b in (self._format, self._shape, self._strides, self._suboffsets) if b]
        weakref.finalize(self, _free_all, blocks)
        self._len = len(data) if length is None else length
        self._itemsize = itemsize
        self._ndim = (len(shape) if shape is not None else 0) if ndim is None else ndim
        self._readonly = int(readonly)
        self._lock = threading.Lock()
        self.exports = 0
        self.releases = 0
        self.request_flags = []

    @property
    def outstanding(self):
        """Buffers handed out and not yet given back."""
        return self.exports - self.releases

    def _owner(self):
        """The owner of the next buffer (``view.obj``), whose type's release slot
        PyBuffer_Release calls before it drops the owner."""
        return _Hold(self)

    def _export(self, view, flags):
        owner = self._owner()
        view.buf = self._data
        view.obj = id(owner)
        _incref(owner)  # the buffer's own reference, dropped by PyBuffer_Release
        view.len = self._len
        view.itemsize = self._itemsize
        view.readonly = self._readonly
        view.ndim = self._ndim
        view.format = self._format
        view.shape = self._shape
        view.strides = self._strides
        view.suboffsets = self._suboffsets
        view.internal = None
        with self._lock:
            self.exports += 1
            self.request_flags.append(flags)
        return 0

    def _released(self):
        with self._lock:
            self.releases += 1


class ReleasingExporter(ReleasingBase, RawExporter):
    """A RawExporter that owns its buffers itself: its type's release slot, a ctypes callback,
    counts each release, so a release while an exception is set goes uncounted."""

    def _owner(self):
        return self


class FailingReleaseExporter(RawExporter):
    """A RawExporter each of whose releases leaves a MemoryError set (and is counted)."""

    def _owner(self):
        return _FailingHold(self)
