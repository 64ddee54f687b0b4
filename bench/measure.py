#!/usr/bin/env python3
"""Runs every comparison of the benchmark and writes the raw figures as JSON.

Meant to run inside a private mount namespace (bench/run starts it with
`unshare -m --propagation private`): it mounts a tmpfs for the scratch tree
and thousands of small tmpfs for the mount-count series, and all of them go
away with the namespace.

Each comparison is one group of commands. A group is timed in rounds; every
round is one hyperfine call over all of the group's commands, in an order
rotated from round to round, so that drift of the shared machine lands on
every command alike. Medians and min-max are taken over all rounds' runs,
and each ratio is also taken per round to show how steady it was.
"""
import argparse
import ctypes
import json
import os
import platform
import re
import shlex
import statistics
import subprocess
import sys
import time

import slow_fuse

MOUNT_COUNTS = [100, 1000, 2000, 5000, 10000]
# Rounds are short, so that the commands of a group alternate closely: each
# command runs for about ROUND_SECONDS (1 to 5 runs) per round. A group of
# quick commands gets up to 200 rounds: the median of per-round ratios
# moves by a few per cent between runs of 60 rounds, as much as the
# margins of some budgets.
ROUND_SECONDS = 0.02
RUNS_PER_ROUND = (1, 5)
ROUNDS = (5, 200)

libc = ctypes.CDLL("libc.so.6", use_errno=True)


def mount_tmpfs(target, options=b"size=64k,nr_inodes=64"):
    if libc.mount(b"tmpfs", target.encode(), b"tmpfs", 0, options) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount tmpfs on {target}: {os.strerror(err)}")


def mount_count():
    with open("/proc/self/mountinfo", "rb") as f:
        return f.read().count(b"\n")


def run_quiet(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)


def one_run_seconds(argv, prepare):
    if prepare:
        subprocess.run(prepare, shell=True, check=False)
    start = time.perf_counter()
    run_quiet(argv)
    return time.perf_counter() - start


def hyperfine_round(commands, runs, prepare, scratch):
    out = os.path.join(scratch, "round.json")
    argv = ["hyperfine", "-N", "--style", "none", "-i", "--warmup", "1", "--runs", str(runs),
            "--export-json", out]
    if prepare:
        argv += ["--prepare", prepare]
    argv += [c["cmd"] for c in commands]
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    with open(out) as f:
        results = json.load(f)["results"]
    return {r["command"]: (r["times"], r["user"] + r["system"]) for r in results}


def peak_memory(peakmem, argv, prepare, repeats=5):
    """Largest VmHWM (KiB) and minor faults seen over a few runs."""
    best = None
    for _ in range(repeats):
        if prepare:
            subprocess.run(prepare, shell=True, check=False)
        text = subprocess.run([peakmem] + argv, capture_output=True, text=True, check=True).stdout
        hwm, faults, status = (int(x) for x in text.split())
        if best is None or hwm > best["vmhwm_kib"]:
            best = {"vmhwm_kib": hwm, "minor_faults": faults, "status": status}
    return best


def instructions(argv, prepare, scratch):
    """User-space instructions of one run, counted by callgrind."""
    if prepare:
        subprocess.run(prepare, shell=True, check=False)
    log = os.path.join(scratch, "callgrind.log")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", f"--log-file={log}"]
                   + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    with open(log) as f:
        found = re.search(r"Collected : (\d+)", f.read())
    return int(found.group(1)) if found else None


def measure_group(name, commands, seconds, scratch, peakmem, prepare=None, count_instructions=None):
    """Times, peak memory and instruction counts of one group of commands.

    The group gets about `seconds` of timing, in as many short rounds as fit.
    """
    print(f"== {name}: {', '.join(c['label'] for c in commands)}", flush=True)
    for c in commands:
        c["argv"] = shlex.split(c["cmd"])
    estimate = max(min(one_run_seconds(c["argv"], prepare) for _ in range(3)) for c in commands)
    runs = max(RUNS_PER_ROUND[0], min(RUNS_PER_ROUND[1], round(ROUND_SECONDS / estimate)))
    round_seconds = sum(min(one_run_seconds(c["argv"], prepare) for _ in range(2)) for c in commands) * (runs + 1)
    rounds = max(ROUNDS[0], min(ROUNDS[1], round(seconds / (round_seconds + 0.03))))
    times = {c["cmd"]: [] for c in commands}
    per_round, cpu_per_round = [], []
    for r in range(rounds):
        shift = r % len(commands)
        order = commands[shift:] + commands[:shift]
        got = hyperfine_round(order, runs, prepare, scratch)
        per_round.append({c["label"]: statistics.median(got[c["cmd"]][0]) for c in commands})
        cpu_per_round.append({c["label"]: got[c["cmd"]][1] for c in commands})
        for cmd, (t, _) in got.items():
            times[cmd] += t
    result = {"name": name, "runs_per_round": runs, "rounds": rounds, "commands": []}
    for c in commands:
        t = times[c["cmd"]]
        entry = {
            "label": c["label"], "role": c["role"], "cmd": c["cmd"], "samples": len(t),
            "median": statistics.median(t), "min": min(t), "max": max(t),
            "round_medians": [p[c["label"]] for p in per_round],
            # Mean user + system time per run, per round: less disturbed by
            # other load on the machine than wall time is.
            "round_cpu": [p[c["label"]] for p in cpu_per_round],
            "peak": peak_memory(peakmem, c["argv"], prepare),
        }
        if count_instructions is None or c["role"] in count_instructions:
            entry["instructions"] = instructions(c["argv"], prepare, scratch)
        result["commands"].append(entry)
        print(f"   {c['label']:<34} median {entry['median'] * 1e3:8.3f} ms  "
              f"peak {entry['peak']['vmhwm_kib']} KiB  instr {entry.get('instructions')}", flush=True)
    return result


def supports(fshelper, argv):
    """False while the binary still answers a command with "not implemented"."""
    done = subprocess.run([fshelper] + argv, capture_output=True, check=False)
    return not (done.returncode != 0 and b"not implemented" in done.stderr)


def environment(args):
    def out(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True, check=False).stdout.strip()
        except OSError:
            return ""
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {
        "date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
        "kernel": platform.release(), "cpu": cpu, "cores": os.cpu_count(),
        "load_before": os.getloadavg(),
        "commit": out(["git", "-C", args.repo, "describe", "--always", "--dirty"]),
        "branch": out(["git", "-C", args.repo, "rev-parse", "--abbrev-ref", "HEAD"]),
        "hyperfine": out(["hyperfine", "--version"]), "gcc": out(["gcc", "-dumpfullversion"]),
        "fshelper_bytes": os.path.getsize(args.fshelper),
        "machine_mounts": mount_count(),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repo", required=True)
    p.add_argument("--fshelper", required=True)
    p.add_argument("--refs", required=True, help="folder with the built C references and peakmem")
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True, help="an empty scratch folder; mounts go below it")
    p.add_argument("--seconds", type=float, default=20, help="timing time per group of commands")
    p.add_argument("--mount-counts", default=",".join(map(str, MOUNT_COUNTS)))
    args = p.parse_args()

    fsh, ref = args.fshelper, lambda name: os.path.join(args.refs, name)
    peakmem = ref("peakmem")
    results = {"env": environment(args), "groups": [], "mount_series": []}
    scratch = args.work
    has_disks = supports(fsh, ["fs.disks"])
    floor = {"label": "floor (static C, exit only)", "role": "floor", "cmd": ref("floor")}
    # The least C++ program built as fshelper is: what its peak memory is
    # held against.
    floor_cxx = {"label": "floor (static C++, built as fshelper, exit only)", "role": "floor-cxx",
                 "cmd": ref("floor-cxx")}
    groups = results["groups"]
    seconds = args.seconds

    # Wake the machine up: the first runs after a pause are slower.
    for _ in range(200):
        run_quiet([ref("floor")])
    groups.append(measure_group("startup", [
        floor,
        {"label": "fshelper (usage listing)", "role": "fshelper-listing", "cmd": fsh},
        {"label": "fshelper fs.usage -bogus (flag error)", "role": "fshelper-flagerror", "cmd": f"{fsh} fs.usage -bogus"},
    ], seconds, scratch, peakmem))

    groups.append(measure_group("fs.usage", [
        dict(floor),
        dict(floor_cxx),
        {"label": "C statfs + JSON", "role": "ref", "cmd": f"{ref('usage')} /"},
        {"label": "C statfs + JSON, in one helper", "role": "ref-helper", "cmd": f"{ref('usage-helper')} /"},
        {"label": "fshelper fs.usage -dirPath /", "role": "fshelper", "cmd": f"{fsh} fs.usage -dirPath /"},
        {"label": "stat -f /", "role": "stat", "cmd": "stat -f /"},
        {"label": "df -B1 --output=avail,size /", "role": "df", "cmd": "df -B1 --output=avail,size /"},
    ], seconds, scratch, peakmem))

    def disks_commands(with_floor, with_helper_ref=False):
        cmds = [dict(floor), dict(floor_cxx)] if with_floor else []
        cmds.append({"label": "C lister", "role": "ref", "cmd": ref("lister")})
        if with_helper_ref:
            cmds.append({"label": "C lister, sizes in one helper", "role": "ref-helper",
                         "cmd": ref("lister-helper")})
        if has_disks:
            cmds.append({"label": "fshelper fs.disks", "role": "fshelper", "cmd": f"{fsh} fs.disks"})
        cmds.append({"label": "df -B1 -a", "role": "df", "cmd": "df -B1 -a"})
        cmds.append({"label": "findmnt -J", "role": "findmnt", "cmd": "findmnt -J"})
        return cmds

    machine = measure_group("fs.disks, machine mounts", disks_commands(True, True), seconds, scratch, peakmem)
    machine["mounts"] = mount_count()
    groups.append(machine)
    results["mount_series"].append({"mounts": machine["mounts"], "group": len(groups) - 1})

    # The scratch tree gets its own tmpfs only now, so that the listing above
    # saw the machine's own mounts alone.
    tree = os.path.join(scratch, "T")
    os.mkdir(tree)
    mount_tmpfs(tree, b"size=16m")
    has_ensure = supports(fsh, ["fs.ensureDirWritable", "-path", os.path.join(tree, "probe"), "-username", "root"])
    results["env"]["fshelper_has"] = {"fs.disks": has_disks, "fs.ensureDirWritable": has_ensure}
    ensure_prepare = f"rm -rf {tree}/a"
    target = f"{tree}/a/b/c"
    def ensure_refs(path):
        return [{"label": "C mkdir -p + chown", "role": "ref", "cmd": f"{ref('ensure')} {path} root"},
                {"label": "C mkdir -p + chown, in one helper", "role": "ref-helper",
                 "cmd": f"{ref('ensure-helper')} {path} root"},
                {"label": "C mkdir -p + chown, in a forked child", "role": "ref-forked",
                 "cmd": f"{ref('ensure-forked')} {path} root"}]

    ensure = [dict(floor)] + ensure_refs(target)
    if has_ensure:
        ensure.append({"label": "fshelper fs.ensureDirWritable", "role": "fshelper",
                       "cmd": f"{fsh} fs.ensureDirWritable -path {target} -username root"})
    ensure.append({"label": "install -d -o root", "role": "install", "cmd": f"install -d -o root {target}"})
    ensure.append({"label": "sh -c 'mkdir -p && chown'", "role": "shell",
                   "cmd": f"sh -c 'mkdir -p {target} && chown root {target}'"})
    groups.append(measure_group("fs.ensureDirWritable", ensure, seconds, scratch, peakmem, prepare=ensure_prepare))

    # A deep path: the walk goes from handle to handle, one element at a time.
    deep = tree + "/a/" + "/".join(f"d{i}" for i in range(1, 40))
    deep_cmds = ensure_refs(deep)
    if has_ensure:
        deep_cmds.append({"label": "fshelper fs.ensureDirWritable", "role": "fshelper",
                          "cmd": f"{fsh} fs.ensureDirWritable -path {deep} -username root"})
    deep_cmds.append({"label": "install -d -o root", "role": "install", "cmd": f"install -d -o root {deep}"})
    groups.append(measure_group("fs.ensureDirWritable, 40 elements", deep_cmds, seconds, scratch, peakmem,
                                prepare=ensure_prepare))

    # Slow and dead network file systems, stood for by FUSE file systems
    # whose server answers each size request after 50 ms, or never.
    if has_disks:
        points = [os.path.join(scratch, "F", f"f{i}") for i in range(20)]
        server = slow_fuse.serve(points, delay=0.05)
        try:
            g = measure_group("fs.disks, 20 FUSE mounts answering after 50 ms", disks_commands(False)[:2],
                              seconds, scratch, peakmem, count_instructions=set())
        finally:
            slow_fuse.stop(server, points)
        groups.append(g)
        dead = [os.path.join(scratch, "F", "dead")]
        server = slow_fuse.serve(dead, delay=None)
        try:
            # The C lister and the others would never return here.
            g = measure_group("fs.disks, with one stalled mount",
                              [c for c in disks_commands(False) if c["role"] == "fshelper"],
                              seconds, scratch, peakmem, count_instructions=set())
        finally:
            slow_fuse.stop(server, dead)
        groups.append(g)

    # The mount-count series: one namespace, grown step by step.
    farm = os.path.join(scratch, "m")
    os.mkdir(farm)
    mount_tmpfs(farm, b"size=8m")
    made = 0
    for total in sorted(int(x) for x in args.mount_counts.split(",")):
        start = time.perf_counter()
        while mount_count() < total:
            step = total - mount_count()
            for _ in range(step):
                d = os.path.join(farm, f"d{made}")
                os.mkdir(d)
                mount_tmpfs(d)
                made += 1
        print(f"-- {mount_count()} mounts ({time.perf_counter() - start:.1f} s to mount)", flush=True)
        if total == 1000:
            # One size request beside a large mount table, held against the
            # same pair at the machine's own mounts: what fshelper reads of
            # the table must not make the request grow with it.
            g = measure_group(f"fs.usage, {total} mounts", [
                {"label": "C statfs + JSON", "role": "ref", "cmd": f"{ref('usage')} /"},
                {"label": "fshelper fs.usage -dirPath /", "role": "fshelper", "cmd": f"{fsh} fs.usage -dirPath /"},
            ], seconds, scratch, peakmem)
            g["mounts"] = mount_count()
            groups.append(g)
        # At 1000 mounts fshelper is held against the guarded lister too.
        g = measure_group(f"fs.disks, {total} mounts", disks_commands(False, total == 1000), seconds, scratch,
                          peakmem, count_instructions={"ref", "fshelper"})
        g["mounts"] = mount_count()
        groups.append(g)
        results["mount_series"].append({"mounts": g["mounts"], "group": len(groups) - 1})

    results["env"]["load_after"] = os.getloadavg()
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
