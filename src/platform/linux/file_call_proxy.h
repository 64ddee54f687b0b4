// File calls made by a helper process on the tool's behalf, each bounded
// in time.
//
// fs.ensureDirWritable walks, creates, changes an owner and reads the
// account file, any of which may wait for good on a file system whose
// server stopped answering. Once proxyFileCalls has run, the file entries
// of the syscalls table (open, read, close, openat, mkdirat, fstatat,
// readlinkat, fchownat) no longer make their call in the tool: they hand it
// to one helper (helper_process.h) and wait for its answer, and all the
// logic stays in the tool. The helper shares the tool's descriptor table
// (CLONE_FILES) as well as its memory, since its calls name the tool's
// descriptors; it takes one call at a time, makes it, and goes back to
// waiting for the next.
//
// The calls share one budget, counted from proxyFileCalls. A call that has
// not answered when the budget runs out fails with ETIMEDOUT, as the C
// library would report it (-1 and errno); its helper is killed, which takes
// effect the moment its call returns, so that it never runs the tool's code
// again, and left behind. What earlier calls did stays done. From then on
// nothing more is asked of the file systems: every call fails at once with
// ETIMEDOUT, but for the release of a handle opened O_PATH, which asks
// nothing of a file system and is made in the tool itself.
//
// A helper left behind shares the descriptor table, and with it the
// caller's pipes; so the tool, when it ends after leaving one, closes every
// descriptor but the files it opened itself and has not closed (closing one
// of those asks its file system, and the ending must not wait for that).
// A tool killed by a signal cannot do this, and its caller's pipes stay
// open until the helper's call returns.
//
// Every byte a call writes (a status, a link's text, read data) and every
// name it reads lives in the helper's own permanent memory and is copied
// to or from the tool's: a call given up on may still finish and write
// long after the tool has moved on. When no helper can be made, the calls
// are made in the tool itself, unbounded, as without a proxy.
#pragma once

#include "platform/linux/helper_process.h"

namespace fshelper::sys {

// Proxies the file entries of the current table, with a budget counted
// from now. Does nothing when they are proxied already.
void proxyFileCalls(Nanoseconds budget);

// What the tool does as it ends, registered with atexit by proxyFileCalls:
// ends the helper at work, and, when one was left behind, closes every
// descriptor but the files that closing would have to wait for.
void endFileCallProxy();

// Whether a helper has been left behind in a call.
bool fileCallLeftBehind();

}  // namespace fshelper::sys
