"""The checks of the arguments that the metrics, the Dask helper and the command share: each
returns the value it checked, as the caller uses it, or raises with the caller's name for it."""

import math
import numbers
import operator
import os

import numpy as np

PRECISIONS = (None, "float32", "float64")

# The widest integer dtypes whose range is taken for the range of the values: 8-bit and 16-bit
# images fill theirs, while nobody means 2**32 - 1 or 2**64 - 1 (the int64 of a Python list).
_MAX_SPAN_BYTES = 2


def real_array(a, name):
    a = np.asarray(a)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {a.dtype}.")
    return a


def _index(value):
    """The integer that value stands for (its ``__index__``), or None for a bool or for a value
    that stands for no integer."""
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None


def integer(value, name):
    n = _index(value)
    if n is None:
        raise TypeError(f"{name} must be an integer, got {value!r}.")
    return n


def positive_int(value, name):
    n = integer(value, name)
    if n < 1:
        raise ValueError(f"{name} must be at least 1, got {n}.")
    return n


def _real_scalar(value):
    """The number a 0-d array of integers or floating point holds (its item), else value
    itself (NumPy's scalars already are numbers)."""
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "iuf":
        return value.item()
    return value


def finite(value, name, *, positive):
    # A number only: float() would also read a string such as '1'.
    value = _real_scalar(value)
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {value!r}.")
    v = float(value)
    if not math.isfinite(v) or v < 0 or (positive and v == 0):
        what = "positive" if positive else "non-negative"
        raise ValueError(f"{name} must be a finite {what} number, got {value!r}.")
    return v


def dtype_range(dtype):
    """The range of the values that a dtype tells: 1 for bool, the whole range of an 8-bit or
    16-bit integer dtype (255 for uint8, 65535 for uint16 and int16), None for floating point
    and wider integers, whose range is no image's."""
    if dtype.kind == "b":
        return 1.0
    if dtype.kind not in "ui" or dtype.itemsize > _MAX_SPAN_BYTES:
        return None
    info = np.iinfo(dtype)
    return float(info.max) - float(info.min)


def dynamic_range(x, y, data_range):
    """The dynamic range L of two arrays: the caller's ``data_range``, or the range that both
    dtypes tell alike."""
    if data_range is not None:
        return finite(data_range, "data_range", positive=True)
    if x.dtype.kind == "f" or y.dtype.kind == "f":
        raise ValueError(
            f"data_range is required for floating-point input (x is {x.dtype}, y is "
            f"{y.dtype}): the range of the values cannot be told from the dtype; pass for "
            "example data_range=1.0 for images in [0, 1] or data_range=255.0 for [0, 255]."
        )
    wide = [a.dtype for a in (x, y) if dtype_range(a.dtype) is None]
    if wide:
        raise ValueError(
            f"data_range is required for integer input wider than 16 bits (x is {x.dtype}, "
            f"y is {y.dtype}; Python sequences of integers become int64): the range of "
            f"{wide[0]}, 2**{8 * wide[0].itemsize} - 1, is no image's; pass for example "
            "data_range=255.0 for 8-bit values or data_range=4095.0 for 12-bit ones."
        )
    span_x, span_y = dtype_range(x.dtype), dtype_range(y.dtype)
    if span_x != span_y:
        raise ValueError(
            f"x and y have integer dtypes of different ranges ({x.dtype} and {y.dtype}); "
            "pass data_range to say which range the values span."
        )
    return span_x


def cpus():
    """The CPUs this process may run on: the default thread count, and the most."""
    return os.process_cpu_count() or 1


def thread_count(num_threads, name="num_threads"):
    """The thread count: every CPU for None, else a positive integer, capped at the number of
    CPUs this process may run on (a count written for a larger machine, a container or a
    ``taskset`` runs on what there is; more threads than CPUs would only take turns)."""
    most = cpus()
    if num_threads is None:
        return most
    n = integer(num_threads, name)
    if n < 1:
        raise ValueError(f"{name} must be a positive integer, got {n}.")
    return min(n, most)


def one_of(value, name, choices):
    """value, where it is one of ``choices`` (strings, and None where None is one): nothing
    else is compared with them, so that no object's ``==`` decides."""
    if not ((value is None or isinstance(value, str)) and value in choices):
        raise ValueError(f"{name} must be one of {choices}, got {value!r}.")
    return value


def precision_choice(precision):
    """The precision asked for: None, or "float32" or "float64" given by name or as a NumPy
    dtype-like that stands for one of them (``np.float64``, ``np.dtype("f4")``, ``"f8"``)."""
    if isinstance(precision, (str, type, np.dtype)):
        try:
            name = np.dtype(precision).name
        except (TypeError, ValueError):
            name = None
        if name in PRECISIONS[1:]:
            return name
    return one_of(precision, "precision", PRECISIONS)


def same_shape(x, y):
    """Refuses inputs x and y of different shapes."""
    if x.shape != y.shape:
        raise ValueError(f"x and y must have the same shape, got {x.shape} vs {y.shape}.")


def channel_axis_index(channel_axis, ndim, shape=None):
    """The channel axis of inputs of ``ndim`` dimensions, as the integer given (from -ndim to
    ndim - 1); the message of an axis out of range names the inputs' ``shape`` where the
    caller gives it."""
    axis = _index(channel_axis)
    if axis is None:
        raise TypeError(f"channel_axis must be an integer or None, got {channel_axis!r}.")
    if not -ndim <= axis < ndim:
        inputs = f"{ndim} dimensions" if shape is None else f"shape {shape} ({ndim} dimensions)"
        raise ValueError(f"channel_axis={axis} is out of range for inputs of {inputs}.")
    return axis
