// The Node.js example client against the built fshelper.
//
//   FSHELPER=path/to/fshelper node node_client_test.mjs GROUP
//
// GROUP is one of usage, ensure_dir, odd_mounts_usage, odd_mounts_disks; the
// odd_mounts groups run inside odd_mounts.sh, which provides the mounts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, statfsSync, writeFileSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { callFshelper, disks, ensureDirWritable, FshelperError, runFshelper, usage } from '../../examples/node/fshelper.mjs';

const example = join(dirname(fileURLToPath(import.meta.url)), '../../examples/node/fshelper.mjs');
const DISK_KEYS = ['device', 'freeSize', 'fileSystem', 'fullSize', 'mount', 'advancedInfo'];
const MIB = 1024 * 1024;

function scratchDir(t) {
  const path = mkdtempSync(join(tmpdir(), 'fshelper-node-'));
  t.after(() => rmSync(path, { recursive: true, force: true }));
  return path;
}

// A scratch directory that is also the working directory while the test
// runs. A run of fs.ensureDirWritable judges every directory on the way
// from where its path starts, and in a user namespace (`unshare -Urm`) /
// and /tmp belong to an id it does not map, whom it counts as someone else
// who could have arranged them: from here, relative paths start below them.
function scratchWorkingDir(t) {
  const path = scratchDir(t);
  const previous = process.cwd();
  process.chdir(path);
  t.after(() => process.chdir(previous));
  return path;
}

async function failure(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('fshelper succeeded');
}

const groups = {
  usage() {
    test('the root file system', async () => {
      const answer = await usage('/');
      assert.deepEqual(Object.keys(answer), ['freeSize', 'fullSize']);
      const stats = statfsSync('/');
      assert.equal(answer.fullSize, stats.blocks * stats.bsize);
      assert.ok(Number.isSafeInteger(answer.freeSize) && answer.freeSize <= answer.fullSize);
    });

    test('failures by exit status', async () => {
      const cases = [
        [['fs.usage', '-dirPath', '/no/such/dir'], 'no such file or directory'],
        [['fs.usage', '-dirPath', '/no/such\n\nline'], 'no such file or directory'],
        [['fs.usage'], 'no such file or directory'],
        [['fs.usage', '-x'], 'flag provided but not defined: -x'],
        [['fs.usage', '-dirPath'], 'flag needs an argument: -dirPath'],
        [['fs.disks', '-all=yes'], 'invalid boolean value "yes" for -all: parse error'],
      ];
      for (const [args, text] of cases) {
        const error = await failure(callFshelper(args));
        assert.ok(error instanceof FshelperError, String(error));
        assert.equal(error.status, 2, args.join(' '));
        assert.equal(error.signal, null);
        assert.equal(error.text, text);
        assert.equal(error.message, text);
      }
      const error = await failure(usage('/no/such/dir'));
      assert.ok(error.stderr.toString().startsWith('panic: no such file or directory\n\n'));
    });

    test('nothing printed is null', async () => {
      for (const args of [[], ['fs.nope', '-x'], ['fs.usage', '-h'], ['fs.disks', '--help']]) {
        assert.equal(await callFshelper(args), null, args.join(' '));
      }
    });

    test('a missing binary is not a failed run', async () => {
      const error = await failure(callFshelper(['fs.usage'], { binary: '/no/such/fshelper' }));
      assert.ok(!(error instanceof FshelperError));
      assert.equal(error.code, 'ENOENT');
    });

    test('as a program', async () => {
      const run = promisify(execFile);
      const ok = await run(process.execPath, [example, 'fs.usage', '-dirPath', '/']);
      assert.match(ok.stdout, /"fullSize": \d+/);
      const bad = await failure(run(process.execPath, [example, 'fs.usage', '-dirPath', '/nope']));
      assert.equal(bad.code, 1);
      assert.equal(bad.stderr, 'fshelper failed (status 2): no such file or directory\n');
      // Without a command, and after -h, the listing that fshelper printed.
      for (const args of [[], ['fs.usage', '-h']]) {
        const listed = await run(process.execPath, [example, ...args]);
        const direct = await runFshelper(args);
        assert.ok(direct.stderr.toString().startsWith('Usage'), direct.stderr.toString());
        assert.equal(listed.stdout, '', args.join(' '));
        assert.equal(listed.stderr, direct.stderr.toString(), args.join(' '));
      }
      const made = await run(process.execPath, [example, 'fs.ensureDirWritable', '-path', tmpdir()]);
      assert.deepEqual([made.stdout, made.stderr], ['fshelper succeeded and printed nothing\n', '']);
      const missing = await failure(
        run(process.execPath, [example, 'fs.usage'], { env: { ...process.env, FSHELPER: '/no/such/fshelper' } }),
      );
      assert.equal(missing.code, 1);
      assert.match(missing.stderr, /^cannot start \/no\/such\/fshelper: ENOENT\nSet FSHELPER/);
    });
  },

  ensure_dir() {
    test('creates the parents and gives the directory away', async (t) => {
      const scratch = scratchWorkingDir(t);
      // Root can give the directory to another account; anyone else (root
      // in a user namespace that maps only itself, too) only to itself.
      const [owner, ownerUid] = canActAsOthers() ? ['nobody', uidOf('nobody')] : [userInfo().username, process.getuid()];
      assert.equal(await ensureDirWritable(join('a', 'b', 'c'), owner), undefined);
      const target = join(scratch, 'a', 'b', 'c');
      const umask = process.umask();
      for (const [path, uid] of [[join(scratch, 'a'), process.geteuid()], [target, ownerUid]]) {
        const info = statSync(path);
        assert.ok(info.isDirectory(), path);
        assert.equal(info.mode & 0o7777, 0o755 & ~umask, path);
        assert.equal(info.uid, uid, path);
      }
      await ensureDirWritable(target, owner);
    });

    test('failure texts', async (t) => {
      scratchWorkingDir(t);
      const file = 'file';
      writeFileSync(file, 'x');
      const throughFile = join(file, 'x\ny');
      const kept = 'kept';
      const cases = [
        [throughFile, '', `can't create dir ${throughFile}: mkdir ${file}: not a directory`],
        [kept, 'no-such-user-4711', 'user no-such-user-4711 not found. user: unknown user no-such-user-4711'],
      ];
      for (const [path, username, text] of cases) {
        const error = await failure(ensureDirWritable(path, username));
        assert.ok(error instanceof FshelperError, String(error));
        assert.equal(error.status, 2);
        assert.equal(error.text, text);
      }
      assert.ok(statSync(kept).isDirectory(), 'the directory stays after the failed lookup');
    });
  },

  odd_mounts_usage() {
    test('sizes by path', async (t) => {
      const root = oddMountsRoot(t);
      if (!root) return;
      // Node passes arguments as UTF-8, so the mount whose name is not UTF-8
      // is out of its reach here.
      assert.deepEqual(await usage(`${root}/${MARKED_NAME}`), { freeSize: 2 * MIB, fullSize: 2 * MIB });
      // 2^54: beyond 2^53, yet a multiple of the block size, which a double holds exactly.
      assert.deepEqual(await usage(`${root}/big`), { freeSize: 2 ** 54, fullSize: 2 ** 54 });
    });
  },

  odd_mounts_disks() {
    test('odd names parse to their replacements', async (t) => {
      const root = oddMountsRoot(t);
      if (!root) return;
      const listed = await disks();
      assert.ok(Array.isArray(listed));
      for (const entry of listed) assert.deepEqual(Object.keys(entry), DISK_KEYS);
      const mounts = listed.map((entry) => entry.mount);
      const expected = [
        { device: 'scratch', fileSystem: 'tmpfs', fullSize: MIB, mount: root, advancedInfo: 'rw' },
        {
          device: 'dev-\ufffd\ufffd',
          freeSize: MIB,
          fileSystem: 'tmpfs',
          fullSize: MIB,
          mount: `${root}/${INVALID_NAME_PARSED}`,
          advancedInfo: 'rw',
        },
        {
          device: 'src<&>\u2028',
          freeSize: 2 * MIB,
          fileSystem: 'tmpfs',
          fullSize: 2 * MIB,
          mount: `${root}/${MARKED_NAME}`,
          advancedInfo: 'ro,noexec,nosuid,noatime,nodev',
        },
        { device: 'big', freeSize: 2 ** 54, fileSystem: 'tmpfs', fullSize: 2 ** 54, mount: `${root}/big`, advancedInfo: 'rw' },
      ];
      const positions = expected.map((want) => {
        assert.equal(mounts.filter((mount) => mount === want.mount).length, 1, want.mount);
        const got = listed[mounts.indexOf(want.mount)];
        assert.deepEqual(Object.fromEntries(Object.keys(want).map((key) => [key, got[key]])), want);
        return mounts.indexOf(want.mount);
      });
      assert.deepEqual(positions, [...positions].sort((a, b) => a - b), 'listed in the order of mounting');
    });
  },
};

// The mounts that odd_mounts.sh makes, as a JSON parser must give them back:
// each byte of bad-FF-C080-E282-EDA080 that does not begin well-formed UTF-8
// turns into one U+FFFD.
const INVALID_NAME_PARSED = 'bad-\ufffd-\ufffd\ufffd-\ufffd\ufffd-\ufffd\ufffd\ufffd';
const MARKED_NAME = 'q<&>\u2028\u2029 "\\\u00e9';

// Root with every user id: the machine's own root, not `unshare -Urm`'s.
function canActAsOthers() {
  const mapped = readFileSync('/proc/self/uid_map', 'utf8')
    .trim()
    .split('\n')
    .reduce((sum, line) => sum + Number(line.trim().split(/\s+/)[2]), 0);
  return process.geteuid() === 0 && mapped > 1;
}

function uidOf(login) {
  const line = readFileSync('/etc/passwd', 'utf8')
    .split('\n')
    .find((entry) => entry.startsWith(`${login}:`));
  return Number(line.split(':')[2]);
}

function oddMountsRoot(t) {
  const root = process.env.FSHELPER_ODD_MOUNTS;
  if (!root) t.skip('run inside odd_mounts.sh');
  return root;
}

const group = groups[process.argv[2]];
if (!group || !process.env.FSHELPER) {
  console.error(`usage: FSHELPER=BINARY node ${process.argv[1]} {${Object.keys(groups).join(',')}}`);
  process.exit(64);
}
group();
