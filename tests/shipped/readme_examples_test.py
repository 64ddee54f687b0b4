#!/usr/bin/env python3
"""Checks the README's shell examples against the built binary.

    readme_examples_test.py FSHELPER_BINARY README

Every "$ fshelper ..." line of a ```sh block is run with bash, with the
binary on PATH as "fshelper", and what it prints (standard output and
standard error together, as a terminal shows them) must be the lines that
follow it in the README, byte for byte. Results that depend on the machine
(sizes, the mount table) are JSON; those are compared by their shape: the
same keys in the same order, numbers where numbers are. Lines that begin
with "# " run as root and change the machine; they are not run.
"""

import json
import os
import pathlib
import subprocess
import sys
import tempfile


def examples(readme):
    """(command, expected output) for each "$ fshelper" line of the sh blocks."""
    found = []
    block = None
    for line in readme.splitlines():
        if block is None:
            if line == "```sh":
                block = []
            continue
        if line == "```":
            found += commands(block)
            block = None
        else:
            block.append(line)
    return found


def commands(block):
    found = []
    current = None
    for line in block:
        if line.startswith(("$ ", "# ")):
            current = [line[2:], []] if line.startswith("$ fshelper ") else None
            if current:
                found.append(current)
        elif current:
            current[1].append(line)
    return [(command, "".join(line + "\n" for line in output)) for command, output in found]


def shape(value):
    if isinstance(value, dict):
        return {key: shape(item) for key, item in value.items()}
    if isinstance(value, list):
        return [shape(item) for item in value]
    return type(value).__name__


def same_shape(shown, printed):
    """Whether the JSON the README shows has the shape of the JSON printed.
    A list shown with ",...]" at its end stands for any number of elements."""
    shown = shown.strip()
    open_ended = shown.endswith(",...]")
    try:
        shown_value = json.loads(shown[: -len(",...]")] + "]" if open_ended else shown)
        printed_value = json.loads(printed)
    except json.JSONDecodeError:
        return False
    if isinstance(shown_value, list) and isinstance(printed_value, list):
        if not printed_value or (not open_ended and len(shown_value) != len(printed_value)):
            return not shown_value and not printed_value
        element = shape(printed_value[0])
        return all(shape(item) == element for item in shown_value + printed_value)
    return shape(shown_value) == shape(printed_value)


def main(binary, readme_path):
    readme = pathlib.Path(readme_path).read_text()
    found = examples(readme)
    if not found:
        print("FAILED: no examples found")
        return 1
    failed = 0
    with tempfile.TemporaryDirectory() as bin_dir:
        os.symlink(os.path.abspath(binary), os.path.join(bin_dir, "fshelper"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        for command, expected in found:
            done = subprocess.run(
                ["bash", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd="/"
            )
            printed = done.stdout.decode("utf-8", errors="replace")
            if expected.startswith(("{", "[")):
                ok = same_shape(expected, printed)
            else:
                ok = printed == expected
            print(("ok      " if ok else "FAILED  ") + "$ " + command)
            if not ok:
                failed = 1
                print("README shows:\n" + expected + "the binary printed (paste this into the README):\n" + printed)
    return failed


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(f"usage: {sys.argv[0]} FSHELPER_BINARY README")
    sys.exit(main(*sys.argv[1:]))
