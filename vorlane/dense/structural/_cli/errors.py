"""The one kind of problem the command reports per input, and how its reasons are worded."""


class InputError(Exception):
    """An input that cannot be compared: the file or folder (or None), and what is wrong. The
    message, "PATH: WHY", is the one line the user sees."""

    def __init__(self, path, why):
        super().__init__(why if path is None else f"{path}: {why}")
        self.why = why


def strerror(error):
    """An OSError's reason as the middle of a sentence: 'no such file or directory'."""
    why = error.strerror or str(error) or type(error).__name__
    return why.lower() if why[:1].isupper() else why


def listed(names):
    """'a', 'a and b', 'a, b and c'."""
    return " and ".join(filter(None, (", ".join(names[:-1]), names[-1])))


def plural(n, word):
    """'1 pair', '2 pairs'."""
    return f"{n} {word}{'s' * (n != 1)}"
