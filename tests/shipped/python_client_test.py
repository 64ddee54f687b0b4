#!/usr/bin/env python3
"""The Python example client against the built fshelper.

    FSHELPER=path/to/fshelper python3 python_client_test.py GROUP

GROUP is one of usage, ensure_dir, odd_mounts_usage, odd_mounts_disks; the
odd_mounts groups run inside odd_mounts.sh, which provides the mounts.
"""

import os
import pathlib
import pwd
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE.parent.parent / "examples" / "python" / "fshelper_client.py"
sys.path.insert(0, str(EXAMPLE.parent))

from fshelper_client import FshelperError, call, disks, ensure_dir_writable, usage  # noqa: E402

DISK_KEYS = ["device", "freeSize", "fileSystem", "fullSize", "mount", "advancedInfo"]
MIB = 1024 * 1024


class UsageTest(unittest.TestCase):
    def test_root_file_system(self):
        answer = usage("/")
        self.assertEqual(list(answer), ["freeSize", "fullSize"])
        stats = os.statvfs("/")
        self.assertEqual(answer["fullSize"], stats.f_blocks * stats.f_frsize)
        self.assertIsInstance(answer["freeSize"], int)
        self.assertLessEqual(answer["freeSize"], answer["fullSize"])

    def test_failures_by_exit_status(self):
        cases = [
            # arguments, failure text
            (["fs.usage", "-dirPath", "/no/such/dir"], "no such file or directory"),
            (["fs.usage", "-dirPath", "/no/such\n\nline"], "no such file or directory"),
            (["fs.usage"], "no such file or directory"),
            (["fs.usage", "-x"], "flag provided but not defined: -x"),
            (["fs.usage", "-dirPath"], "flag needs an argument: -dirPath"),
            (["fs.disks", "-all=yes"], 'invalid boolean value "yes" for -all: parse error'),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                with self.assertRaises(FshelperError) as caught:
                    call(*arguments)
                self.assertEqual(caught.exception.status, 2)
                self.assertEqual(caught.exception.text, text)
                self.assertEqual(str(caught.exception), text)

    def test_panic_line_then_dump(self):
        with self.assertRaises(FshelperError) as caught:
            usage("/no/such/dir")
        self.assertTrue(caught.exception.stderr.startswith(b"panic: no such file or directory\n\n"))

    def test_nothing_printed_is_none(self):
        for arguments in [[], ["fs.nope", "-x"], ["fs.usage", "-h"], ["fs.disks", "--help"]]:
            with self.subTest(arguments=arguments):
                self.assertIsNone(call(*arguments))

    def test_missing_binary_is_not_a_failed_run(self):
        with self.assertRaises(FileNotFoundError):
            call("fs.usage", "-dirPath", "/", binary="/no/such/fshelper")

    def test_as_a_program(self):
        env = dict(os.environ)
        ok = subprocess.run([sys.executable, EXAMPLE, "fs.usage", "-dirPath", "/"], capture_output=True, env=env)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn(b'"fullSize": ', ok.stdout)
        bad = subprocess.run([sys.executable, EXAMPLE, "fs.usage", "-dirPath", "/nope"], capture_output=True, env=env)
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stderr, b"fshelper failed (status 2): no such file or directory\n")
        # Without a command, and after -h, the listing that fshelper printed.
        for arguments in [[], ["fs.usage", "-h"]]:
            with self.subTest(arguments=arguments):
                listed = subprocess.run([sys.executable, EXAMPLE, *arguments], capture_output=True, env=env)
                direct = subprocess.run([env["FSHELPER"], *arguments], capture_output=True)
                self.assertEqual((listed.returncode, listed.stdout), (0, b""))
                self.assertTrue(direct.stderr.startswith(b"Usage"), direct.stderr)
                self.assertEqual(listed.stderr, direct.stderr)
        # ensureDirWritable prints nothing at all.
        with tempfile.TemporaryDirectory() as scratch:
            made = subprocess.run([sys.executable, EXAMPLE, "fs.ensureDirWritable", "-path", scratch], capture_output=True, env=env)
        self.assertEqual((made.returncode, made.stdout, made.stderr), (0, b"fshelper succeeded and printed nothing\n", b""))
        missing = subprocess.run(
            [sys.executable, EXAMPLE, "fs.usage"], capture_output=True, env=dict(env, FSHELPER="/no/such/fshelper")
        )
        self.assertEqual(missing.returncode, 1)
        self.assertTrue(missing.stderr.startswith(b"cannot start /no/such/fshelper: No such file or directory\nSet FSHELPER"))

    def test_as_a_program_whose_reader_goes_away(self):
        # Ends as a filter does (`| head -c 100`): by SIGPIPE, saying nothing.
        program = subprocess.Popen([sys.executable, EXAMPLE, "fs.disks"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        program.stdout.close()
        stderr = program.stderr.read()
        self.assertEqual((program.wait(), stderr), (-signal.SIGPIPE, b""))


def can_act_as_others():
    """Root with every user id: the machine's own root, not `unshare -Urm`'s."""
    with open("/proc/self/uid_map") as uid_map:
        mapped = sum(int(line.split()[2]) for line in uid_map)
    return os.geteuid() == 0 and mapped > 1


class EnsureDirTest(unittest.TestCase):
    # From the scratch directory, by relative paths: a run judges every
    # directory on the way from where the path starts, and in a user
    # namespace (`unshare -Urm`) / and /tmp belong to an id it does not map,
    # whom it counts as someone else who could have arranged them.
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.scratch)

    def test_creates_parents_and_gives_the_directory_away(self):
        # Root can give the directory to another account; anyone else (root
        # in a user namespace that maps only itself, too) only to itself.
        owner = pwd.getpwnam("nobody") if can_act_as_others() else pwd.getpwuid(os.getuid())
        self.assertIsNone(ensure_dir_writable(os.path.join("a", "b", "c"), owner.pw_name))
        target = os.path.join(self.scratch, "a", "b", "c")
        umask = os.umask(0)
        os.umask(umask)
        for path, uid in [(os.path.join(self.scratch, "a"), os.geteuid()), (target, owner.pw_uid)]:
            info = os.stat(path)
            self.assertTrue(stat.S_ISDIR(info.st_mode), path)
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o755 & ~umask, path)
            self.assertEqual(info.st_uid, uid, path)
        # A second run finds the directory and succeeds again.
        self.assertIsNone(ensure_dir_writable(target, owner.pw_name))

    def test_failure_texts(self):
        file = "file"
        pathlib.Path(file).write_text("x")
        through_file = os.path.join(file, "x\ny")
        unknown_user_dir = "kept"
        cases = [
            (through_file, "", f"can't create dir {through_file}: mkdir {file}: not a directory"),
            (unknown_user_dir, "no-such-user-4711", "user no-such-user-4711 not found. user: unknown user no-such-user-4711"),
        ]
        for path, username, text in cases:
            with self.subTest(path=path):
                with self.assertRaises(FshelperError) as caught:
                    ensure_dir_writable(path, username)
                self.assertEqual(caught.exception.status, 2)
                self.assertEqual(caught.exception.text, text)
        self.assertTrue(os.path.isdir(unknown_user_dir), "the directory stays after the failed lookup")


def odd_mounts_root():
    root = os.environ.get("FSHELPER_ODD_MOUNTS")
    if not root:
        raise unittest.SkipTest("run inside odd_mounts.sh")
    return root


# The mounts that odd_mounts.sh makes: the bytes given to the system, and the
# text a JSON parser must give back, where each byte that does not begin
# well-formed UTF-8 turns into one U+FFFD.
INVALID_NAME = b"bad-\xff-\xc0\x80-\xe2\x82-\xed\xa0\x80"
INVALID_NAME_PARSED = "bad-\ufffd-\ufffd\ufffd-\ufffd\ufffd-\ufffd\ufffd\ufffd"
MARKED_NAME = 'q<&>\u2028\u2029 "\\\u00e9'


class OddMountsUsageTest(unittest.TestCase):
    def test_sizes_by_path(self):
        root = os.fsencode(odd_mounts_root())
        cases = [
            (root + b"/" + INVALID_NAME, MIB),
            (root + b"/" + MARKED_NAME.encode(), 2 * MIB),
            # Beyond 2^53: a double would still hold this one, Python's int holds all.
            (root + b"/big", 2**54),
        ]
        for path, size in cases:
            with self.subTest(path=path):
                self.assertEqual(usage(path), {"freeSize": size, "fullSize": size})


class OddMountsDisksTest(unittest.TestCase):
    def test_odd_names_parse_to_their_replacements(self):
        root = odd_mounts_root()
        listed = disks()
        self.assertIsInstance(listed, list)
        for entry in listed:
            self.assertEqual(list(entry), DISK_KEYS, entry)
        mounts = [entry["mount"] for entry in listed]
        expected = [
            {"device": "scratch", "fileSystem": "tmpfs", "fullSize": MIB, "mount": root, "advancedInfo": "rw"},
            {
                "device": "dev-\ufffd\ufffd",
                "freeSize": MIB,
                "fileSystem": "tmpfs",
                "fullSize": MIB,
                "mount": f"{root}/{INVALID_NAME_PARSED}",
                "advancedInfo": "rw",
            },
            {
                "device": "src<&>\u2028",
                "freeSize": 2 * MIB,
                "fileSystem": "tmpfs",
                "fullSize": 2 * MIB,
                "mount": f"{root}/{MARKED_NAME}",
                "advancedInfo": "ro,noexec,nosuid,noatime,nodev",
            },
            {"device": "big", "freeSize": 2**54, "fileSystem": "tmpfs", "fullSize": 2**54, "mount": f"{root}/big", "advancedInfo": "rw"},
        ]
        positions = []
        for want in expected:
            with self.subTest(mount=want["mount"]):
                self.assertEqual(mounts.count(want["mount"]), 1, mounts)
                position = mounts.index(want["mount"])
                positions.append(position)
                got = listed[position]
                self.assertEqual({key: got[key] for key in want}, want)
        self.assertEqual(positions, sorted(positions), "listed in the order of mounting")


GROUPS = {
    "usage": UsageTest,
    "ensure_dir": EnsureDirTest,
    "odd_mounts_usage": OddMountsUsageTest,
    "odd_mounts_disks": OddMountsDisksTest,
}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in GROUPS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(GROUPS)}}}")
    if "FSHELPER" not in os.environ:
        sys.exit("set FSHELPER to the fshelper binary under test")
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[1]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
