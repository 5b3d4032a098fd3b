"""The one kind of problem the command reports per input, and how its reasons are worded."""

import re

# Lone surrogates: the bytes of a file name that are not valid in the file system's encoding
# (UTF-8), as Python decodes them (surrogateescape, os.fsdecode).
_SURROGATES = re.compile("[\ud800-\udfff]")


class InputError(Exception):
    """An input that cannot be compared: the file or folder (or None), and what is wrong. The
    message, "PATH: WHY", is the one line the user sees."""

    def __init__(self, path, why):
        super().__init__(why if path is None else f"{path}: {why}")
        self.path, self.why = path, why

    def __reduce__(self):
        # Pickled with its two arguments (an Exception's default is its message alone), so
        # that the records of pairs that failed cross to other processes.
        return type(self), (self.path, self.why)


def strerror(error):
    """An OSError's reason as the middle of a sentence: 'no such file or directory'."""
    why = error.strerror or str(error) or type(error).__name__
    return why.lower() if why[:1].isupper() else why


def shown(text):
    """Text as the command shows it: each lone surrogate, a byte of a file name that is not
    UTF-8, becomes U+FFFD, which terminals, CSV and JSON readers and matplotlib all take (a
    surrogate cannot be encoded, and matplotlib refuses it). The files the command writes
    keep the bytes of the names they are named after."""
    return _SURROGATES.sub("\ufffd", text)


def listed(names):
    """'a', 'a and b', 'a, b and c'."""
    return " and ".join(filter(None, (", ".join(names[:-1]), names[-1])))


def plural(n, word):
    """'1 pair', '2 pairs'."""
    return f"{n} {word}{'s' * (n != 1)}"
