"""A FUSE file system for the benchmark, served straight on /dev/fuse by a
child process: its size requests (STATFS) are answered after a delay, or
never, as a slow or dead network server would; everything else at once.

    server = serve(["/mnt/a", "/mnt/b"], delay=0.05)   # None: never
    ...
    stop(server, ["/mnt/a", "/mnt/b"])
"""
import ctypes
import heapq
import os
import select
import signal
import struct
import time

libc = ctypes.CDLL("libc.so.6", use_errno=True)
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2

IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
INIT_IN = struct.Struct("<IIII")
INIT_OUT = struct.Struct("<IIIIHHIIHHI28x")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")
ATTR_OUT = struct.Struct("<QII")
KSTATFS = struct.Struct("<QQQQQIIII24x")
LOOKUP, FORGET, GETATTR, STATFS, INIT, INTERRUPT, BATCH_FORGET = 1, 2, 3, 17, 26, 36, 42
ENOSYS, ENOENT = 38, 2


def _reply(fd, unique, body=b"", error=0):
    try:
        os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)
    except OSError:
        pass  # the kernel gave the request up


def _serve(fds, delay):
    due = []  # (time, fd, unique)
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else None
        ready, _, _ = select.select(fds, [], [], timeout)
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, fd, unique = heapq.heappop(due)
            _reply(fd, unique, KSTATFS.pack(1000, 500, 250, 100, 50, 4096, 255, 4096, 0))
        for fd in ready:
            try:
                request = os.read(fd, 1 << 20)
            except OSError:
                fds.remove(fd)
                continue
            length, opcode, unique, node, *_ = IN_HEADER.unpack_from(request)
            if opcode == INIT:
                _, minor, readahead, _ = INIT_IN.unpack_from(request, IN_HEADER.size)
                _reply(fd, unique, INIT_OUT.pack(7, min(minor, 31), readahead, 0, 16, 12, 4096, 1, 0, 0, 0))
            elif opcode == GETATTR:
                attr = ATTR.pack(node, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
                _reply(fd, unique, ATTR_OUT.pack(3600, 0, 0) + attr)
            elif opcode == STATFS:
                if delay is not None:
                    heapq.heappush(due, (now + delay, fd, unique))
            elif opcode == LOOKUP:
                _reply(fd, unique, error=ENOENT)
            elif opcode not in (FORGET, BATCH_FORGET, INTERRUPT):
                _reply(fd, unique, error=ENOSYS)
        if not fds:
            os._exit(0)


def serve(mount_points, delay):
    """Mounts a file system at each point, served by one child process."""
    fds = []
    for point in mount_points:
        os.makedirs(point, exist_ok=True)
        fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
        if libc.mount(b"slow", point.encode(), b"fuse.slow", MS_NOSUID | MS_NODEV, options) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"mount fuse on {point}: {os.strerror(err)}")
        fds.append(fd)
    pid = os.fork()
    if pid == 0:
        try:
            _serve(fds, delay)
        finally:
            os._exit(1)
    for fd in fds:
        os.close(fd)
    return pid


def stop(pid, mount_points):
    """Ends the server, which ends every request still open, and unmounts."""
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    for point in mount_points:
        libc.umount2(point.encode(), MNT_DETACH)
