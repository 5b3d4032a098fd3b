"""The refusal texts of the compiled modules' array arguments and of the metrics' inputs,
shared by the tests that check them so that each text is written once: the fixed ones, and
builders for those filled with values."""

import re


def exact(text):
    """A pattern (for pytest.raises's match) that matches this text and nothing more."""
    return "^" + re.escape(text) + "$"


BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"
UNEXPECTED_Z = "Unexpected format string character: 'Z'"
EXPECTED_BRACE = "Buffer acquisition: Expected '{' after 'T'"
REPEATED = "Cannot handle repeated arrays in format string"
# A field name without its closing colon: this wording is the module's own choice.
UNTERMINATED = "Unterminated field name in buffer dtype format string"
SAME_DIMENSION = "Buffer and memoryview are not contiguous in the same dimension."
NO_STRIDES = "Buffer exposes suboffsets but no strides"
NOT_C = "Buffer not C contiguous."


def unknown(char):
    return f"Does not understand character buffer dtype format string ('{char}')"


def mismatch(found, expected="'const float'"):
    return f"Buffer dtype mismatch, expected {expected} but got {found}"


def excess(found):
    return mismatch(found, expected="end")


def offset(at):
    return f"Buffer dtype mismatch; next field is at offset {at} but 0 expected"


def dimensions(count):
    return f"Expected 0 dimension(s), got {count}"


def rank(expected, got):
    return f"Buffer has wrong number of dimensions (expected {expected}, got {got})"


def item_size(size):
    return (f"Item size of buffer ({size} byte{'s' if size >= 2 else ''}) "
            f"does not match size of 'const float' (4 bytes)")


def indirect(dim):
    return f"Buffer not compatible with direct access in dimension {dim}."


def too_small(height, width, taps):
    """Planes of height x width refused for a window of `taps` taps."""
    return f"Planes of size {height}x{width} are smaller than the {taps}x{taps} window."


def different_shapes(first, second):
    """planes1 of shape `first` refused beside planes2 of shape `second`."""
    return f"planes1 and planes2 must have the same shape, got {first} vs {second}."


# The metrics' refusal of integers whose dtype tells no image's range, up to the dtypes it names.
WIDE_INTEGERS = "data_range is required for integer input wider than 16 bits"


def different_inputs(x_shape, y_shape):
    """The metrics' refusal of x of shape `x_shape` beside y of shape `y_shape`."""
    return f"x and y must have the same shape, got {x_shape} vs {y_shape}."


def fewer_scales(fit):
    """The hint of ms_ssim's size refusal where the planes hold `fit` scales of the defaults."""
    return f" Pass scales={fit} (or fewer) to score them on fewer scales."


def fewer_weights(fit):
    """The hint of ms_ssim's size refusal where the planes hold `fit` of the weights given."""
    return f" Pass {fit} weights (or fewer) to score them on fewer scales."


# ms_ssim's refusal of both weights and scales, up to the values it names.
SCALES_AND_WEIGHTS = "pass weights or scales, not both"
# ms_ssim's refusal of a downsample argument, up to the value it names.
MS_SSIM_DOWNSAMPLE = "ms_ssim does not downsample"
