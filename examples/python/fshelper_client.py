#!/usr/bin/env python3
"""Calling fshelper from Python 3, with the standard library only.

fshelper is started as a child process with an argument vector (no shell),
its standard output is parsed with the json module, and the exit status alone
tells success from failure. On failure, the text of the "panic: " line (or
the flag error message) from standard error becomes the exception's message.

As a module:

    from fshelper_client import usage, disks, ensure_dir_writable, FshelperError
    print(usage("/")["freeSize"])

As a program, it runs one fshelper command and prints the parsed result,
or, run without a command, fshelper's usage listing. From the top of a
source tree, after `cmake --workflow --preset release`:

    FSHELPER=build/release/fshelper python3 examples/python/fshelper_client.py fs.usage -dirPath /

The binary is the one named by the environment variable FSHELPER, else
"fshelper" on PATH (where the Debian package puts it).
"""

import json
import os
import signal
import subprocess
import sys

PANIC_PREFIX = "panic: "


class FshelperError(Exception):
    """fshelper ran and failed: a non-zero exit status, or killed by a signal."""

    def __init__(self, status, text, stderr):
        super().__init__(text)
        self.status = status  # exit status, or minus the signal number
        self.text = text  # the failure text, for people
        self.stderr = stderr  # all of standard error, as bytes


def failure_text(stderr):
    """The failure text of a failed run's standard error (bytes)."""
    # Paths in the text are copied as bytes and need not be UTF-8.
    text = stderr.decode("utf-8", errors="replace")
    if text.startswith(PANIC_PREFIX):
        # The text may hold a newline of its own (from a path); an empty line
        # separates it from the dump that follows.
        return text[len(PANIC_PREFIX) :].split("\n\n", 1)[0].removesuffix("\n")
    # A flag error: its message is the first line, the command's usage follows.
    return text.split("\n", 1)[0]


def run(*arguments, binary=None, timeout=None):
    """Runs `fshelper ARGUMENTS...` and gives the subprocess.CompletedProcess.

    Whatever the exit status; raises OSError when it cannot be started.
    """
    binary = binary or os.environ.get("FSHELPER", "fshelper")
    # run() reads both pipes together, so a long stderr cannot block the child.
    return subprocess.run([binary, *arguments], stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def check(done):
    """The parsed JSON result of a finished run, None for an empty one, or FshelperError."""
    if done.returncode < 0:
        raise FshelperError(done.returncode, f"killed by signal {-done.returncode}", done.stderr)
    if done.returncode != 0:
        raise FshelperError(done.returncode, failure_text(done.stderr), done.stderr)
    return json.loads(done.stdout) if done.stdout else None


def call(*arguments, binary=None, timeout=None):
    """Runs `fshelper ARGUMENTS...` and gives its parsed JSON result.

    Gives None when the run succeeds with nothing on standard output
    (fs.ensureDirWritable, a help request, the usage listing). Raises
    FshelperError when it fails, and OSError when it cannot be started.
    Arguments may be str or bytes (for paths that are not UTF-8).
    """
    return check(run(*arguments, binary=binary, timeout=timeout))


def usage(dir_path, **options):
    """{"freeSize": int, "fullSize": int} for the file system holding dir_path."""
    return call("fs.usage", "-dirPath", dir_path, **options)


def disks(**options):
    """One dict per mounted file system; fshelper writes null for none."""
    return call("fs.disks", **options) or []


def ensure_dir_writable(path, username="", **options):
    """Creates path with its parents and, for a non-empty username, gives it to that user."""
    call("fs.ensureDirWritable", "-path", path, "-username", username, **options)


def main(argv):
    try:
        done = run(*argv[1:])
        result = check(done)
    except FshelperError as error:
        print(f"fshelper failed (status {error.status}): {error.text}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"cannot start {error.filename}: {error.strerror}", file=sys.stderr)
        print(
            "Set FSHELPER to the binary (build/release/fshelper in a built source tree) or put fshelper on PATH.",
            file=sys.stderr,
        )
        return 1
    if result is not None:
        print(json.dumps(result, indent=2, ensure_ascii=False))
    elif done.stderr:
        # The usage listing, or a command's usage after -h.
        sys.stderr.buffer.write(done.stderr)
    else:
        print("fshelper succeeded and printed nothing")
    return 0


if __name__ == "__main__":
    # As a program it is a filter: when its reader goes away (`| head`), it
    # ends by SIGPIPE as fshelper and other filters do, not with a traceback
    # of the BrokenPipeError that Python makes of it. It writes to no socket
    # that this could end it by.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv))
