"""Fuzzing of the array intake of ssim_plane_sums: random buffer records through its
format scanner, rank, item-size and layout checks.

Any exporter can write any format string and any shape, strides and sub-offsets, so the
intake must either accept a buffer and read it right, or refuse it with one of its documented
errors, and give the buffer back either way. These properties feed it records from an
exporter that reports exactly what it is told (raw_exporter.RawExporter) and from CPython's
own test exporter (_testbuffer.ndarray), and check every outcome:

* a record drawn from the grammar of accepted formats, with the right rank, item size and
  a row-major layout, is accepted, and the call reads its memory as the same values in a
  NumPy array (the same bits of the result) or reports the geometry of the extents it was
  given;
* a record with a refused format gets the exact refusal of the first refused piece,
  whatever its item size and layout;
* a random format string (pieces of the format language and random bytes) gets either one
  of the documented refusals, consistent with what the string holds, or, once the string is
  accepted, exactly the outcome that the rank, item-size and layout rules give;
* the exporter is asked exactly once per argument position, with the read-only request
  (PyBUF_C_CONTIGUOUS | PyBUF_FORMAT), and has every buffer back when the call returns.

Under the sanitizer build (VORLANE_SANITIZE set by tools/run sanitize) the example budgets
are smaller, and smaller still in its leak pass, whose whole allocation stacks are slow to
take, so that the run stays within CI's time; the format strings, shapes and data all sit in
exactly sized C blocks, so a read past any of them is reported.
"""

import os
import re
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, event, given, settings
from hypothesis import strategies as st

from support.raw_exporter import RawExporter
from support.refusals import (
    BIG_ENDIAN, UNEXPECTED_Z, EXPECTED_BRACE, REPEATED, UNTERMINATED, SAME_DIMENSION,
    NO_STRIDES, NOT_C, unknown, mismatch, excess, offset, dimensions, rank, item_size, indirect,
)
from vorlane.dense.structural._kernel._ssim_kernels import ssim_plane_sums

# The share of the example budgets run: all, under the sanitizer, in the sanitizer's leak pass.
SHARE = {"": 1, "leaks": 20}.get(os.environ.get("VORLANE_SANITIZE", ""), 4)


def budget(examples):
    # The leak pass finds faults, it does not shrink them: each example is slow there, and a
    # failing example shrinks in the other runs.
    phases = [p for p in Phase if p is not Phase.shrink or SHARE < 20]
    return settings(max_examples=max(examples // SHARE, 25), deadline=None, phases=phases,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


READONLY_REQUEST = 60  # PyBUF_C_CONTIGUOUS | PyBUF_FORMAT
C1, C2 = 1e-4, 9e-4
KERNEL = np.array([0.25, 0.5, 0.25], np.float32)

# --- the documented refusals ------------------------------------------------------------------

DESCRIPTIONS = {
    "?": "'bool'", "c": "'char'", "b": "'signed char'", "B": "'unsigned char'",
    "h": "'short'", "H": "'unsigned short'", "i": "'int'", "I": "'unsigned int'",
    "l": "'long'", "L": "'unsigned long'", "q": "'long long'", "Q": "'unsigned long long'",
    "f": "'float'", "d": "'double'", "g": "'long double'", "Zf": "'complex float'",
    "Zd": "'complex double'", "Zg": "'complex long double'", "O": "Python object",
    "s": "a string", "p": "a string",
}
ITEMS = list(DESCRIPTIONS)  # every item code, "f" included
OTHER_ITEMS = [code for code in ITEMS if code != "f"]


# Every refusal the format check can give, with what the string must hold for it.
_DESCRIPTION = "|".join(re.escape(d) for d in DESCRIPTIONS.values())
FORMAT_REFUSALS = [
    (re.escape(BIG_ENDIAN), lambda fmt, m: ">" in fmt or "!" in fmt),
    (r"Does not understand character buffer dtype format string \('(.)'\)", lambda fmt, m: m[1] in fmt),
    (re.escape(UNEXPECTED_Z), lambda fmt, m: "Z" in fmt),
    (re.escape(EXPECTED_BRACE), lambda fmt, m: "T" in fmt),
    (r"Buffer dtype mismatch, expected 'const float' but got (end|%s)" % _DESCRIPTION,
     lambda fmt, m: m[1] == "end" or any(c in fmt for c, d in DESCRIPTIONS.items() if d == m[1])),
    (r"Buffer dtype mismatch, expected end but got (%s)" % _DESCRIPTION,
     lambda fmt, m: any(c in fmt for c, d in DESCRIPTIONS.items() if d == m[1])),
    (r"Buffer dtype mismatch; next field is at offset ([1-9]\d*) but 0 expected", lambda fmt, m: "x" in fmt),
    (r"Expected 0 dimension\(s\), got \d+", lambda fmt, m: "(" in fmt),
    (re.escape(REPEATED), lambda fmt, m: "(" in fmt),
    (re.escape(UNTERMINATED), lambda fmt, m: ":" in fmt),
]


def format_refusal(message, fmt):
    """True if `message` is one of the format check's refusals and fits the string `fmt`."""
    for pattern, fits in FORMAT_REFUSALS:
        m = re.fullmatch(pattern, message, re.DOTALL)
        if m:
            return fits(fmt, m)
    return False


# --- format strings ---------------------------------------------------------------------------

# Pieces that change nothing about the item: the marks that read "f" as 4 bytes, white space,
# and field names (any characters but the colon and NUL).
name_text = st.text(st.characters(min_codepoint=1, max_codepoint=255, exclude_characters=":"), max_size=6)
neutral_piece = st.one_of(
    st.sampled_from(["@", "=", "<", "^", " ", "\r", "\n"]),
    name_text.map(lambda name: f":{name}:"),
)
neutral = st.lists(neutral_piece, max_size=4).map("".join)
# Characters the check does not know, wherever they stand (tab is not its white space).
KNOWN = set(" \r\n0123456789@=<>^!:T(){},xZ") | {code for code in ITEMS if len(code) == 1}
unknown_char = st.sampled_from([chr(c) for c in range(1, 256) if chr(c) not in KNOWN])
any_text = st.text(st.characters(min_codepoint=1, max_codepoint=255), max_size=8)
pads = st.integers(1, 12).flatmap(lambda n: st.sampled_from(["x" * n, f"{n}x"]).map(lambda s: (s, n)))


@st.composite
def accepted_formats(draw):
    """A format describing exactly one float32 item, possibly in nested structs, with pad
    bytes after it."""
    fmt = draw(neutral) + draw(st.sampled_from(["", "1"])) + "f" + draw(neutral)
    for _ in range(draw(st.integers(0, 3))):
        fmt = "T{" + draw(neutral) + fmt + draw(neutral) + "}"
    if draw(st.booleans()):
        fmt += draw(pads)[0] + draw(neutral)
    return fmt


def last_mark(text):
    """The size mark in force at the end of `text` (field names are skipped, as the check does)."""
    marks = [c for c in re.sub(":[^:]*:", "", text) if c in "@=<^"]
    return marks[-1] if marks else "@"


@st.composite
def refused_formats(draw):
    """A format whose first refused piece is known, and the refusal it must get."""
    prefix = draw(neutral)
    tail = draw(any_text)
    kind = draw(st.sampled_from(["big-endian", "unknown", "Z", "T", "other item", "no item",
                                 "excess item", "repeat count", "pads before", "dims", "name"]))
    if kind == "big-endian":
        return prefix + draw(st.sampled_from(">!")) + tail, BIG_ENDIAN
    if kind == "unknown":
        char = draw(unknown_char)
        return prefix + char + tail, unknown(char)
    if kind == "Z":
        follower = draw(st.sampled_from(["", "q", "i", "Z", " ", "x", "T"]))
        return prefix + "Z" + follower, UNEXPECTED_Z
    if kind == "T":
        return prefix + "T" + draw(st.sampled_from(["", "f", " {", "}", "T{"])), EXPECTED_BRACE
    if kind == "other item":
        code = draw(st.sampled_from(OTHER_ITEMS))
        head = draw(st.sampled_from(["", "T{", "T{T{"]))
        return prefix + head + draw(neutral) + code + tail, mismatch(DESCRIPTIONS[code])
    if kind == "no item":
        return prefix, mismatch("end")
    if kind == "excess item":
        code = draw(st.sampled_from(ITEMS))
        return draw(accepted_formats()) + draw(neutral) + code + tail, excess(DESCRIPTIONS[code])
    if kind == "repeat count":
        count = draw(st.integers(2, 10**7))
        body = draw(st.sampled_from(["f", "T{f}", "T{:a:f}"]))
        return prefix + str(count) + body + tail, excess("'float'")
    if kind == "pads before":
        text, n = draw(pads)
        between = draw(neutral)
        code = draw(st.one_of(st.just("f"), st.sampled_from(OTHER_ITEMS)))
        fmt = prefix + text + between + code + tail
        if code != "f":
            return fmt, mismatch(DESCRIPTIONS[code])
        align = 4 if last_mark(prefix + between) == "@" else 1
        return fmt, offset(-(-n // align) * align)
    if kind == "dims":
        numbers = draw(st.lists(st.integers(0, 99), min_size=1, max_size=4))
        inside = draw(st.sampled_from([",", ", ", " ,"])).join(map(str, numbers))
        count = draw(st.sampled_from(["", "1", "0", "2", "12"]))
        message = dimensions(len(numbers)) if count in ("", "1") else REPEATED
        return prefix + count + "(" + inside + ")f" + tail, message
    return prefix + ":" + draw(name_text), UNTERMINATED


# Random strings from the pieces of the format language and from random bytes.
format_piece = st.one_of(
    st.sampled_from(list("@=<>^! \r\n\tx(){},:") + ["T{", "}", "Z", "(2,3)", "0", "1", "2", "16"]),
    st.sampled_from(ITEMS),
    name_text.map(lambda name: f":{name}:"),
    st.characters(min_codepoint=1, max_codepoint=255),
)


@st.composite
def mutated_formats(draw):
    """An accepted format with random pieces put in at random places."""
    fmt = draw(accepted_formats())
    for _ in range(draw(st.integers(1, 3))):
        at = draw(st.integers(0, len(fmt)))
        fmt = fmt[:at] + draw(format_piece) + fmt[at:]
    return fmt


random_formats = st.one_of(st.lists(format_piece, max_size=10).map("".join), mutated_formats())

# --- buffer records ---------------------------------------------------------------------------

RANK = {"planes1": 3, "planes2": 3, "both planes": 3, "kernel": 1}


def row_major(shape, itemsize):
    strides, step = [], itemsize
    for extent in reversed(shape):
        strides.insert(0, step)
        step *= extent
    return strides


@st.composite
def records(draw):
    """A buffer record: where it is passed, and what the exporter reports for it."""
    position = draw(st.sampled_from(list(RANK)))
    kind_rank = RANK[position]
    ndim = draw(st.sampled_from([kind_rank] * 10 + [0, 1, 2, 3, 4, 5]))
    if draw(st.integers(0, 9)) == 0:
        shape = None  # an exporter that ignores the shape request
        elements = draw(st.integers(0, 12))
    else:
        shape = draw(st.lists(st.integers(0, 6), min_size=ndim, max_size=ndim))
        elements = int(np.prod(shape, dtype=np.int64))
    itemsize = draw(st.one_of(st.just(4), st.sampled_from([0, 1, 2, 3, 8, 16])))
    layout = draw(st.sampled_from(["row-major", "none", "perturbed"]))
    strides = None
    if shape is not None and layout != "none":
        strides = row_major(shape, itemsize)
        if layout == "perturbed":
            choices = st.one_of(st.sampled_from([0, itemsize, -itemsize, 2 * itemsize]), st.integers(-64, 64))
            for d in draw(st.lists(st.integers(0, max(ndim - 1, 0)), max_size=3)):
                if ndim:
                    strides[d] = draw(st.one_of(st.just(strides[d] * 2), choices))
    suboffsets = None
    if shape is not None and draw(st.integers(0, 3)) == 0:
        suboffsets = draw(st.lists(st.sampled_from([-1, -1, 0, 7]), min_size=ndim, max_size=ndim))
    return dict(position=position, ndim=ndim, shape=shape, elements=elements, itemsize=itemsize,
                strides=strides, suboffsets=suboffsets, readonly=draw(st.booleans()),
                seed=draw(st.integers(0, 2**32 - 1)))


def layout_refusal(record):
    """The refusal that the rank-independent layout rules give a record of item size 4, or
    None: the checks of every dimension in order, then the row-major check."""
    shape, strides, suboffsets = record["shape"], record["strides"], record["suboffsets"]
    if shape is None or record["elements"] * record["itemsize"] == 0:
        return None
    for d, extent in enumerate(shape):
        if extent >= 2 and strides is not None:
            s = strides[d]
            if (s != 4) if d == len(shape) - 1 else (abs(s) < 4):
                return SAME_DIMENSION
        if extent >= 2 and strides is None and suboffsets is not None:
            return NO_STRIDES
        if suboffsets is not None and suboffsets[d] >= 0:
            return indirect(d)
    if strides is not None:
        for extent, s, expected in zip(shape, strides, row_major(shape, 4)):
            if extent >= 2 and s != expected:
                return NOT_C
    return None


# --- one call ---------------------------------------------------------------------------------


def data_of(record):
    values = np.random.default_rng(record["seed"]).random(record["elements"], dtype=np.float32)
    raw = values.tobytes()
    length = record["elements"] * record["itemsize"]
    return (raw * (length // max(len(raw), 1) + 1))[:length], values


def exporter_of(record, fmt):
    data, values = data_of(record)
    exporter = RawExporter(format=None if fmt is None else fmt.encode("latin-1"), itemsize=record["itemsize"],
                           shape=record["shape"], strides=record["strides"], suboffsets=record["suboffsets"],
                           data=data, ndim=record["ndim"], readonly=record["readonly"])
    return exporter, values


def companions(record, values):
    """The arguments of a call that passes the record at its position: NumPy arrays that are
    valid and match the record's extents where they can, so that an accepted record reaches
    the kernel. Also the same call with the record's values in a NumPy array."""
    shape = record["shape"]
    position = record["position"]
    if position == "kernel":
        planes = np.random.default_rng(1).random((1, 8, 8), dtype=np.float32)
        reference_kernel = values if shape is None else values.reshape(shape)
        return (planes, planes, None), (planes, planes, reference_kernel)
    planes_shape = tuple(shape) if shape is not None and len(shape) == 3 else (1, 8, 8)
    other = np.random.default_rng(2).random(planes_shape, dtype=np.float32)
    mine = values.reshape(planes_shape) if values.size == np.prod(planes_shape) else values
    if position == "planes1":
        return (None, other, KERNEL), (mine, other, KERNEL)
    if position == "planes2":
        return (other, None, KERNEL), (other, mine, KERNEL)
    return (None, None, KERNEL), (mine, mine, KERNEL)


def outcome(call):
    try:
        return call(), None
    except Exception as error:  # every kind of error is checked by the caller
        return None, error


def run(record, fmt):
    """Calls ssim_plane_sums with the record at its position, checks that every buffer the
    call took was asked for with the read-only request and given back, and returns (exporter,
    result, error, the same call's arguments with the record's values in NumPy arrays)."""
    exporter, values = exporter_of(record, fmt)
    args, reference_args = companions(record, values)
    args = tuple(exporter if a is None else a for a in args)
    uses = sum(a is exporter for a in args)  # by identity: == would make NumPy read the buffer
    refs_before = sys.getrefcount(exporter)
    result, error = outcome(lambda: ssim_plane_sums(*args, C1, C2, 1))
    del args
    # Asked once per argument position it stands in, until one is refused.
    assert 1 <= exporter.exports <= uses
    assert exporter.request_flags == [READONLY_REQUEST] * exporter.exports
    assert exporter.outstanding == 0
    assert sys.getrefcount(exporter) == refs_before - uses
    return exporter, result, error, reference_args


def expected_after_format(record):
    """What follows once the format check has passed: an item-size or layout refusal, or None
    when the view is bound."""
    expected = item_size(record["itemsize"]) if record["itemsize"] != 4 else layout_refusal(record)
    if expected is not None:
        event("refused after the format check: " + expected.split(" (")[0])
    return expected


def rank_refusal(record):
    """The rank refusal the record must get, "either" when it has no shape (the check may
    count it as one dimension or as the rank the exporter reports), or None."""
    kind_rank = RANK[record["position"]]
    if record["shape"] is None:
        return "either" if kind_rank == 3 or record["ndim"] != 1 else None
    return rank(kind_rank, record["ndim"]) if record["ndim"] != kind_rank else None


def check_rank(record, error):
    """Returns True when the rank check decided the call, after checking its text."""
    expected = rank_refusal(record)
    if expected is None:
        return False
    kind_rank = RANK[record["position"]]
    if isinstance(error, ValueError) and str(error).startswith("Buffer has wrong number of dimensions"):
        allowed = (rank(kind_rank, 1), rank(kind_rank, record["ndim"])) if expected == "either" else (expected,)
        assert str(error) in allowed, (error, allowed)
        event("refused by its rank")
        return True
    # A shapeless buffer may pass as one dimension of len / itemsize items: for the kernel.
    assert expected == "either" and kind_rank == 1, f"not refused by its rank: {error!r}"
    return False


def check_bound(record, exporter, result, error, reference_args):
    """The view was bound: the call goes on with the record's extents and values, exactly as
    with the same values in NumPy arrays."""
    assert exporter.exports == (2 if record["position"] == "both planes" else 1)
    ref_result, ref_error = outcome(lambda: ssim_plane_sums(*reference_args, C1, C2, 1))
    event("bound, then " + ("refused by the geometry checks" if ref_error else "summed"))
    if ref_error is not None:
        assert type(error) is type(ref_error) and str(error) == str(ref_error), (error, ref_error)
    else:
        assert error is None, error
        for got, want in zip(result, ref_result):
            assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()


# --- the properties ---------------------------------------------------------------------------


@budget(600)
@given(record=records(), fmt=accepted_formats())
def test_accepted_formats_bind_and_read_the_buffer(record, fmt):
    exporter, result, error, reference_args = run(record, fmt)
    if check_rank(record, error):
        return
    expected = expected_after_format(record)
    if expected is not None:
        assert isinstance(error, ValueError) and str(error) == expected, (error, expected)
        return
    check_bound(record, exporter, result, error, reference_args)


@budget(600)
@given(record=records(), refused=refused_formats())
def test_refused_formats_get_the_refusal_of_their_first_refused_piece(record, refused):
    fmt, expected = refused
    _, _, error, _ = run(record, fmt)
    if check_rank(record, error):
        return
    assert isinstance(error, ValueError), (fmt, error)
    assert str(error) == expected, fmt
    event("refused by the format check: " + re.sub(r"[(' ]+[^ ]*$", "", expected)[:40])


@budget(1000)
@given(record=records(), fmt=st.one_of(random_formats, random_formats, random_formats, st.none()))
def test_random_buffers_are_bound_or_refused_as_documented(record, fmt):
    exporter, result, error, reference_args = run(record, fmt)
    if check_rank(record, error):
        return
    if fmt is None:  # no format: read as unsigned bytes
        assert str(error) == mismatch("'unsigned char'")
        return
    if isinstance(error, ValueError) and format_refusal(str(error), fmt):
        event("refused by the format check")
        return
    # The format passed: it names a float item, and the later checks decide exactly.
    assert "f" in fmt, (fmt, error)
    expected = expected_after_format(record)
    if expected is not None:
        assert isinstance(error, ValueError) and str(error) == expected, (fmt, error, expected)
        return
    check_bound(record, exporter, result, error, reference_args)


# CPython's test exporter: formats that its struct module accepts, strided views made by
# slicing, sub-offsets (PIL-style) and forced export failures; it refuses requests it cannot
# meet with its own BufferError.
_testbuffer = pytest.importorskip("_testbuffer")

TESTBUFFER_FORMATS = {
    "f": None, "<f": None, "=f": None, "@f": None,
    ">f": BIG_ENDIAN, "!f": BIG_ENDIAN,
    "d": mismatch("'double'"), "i": mismatch("'int'"), "B": mismatch("'unsigned char'"),
    "e": unknown("e"), "2f": excess("'float'"), "fxxxx": item_size(8), "xxxxf": offset(4),
}


@st.composite
def exports_of_testbuffer(draw):
    position = draw(st.sampled_from(list(RANK)))
    ndim = RANK[position]
    shape = draw(st.lists(st.integers(1, 5), min_size=ndim, max_size=ndim))
    slices = [slice(draw(st.integers(0, 1)), None, draw(st.sampled_from([1, 1, 2, -1]))) for _ in shape]
    fmt = draw(st.sampled_from(list(TESTBUFFER_FORMATS)))
    flags = draw(st.sampled_from([0, _testbuffer.ND_WRITABLE, _testbuffer.ND_PIL, _testbuffer.ND_GETBUF_FAIL]))
    return position, shape, slices, fmt, flags


@budget(300)
@given(case=exports_of_testbuffer())
def test_testbuffer_exports_are_bound_refused_or_fail_as_the_exporter_says(case):
    position, shape, slices, fmt, flags = case
    count = int(np.prod(shape))
    items = [float(v) for v in np.random.default_rng(count).random(count, dtype=np.float32)]
    if fmt == "2f":
        items = [(v, v) for v in items]
    elif fmt in ("i", "B"):
        items = [int(v * 100) for v in items]
    base = _testbuffer.ndarray(items, shape=shape, format=fmt, flags=flags)
    exporter = base if flags & _testbuffer.ND_GETBUF_FAIL else base[tuple(slices)]
    view = None if flags & _testbuffer.ND_GETBUF_FAIL else memoryview(exporter)

    planes_shape = tuple(view.shape) if view is not None and position != "kernel" else (1, 8, 8)
    other = np.random.default_rng(3).random(planes_shape, dtype=np.float32)
    args = {"planes1": (exporter, other, KERNEL), "planes2": (other, exporter, KERNEL),
            "both planes": (exporter, exporter, KERNEL), "kernel": (other, other, exporter)}[position]
    refs_before = sys.getrefcount(exporter)
    result, error = outcome(lambda: ssim_plane_sums(*args, C1, C2, 1))
    del args
    assert sys.getrefcount(exporter) == refs_before - (2 if position == "both planes" else 1)

    if flags & _testbuffer.ND_GETBUF_FAIL:
        assert type(error) is BufferError and "ND_GETBUF_FAIL" in str(error)
        event("the export failed")
        return
    # The exporter's own test: an empty view counts as contiguous, whatever its strides.
    if flags & _testbuffer.ND_PIL or not _testbuffer.is_contiguous(exporter, "C"):
        assert type(error) is BufferError, error  # the exporter's own refusal of the request
        event("the exporter refused the request")
        return
    expected = TESTBUFFER_FORMATS[fmt]
    if expected is not None:
        assert isinstance(error, ValueError) and str(error) == expected, (fmt, error)
        event("refused by the format or item-size check")
        return
    event("bound")
    values = np.array(exporter.tolist(), np.float32).reshape(view.shape)
    reference = {"planes1": (values, other, KERNEL), "planes2": (other, values, KERNEL),
                 "both planes": (values, values, KERNEL), "kernel": (other, other, values)}[position]
    ref_result, ref_error = outcome(lambda: ssim_plane_sums(*reference, C1, C2, 1))
    if ref_error is not None:
        assert type(error) is type(ref_error) and str(error) == str(ref_error)
    else:
        assert error is None, error
        for got, want in zip(result, ref_result):
            assert got.view(np.uint64).tolist() == want.view(np.uint64).tolist()
