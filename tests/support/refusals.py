"""The refusal texts of the array views of ssim_plane_sums, shared by the tests that check
them: the fixed ones, and builders for those filled with values."""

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
