"""Running vorlane-ssim as a subprocess, with its standard error on a pipe or a terminal."""

import fcntl
import os
import select
import struct
import subprocess
import sys
import termios

TOOL = [sys.executable, "-P", "-m", "vorlane.dense.structural"]


def run_tool(*args, cwd, stderr=subprocess.PIPE):
    return subprocess.run([*TOOL, *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=stderr, text=True, timeout=120)


def run_on_terminal(args, cwd):
    """Run the tool with standard error on a pseudo-terminal of 100 columns; its output."""
    leader, follower = os.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        r = run_tool(*args, cwd=cwd, stderr=follower)
    finally:
        os.close(follower)
    chunks = []
    while select.select([leader], [], [], 0.5)[0]:
        try:
            chunk = os.read(leader, 1 << 16)
        except OSError:  # the terminal is gone once everything was read
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(leader)
    return r, b"".join(chunks).decode()
