// Calling fshelper from Node.js, with its built-in modules only.
//
// fshelper is started as a child process with an argument vector (no shell),
// its standard output is parsed with JSON.parse, and the exit status alone
// tells success from failure. On failure, the text of the "panic: " line (or
// the flag error message) from standard error becomes the error's message.
//
// As a module:
//
//   import { usage, disks, ensureDirWritable, FshelperError } from './fshelper.mjs';
//   console.log((await usage('/')).freeSize);
//
// As a program, it runs one fshelper command and prints the parsed result,
// or, run without a command, fshelper's usage listing. From the top of a
// source tree, after `cmake --workflow --preset release`:
//
//   FSHELPER=build/release/fshelper node examples/node/fshelper.mjs fs.usage -dirPath /
//
// The binary is the one named by the environment variable FSHELPER, else
// "fshelper" on PATH (where the Debian package puts it).
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const PANIC_PREFIX = 'panic: ';

// fshelper ran and failed: a non-zero exit status, or killed by a signal.
export class FshelperError extends Error {
  constructor(status, signal, text, stderr) {
    super(text);
    this.name = 'FshelperError';
    this.status = status; // exit status, or null after a signal
    this.signal = signal; // the signal's name, or null
    this.text = text; // the failure text, for people
    this.stderr = stderr; // all of standard error, as a Buffer
  }
}

// The failure text of a failed run's standard error (a Buffer).
export function failureText(stderr) {
  // Paths in the text are copied as bytes and need not be UTF-8; decoding
  // replaces what is not.
  const text = stderr.toString('utf8');
  if (text.startsWith(PANIC_PREFIX)) {
    // The text may hold a newline of its own (from a path); an empty line
    // separates it from the dump that follows.
    const message = text.slice(PANIC_PREFIX.length).split('\n\n', 1)[0];
    return message.endsWith('\n') ? message.slice(0, -1) : message;
  }
  // A flag error: its message is the first line, the command's usage follows.
  return text.split('\n', 1)[0];
}

// Runs `fshelper ...args` and resolves to { status, signal, stdout, stderr }
// (the outputs as Buffers) however it ended; rejects with the system's error
// (code ENOENT, EACCES) when it cannot start.
export function runFshelper(args, { binary = process.env.FSHELPER ?? 'fshelper' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    // Both pipes are drained as data arrives, so a long stderr cannot block
    // the child; the chunks are joined before decoding, so no character is
    // split.
    const out = [];
    const err = [];
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => err.push(chunk));
    child.on('error', reject);
    child.on('close', (status, signal) => {
      resolve({ status, signal, stdout: Buffer.concat(out), stderr: Buffer.concat(err) });
    });
  });
}

// Runs `fshelper ...args` and resolves to its parsed JSON result, or to null
// when it succeeds with nothing on standard output (fs.ensureDirWritable, a
// help request, the usage listing). Rejects with FshelperError when it fails,
// and with the system's error (code ENOENT, EACCES) when it cannot start.
export async function callFshelper(args, options) {
  const { status, signal, stdout, stderr } = await runFshelper(args, options);
  if (status !== 0) {
    const text = signal ? `killed by ${signal}` : failureText(stderr);
    throw new FshelperError(status, signal, text, stderr);
  }
  const text = stdout.toString('utf8');
  return text === '' ? null : JSON.parse(text);
}

// { freeSize, fullSize } for the file system holding dirPath.
export function usage(dirPath, options) {
  return callFshelper(['fs.usage', '-dirPath', dirPath], options);
}

// One object per mounted file system; fshelper writes null for none.
export async function disks(options) {
  return (await callFshelper(['fs.disks'], options)) ?? [];
}

// Creates path with its parents and, for a non-empty username, gives it to
// that user.
export async function ensureDirWritable(path, username = '', options) {
  await callFshelper(['fs.ensureDirWritable', '-path', path, '-username', username], options);
}

async function main(args) {
  let run;
  try {
    run = await runFshelper(args);
  } catch (error) {
    if (!error.syscall?.startsWith('spawn')) throw error;
    console.error(`cannot start ${error.path}: ${error.code}`);
    console.error('Set FSHELPER to the binary (build/release/fshelper in a built source tree) or put fshelper on PATH.');
    process.exitCode = 1;
    return;
  }
  if (run.status !== 0) {
    const text = run.signal ? `killed by ${run.signal}` : failureText(run.stderr);
    console.error(`fshelper failed (status ${run.status ?? run.signal}): ${text}`);
    process.exitCode = 1;
  } else if (run.stdout.length > 0) {
    console.log(JSON.stringify(JSON.parse(run.stdout.toString('utf8')), null, 2));
  } else if (run.stderr.length > 0) {
    // The usage listing, or a command's usage after -h.
    process.stderr.write(run.stderr);
  } else {
    console.log('fshelper succeeded and printed nothing');
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await main(process.argv.slice(2));
}
