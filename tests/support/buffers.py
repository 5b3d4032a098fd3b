"""Exporters and a stand-in for NumPy that the tests of ssim_plane_sums share: exporters that
count the buffers a call takes and gives back, one that hands out any buffer record, and a
stand-in for the module's `np` that records every allocation."""

import ctypes
import math
import weakref

import numpy as np

from support.raw_exporter import Py_buffer, TypeSlot, TypeSpec


class CountingExporter:
    """Exports the memory of `array` through the buffer protocol's Python hooks and counts
    the buffers it hands out and gets back."""

    def __init__(self, array):
        self.array = array
        self.acquired = 0
        self.released = 0

    def __buffer__(self, flags):
        self.acquired += 1
        return memoryview(self.array)

    def __release_buffer__(self, view):
        self.released += 1
        view.release()


class RecordingNumpy:
    """Stands in for NumPy as the module's `np`: records every attribute looked up on it and
    every `empty` call (its arguments and a weak reference to the array made), and delegates
    to NumPy. `fail_at` makes the call of that index (counted from 0) raise `error` instead;
    `make` replaces the delegation for calls whose index it maps."""

    def __init__(self, fail_at=None, error=None, make=None, dtypes=None):
        self.lookups = []
        self.calls = []
        self.made = []
        self.fail_at = fail_at
        self.error = error
        self.make = make or {}
        self.dtypes = dtypes or {}

    def __getattr__(self, name):
        self.lookups.append(name)
        if name == "empty":
            return self._empty
        if name in self.dtypes:
            return self.dtypes[name]
        return getattr(np, name)

    def _empty(self, *args, **kwargs):
        index = len(self.calls)
        self.calls.append((args, kwargs))
        if index == self.fail_at:
            raise self.error
        array = self.make[index](*args, **kwargs) if index in self.make else np.empty(*args, **kwargs)
        self.made.append(weakref.ref(array))
        return array

    def alive(self):
        """Indices of the arrays made so far that are still alive."""
        return [i for i, ref in enumerate(self.made) if ref() is not None]


_Py_IncRef = ctypes.pythonapi.Py_IncRef
_Py_IncRef.argtypes = [ctypes.py_object]
_Py_IncRef.restype = None


@ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int)
def _raw_getbuffer(exporter, view, flags):
    exporter.requests.append(flags)
    exporter.acquired += 1
    _Py_IncRef(exporter)
    view.contents.buf = exporter.address
    view.contents.obj = id(exporter)
    view.contents.len = exporter.length
    view.contents.itemsize = exporter.itemsize
    view.contents.readonly = exporter.readonly
    view.contents.ndim = exporter.ndim
    view.contents.format = exporter.format_address
    view.contents.shape = exporter.shape_address
    view.contents.strides = exporter.strides_address
    view.contents.suboffsets = exporter.suboffsets_address
    view.contents.internal = None
    return 0


# A type whose one buffer slot (slot id Py_bf_getbuffer = 1) is the function above, made with
# PyType_FromSpec; it may be subclassed (Py_TPFLAGS_BASETYPE). It has no release slot: Python
# code cannot run there safely, since a consumer may release a buffer while its own exception
# is set. Every buffer handed out holds a reference to the exporter that only its release
# drops, so the exporter's reference count tells whether all buffers came back.
_raw_slots = (TypeSlot * 2)((1, ctypes.cast(_raw_getbuffer, ctypes.c_void_p)), (0, None))
_raw_spec = TypeSpec(b"support.buffers.RawExporterBase", object.__basicsize__, 0, 1 << 10, _raw_slots)
_PyType_FromSpec = ctypes.pythonapi.PyType_FromSpec
_PyType_FromSpec.argtypes = [ctypes.POINTER(TypeSpec)]
_PyType_FromSpec.restype = ctypes.py_object
_RawExporterBase = _PyType_FromSpec(ctypes.byref(_raw_spec))

_UNSET = object()


def _ssize_array(values):
    return None if values is None else (ctypes.c_ssize_t * max(len(values), 1))(*values)


class RawExporter(_RawExporterBase):
    """Exports exactly the buffer record it is given, whatever the consumer asks for: any
    format (or none), item size, shape, strides (or none) and sub-offsets, over the memory of
    `array` (by default zeros of the size the record describes). Counts the buffers it hands
    out and records the flags of every request."""

    def __init__(self, shape, strides=_UNSET, format="f", itemsize=4, suboffsets=None, array=None,
                 readonly=True):
        length = itemsize * math.prod(shape)
        if strides is _UNSET:  # row-major
            strides, step = [], itemsize
            for extent in reversed(shape):
                strides.insert(0, step)
                step *= extent
        self.array = np.zeros(max(length, 8), np.uint8) if array is None else array
        self.address = self.array.ctypes.data
        self.length = length
        self.itemsize = itemsize
        self.readonly = int(readonly)
        self.ndim = len(shape)
        self._format = None if format is None else ctypes.create_string_buffer(format.encode("latin-1"))
        self._shape = _ssize_array(shape)
        self._strides = _ssize_array(strides)
        self._suboffsets = _ssize_array(suboffsets)
        self.format_address = self._format and ctypes.addressof(self._format)
        self.shape_address = ctypes.addressof(self._shape)
        self.strides_address = self._strides and ctypes.addressof(self._strides)
        self.suboffsets_address = self._suboffsets and ctypes.addressof(self._suboffsets)
        self.requests = []
        self.acquired = 0


_PyObject_GetBuffer = ctypes.pythonapi.PyObject_GetBuffer
_PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
_PyBuffer_Release = ctypes.pythonapi.PyBuffer_Release
_PyBuffer_Release.argtypes = [ctypes.POINTER(Py_buffer)]
_PyBuffer_Release.restype = None


def exporter_refusal(obj, flags):
    """The exception that `obj` itself raises when asked for a buffer with `flags`, or None."""
    view = Py_buffer()
    try:
        _PyObject_GetBuffer(obj, ctypes.byref(view), flags)
    except Exception as error:
        return error
    _PyBuffer_Release(ctypes.byref(view))
    return None
