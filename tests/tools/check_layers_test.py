#!/usr/bin/env python3
"""Tests of tools/check_layers on small trees: a clean one passes, and one
include line added to it that breaks a rule fails, naming its file and line.
The test "layers" runs the check on the real tree."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layers"

# Every layer, a backend including its own headers and the seam, a generated
# table, system headers: what the real tree does, in a few lines.
CLEAN_TREE = {
    "command.h": "#include <string>\n",
    "main.cpp": '#include "command.h"\n#include "fs/ensure.h"\n',
    "fs/ensure.h": '#include "platform/files.h"\n',
    "fs/ensure.cpp": '#include "fs/ensure.h"\n#include "errors/error.h"\n',
    "utils/json.h": '#include "text/quote.h"\n',
    "platform/files.h": '#include <cstdint>\n#include "errors/error.h"\n',
    "platform/linux/syscalls.h": "#include <sys/stat.h>\n",
    "platform/linux/files.cpp": '#include "platform/files.h"\n#include "platform/linux/syscalls.h"\n',
    "platform/bsd/field_text.h": "#include <string_view>\n",
    "platform/bsd/field_text.cpp": '#include "platform/bsd/field_text.h"\n',
    "errors/error.h": '#include "text/quote.h"\n',
    "text/quote.h": "#include <string_view>\n",
    "text/table.inc": "{0, 1},\n",
    "text/quote.cpp": '#include "text/quote.h"\n#include "text/table.inc"\n',
}


def run_checker(tree: dict) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for name, text in tree.items():
            path = pathlib.Path(root, "src", name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        result = run_checker(CLEAN_TREE)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_one_bad_include_fails(self):
        syscalls = '#include "platform/linux/syscalls.h"'
        cases = [
            # A backend's headers, from outside that backend.
            ("fs/ensure.cpp", syscalls),
            ("main.cpp", syscalls),
            ("platform/files.h", syscalls),
            ("platform/bsd/field_text.cpp", syscalls),
            ("fs/ensure.cpp", "#include <platform/linux/syscalls.h>"),
            # Names that are not paths from src/.
            ("fs/ensure.cpp", '#include "../platform/linux/syscalls.h"'),
            ("fs/ensure.cpp", '#include "./ensure.h"'),
            ("fs/ensure.cpp", '#include "ensure.h"'),
            ("platform/linux/files.cpp", '#include "syscalls.h"'),
            ("fs/ensure.cpp", '#include "/usr/include/stdio.h"'),
            ("fs/ensure.cpp", '#include "fs/ensur.h"'),
            ("fs/ensure.cpp", "#include SYSCALLS_HEADER"),
            # Layers pointing up, or sideways where forbidden.
            ("errors/error.h", '#include "fs/ensure.h"'),
            ("platform/linux/files.cpp", '#include "fs/ensure.h"'),
            ("utils/json.h", '#include "fs/ensure.h"'),
        ]
        for file, include in cases:
            with self.subTest(file=file, include=include):
                tree = dict(CLEAN_TREE)
                tree[file] = include + "\n" + tree[file]
                result = run_checker(tree)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"src/{file}:1: {include}:", result.stdout)

    def test_tree_without_sources_fails(self):
        result = run_checker({"README.md": '#include "../nowhere.h"\n'})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("no C or C++ source", result.stdout)


if __name__ == "__main__":
    unittest.main()
