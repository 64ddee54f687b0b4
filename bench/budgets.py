"""The budgets of the benchmark, each judged PASS or FAIL on one run's figures.

Every time ratio is taken round by round (commands run within a fraction of
a second of each other), and the median of those per-round ratios is the
figure judged, with their middle half beside it as a measure of how steady
it was.
"""
import statistics

KIB_OVER_FLOOR = 128
KIB_LIMIT_5000 = 2560
SERIES_ROLES = [("fshelper", "fshelper fs.disks"), ("ref", "C lister"), ("df", "df -B1 -a"),
                ("findmnt", "findmnt -J")]


class Figures:
    def __init__(self, results):
        self.results = results
        self.groups = {g["name"]: g for g in results["groups"]}

    def series_group(self, mounts):
        return self.groups.get(f"fs.disks, {mounts} mounts")

    @staticmethod
    def command(group, role):
        if group is None:
            return None
        return next((c for c in group["commands"] if c["role"] == role), None)


def ratio(a, b, key="round_medians"):
    """a over b: the median of the per-round ratios, with their middle half.

    Taken round by round, the ratio compares runs made within a fraction of
    a second of each other, so that drift of the shared machine cancels.
    """
    rounds = [x / y for x, y in zip(a[key], b[key])]
    if len(rounds) < 2:
        return rounds[0], rounds[0], rounds[0]
    q1, _, q3 = statistics.quantiles(rounds, n=4)
    return statistics.median(rounds), q1, q3


def other_ratios(a, b):
    """The CPU-time and instruction ratios that go beside a wall-time ratio."""
    cpu = f"{ratio(a, b, 'round_cpu')[0]:.2f}×"
    if a.get("instructions") and b.get("instructions"):
        return f"{cpu} / {a['instructions'] / b['instructions']:.2f}×"
    return f"{cpu} / –"


def guard_share(group):
    """What the figures say of a budget against the C reference that
    fshelper missed: the cost of the guard by itself (the reference with its
    file-system calls in one helper, as fshelper makes them), and fshelper's
    ratio to that guarded reference. None where the group has no guarded
    reference."""
    ref, helper, fsh = (Figures.command(group, role) for role in ("ref", "ref-helper", "fshelper"))
    if ref is None or helper is None or fsh is None:
        return None
    cost, rest = ratio(helper, ref)[0], ratio(fsh, helper)[0]
    text = (f"the guard against stalled file systems alone makes the C reference {cost:.3f}× as slow "
            f"(its file-system calls in one helper process, as fshelper makes them), and fshelper takes "
            f"{rest:.3f}× the time of that guarded reference")
    if rest <= 1:
        text += ": the miss is the price of the bounded delay (docs/RELIABILITY.md), not of fshelper's own work"
    return text


def budget_rows(fig, missing_note, misses=None):
    """The rows of the budget table; for each budget missed, a (budget, what
    the figures say of it) pair goes to misses."""
    rows = []
    misses = [] if misses is None else misses

    def at_most(what, group, role, base_role, limit):
        g = fig.groups.get(group) if isinstance(group, str) else group
        a, b = Figures.command(g, role), Figures.command(g, base_role)
        if a is None or b is None:
            rows.append((what, "not measured", f"≤ {limit:.2f}×", "–", missing_note))
            return
        r, lo, hi = ratio(a, b)
        rows.append((what, f"{r:.3f}× ({lo:.2f}–{hi:.2f})", f"≤ {limit:.2f}×", other_ratios(a, b),
                     "PASS" if r <= limit else "FAIL"))
        share = guard_share(g) if r > limit and base_role == "ref" else None
        if share:
            misses.append((what, share))

    def faster(what, group, other_role, limit):
        g = fig.groups.get(group) if isinstance(group, str) else group
        a, b = Figures.command(g, other_role), Figures.command(g, "fshelper")
        if a is None or b is None:
            rows.append((what, "not measured", f"≥ {limit:g}× faster", "–", missing_note))
            return
        r, lo, hi = ratio(a, b)
        rows.append((what, f"{r:.2f}× faster ({lo:.2f}–{hi:.2f})", f"≥ {limit:g}× faster",
                     other_ratios(a, b), "PASS" if r >= limit else "FAIL"))

    def growth(what, group, base_group, base_mounts, limit):
        """fshelper's ratio to the C reference in group, against the same
        ratio in base_group: how much the run grows, side by side with a
        reference whose work does not."""
        g, b = fig.groups.get(group), fig.groups.get(base_group)
        pairs = [(Figures.command(x, "fshelper"), Figures.command(x, "ref")) for x in (g, b)]
        if any(c is None for pair in pairs for c in pair):
            rows.append((what, "not measured", f"≤ {limit:.2f}", "–", missing_note))
            return
        (fa, ra), (fb, rb) = pairs
        now, before = ratio(fa, ra), ratio(fb, rb)
        cpu = ratio(fa, ra, "round_cpu")[0] / ratio(fb, rb, "round_cpu")[0]
        rows.append((what, f"{now[0]:.3f}× ({now[1]:.2f}–{now[2]:.2f}) at {g['mounts']} mounts against "
                     f"{before[0]:.3f}× ({before[1]:.2f}–{before[2]:.2f}) at the machine's {base_mounts}: "
                     f"growth {now[0] / before[0]:.3f}", f"≤ {limit:.2f}", f"{cpu:.2f} / –",
                     "PASS" if now[0] / before[0] <= limit else "FAIL"))

    def seconds(what, group, limit):
        c = Figures.command(fig.groups.get(group), "fshelper")
        if c is None:
            rows.append((what, "not measured", f"< {limit:g} s", "–", missing_note))
            return
        rows.append((what, f"{c['median']:.3f} s", f"< {limit:g} s", "–",
                     "PASS" if c["median"] < limit else "FAIL"))

    def memory(what, group, limit):
        c = Figures.command(group, "fshelper")
        if c is None:
            rows.append((what, "not measured", f"≤ {limit} KiB", "–", missing_note))
            return
        kib = c["peak"]["vmhwm_kib"]
        rows.append((what, f"{kib} KiB", f"≤ {limit} KiB", "–", "PASS" if kib <= limit else "FAIL"))

    def memory_over_floor(what, group, allowance):
        c, floor = Figures.command(group, "fshelper"), Figures.command(group, "floor-cxx")
        if c is None or floor is None:
            rows.append((what, "not measured", f"≤ floor + {allowance} KiB", "–", missing_note))
            return
        kib, floor_kib = c["peak"]["vmhwm_kib"], floor["peak"]["vmhwm_kib"]
        rows.append((what, f"{kib} KiB (floor {floor_kib} KiB)", f"≤ {floor_kib + allowance} KiB", "–",
                     "PASS" if kib <= floor_kib + allowance else "FAIL"))

    at_most("usage listing vs floor", "startup", "fshelper-listing", "floor", 1.15)
    at_most("flag error vs floor", "startup", "fshelper-flagerror", "floor", 1.15)
    # Against the plain C references, and, where they are the stricter
    # like-with-like comparison, against the same references paying the
    # same guard: their file-system calls made in one helper process
    # (bench/ref/one_helper.h).
    machine_mounts = fig.results["env"].get("machine_mounts", "?")
    at_most(f"`fs.usage -dirPath /` vs C statfs + JSON, machine's {machine_mounts} mounts", "fs.usage", "fshelper",
            "ref", 1.20)
    at_most("`fs.usage -dirPath /` vs C statfs + JSON in one helper", "fs.usage", "fshelper", "ref-helper", 1.05)
    # What the tool reads of the mount table and of the process table (the
    # known stalls) must not make a single request cost more as mounts grow.
    growth("`fs.usage -dirPath /` at 1000 mounts: its ratio to C statfs + JSON against that ratio at the "
           "machine's mounts", "fs.usage, 1000 mounts", "fs.usage", machine_mounts, 1.10)
    faster("`fs.usage` vs `stat -f /`", "fs.usage", "stat", 1.5)
    faster("`fs.usage` vs `df -B1 --output=avail,size /`", "fs.usage", "df", 1.5)
    machine = fig.groups.get("fs.disks, machine mounts")
    at_most(f"`fs.disks` vs C lister, machine's {machine['mounts']} mounts", machine, "fshelper", "ref", 1.20)
    at_most(f"`fs.disks` vs C lister in one helper, machine's {machine['mounts']} mounts", machine, "fshelper",
            "ref-helper", 1.05)
    for n in (1000, 5000):
        g = fig.series_group(n)
        if g is None:
            continue
        if n == 1000:
            at_most(f"`fs.disks` vs C lister, {n} mounts", g, "fshelper", "ref", 1.05)
            at_most(f"`fs.disks` vs C lister in one helper, {n} mounts", g, "fshelper", "ref-helper", 1.05)
        else:
            # Large tables are asked by several helpers at once.
            at_most(f"`fs.disks` vs the sequential C lister, {n} mounts", g, "fshelper", "ref", 0.80)
        faster(f"`fs.disks` vs `df -B1 -a`, {n} mounts", g, "df", 2)
    # findmnt's cost per mount grows with the table (it builds a tree of
    # them), so the gap opens only with size: at 1000 mounts even the C
    # lister is only about 3 times as fast, at 5000 more than 15 times.
    faster("`fs.disks` vs `findmnt -J`, 5000 mounts", fig.series_group(5000), "findmnt", 5)
    lin = linearity_budget(fig)
    if lin is None:
        rows.append(("`fs.disks` linear in mounts", "not measured", "≤ 1.15", "–", missing_note))
    else:
        worst, text = lin
        rows.append(("`fs.disks` linear in mounts: growth of its ratio to the (linear) C lister, and of its "
                     "instructions per mount, from 1000 mounts to the most", text, "≤ 1.15", "–",
                     "PASS" if worst <= 1.15 else "FAIL"))
    # Its work runs in a helper with memory of its own: the reference makes
    # the same calls in a forked child with the same bound.
    at_most("`fs.ensureDirWritable` a/b/c vs C mkdir -p + chown in a forked child", "fs.ensureDirWritable",
            "fshelper", "ref-forked", 1.15)
    faster("`fs.ensureDirWritable` vs `install -d -o root`", "fs.ensureDirWritable", "install", 1.5)
    at_most("`fs.ensureDirWritable` 40 elements vs C mkdir -p + chown in a forked child",
            "fs.ensureDirWritable, 40 elements", "fshelper", "ref-forked", 1.15)
    faster("`fs.ensureDirWritable` 40 elements vs `install -d -o root`", "fs.ensureDirWritable, 40 elements",
           "install", 1.5)
    seconds("`fs.disks`, 20 FUSE mounts answering after 50 ms", "fs.disks, 20 FUSE mounts answering after 50 ms",
            0.3)
    seconds("`fs.disks`, with one stalled mount (time to the result)", "fs.disks, with one stalled mount",
            2 + 0.5)
    # Against the least C++ program built the same way.
    memory_over_floor("peak memory, `fs.usage`", fig.groups["fs.usage"], KIB_OVER_FLOOR)
    memory_over_floor("peak memory, `fs.disks` at the machine's mounts", machine, KIB_OVER_FLOOR)
    memory("peak memory, `fs.disks` at 5000 mounts", fig.series_group(5000), KIB_LIMIT_5000)
    return rows


def guard_rows(fig):
    """What the guard against stalled file systems costs by itself: each C
    reference against the same reference with its file-system calls made in
    one helper, and fshelper against the latter."""
    rows = []
    for name in ("fs.usage", "fs.disks, machine mounts", "fs.ensureDirWritable", "fs.ensureDirWritable, 40 elements"):
        g = fig.groups.get(name)
        ref, helper, fsh = (Figures.command(g, role) for role in ("ref", "ref-helper", "fshelper"))
        if ref is None or helper is None:
            continue
        cost = ratio(helper, ref)
        rest = f"{ratio(fsh, helper)[0]:.3f}× ({ratio(fsh, helper)[1]:.2f}–{ratio(fsh, helper)[2]:.2f})" if fsh else "–"
        rows.append((name, f"{cost[0]:.3f}× ({cost[1]:.2f}–{cost[2]:.2f})", rest))
    return rows


def series_points(fig, role):
    pts = []
    for s in fig.results["mount_series"]:
        c = Figures.command(fig.results["groups"][s["group"]], role)
        if c is not None:
            pts.append((s["mounts"], c["median"]))
    return sorted(pts)


def per_mount(fig, role):
    """Time per mount from 1000 mounts up, and its growth from the first of
    those counts to the last: about 1 (or below, as the fixed start-up cost
    spreads) for a linear tool, about the ratio of the counts for a
    quadratic one. Less noisy than differences of medians."""
    pts = [(n, t / n) for n, t in series_points(fig, role) if n >= 1000]
    if len(pts) < 2:
        return None
    text = ", ".join(f"{c * 1e6:.1f} at {n}" for n, c in pts)
    return pts[-1][1] / pts[0][1], f"µs per mount {text}"


def linearity_budget(fig):
    """fshelper stays linear when, from 1000 mounts up, neither its time
    relative to the lister nor its instructions per mount grow."""
    series = [(s["mounts"], fig.results["groups"][s["group"]]) for s in fig.results["mount_series"]]
    series = [(n, Figures.command(g, "fshelper"), Figures.command(g, "ref")) for n, g in series]
    series = [x for x in series if x[1] is not None and x[2] is not None]
    low = [x for x in series if x[0] < 1000]
    high = [x for x in series if x[0] >= 1000]
    if len(high) < 2 or not low:
        return None
    (n_a, f_a, r_a), (n_b, f_b, r_b) = high[0], high[-1]
    drift = ratio(f_b, r_b)[0] / ratio(f_a, r_a)[0]
    text = f"time ratio {ratio(f_a, r_a)[0]:.2f}× at {n_a} → {ratio(f_b, r_b)[0]:.2f}× at {n_b} (growth {drift:.2f})"
    (n_0, f_0, _) = low[-1]
    if not all(f.get("instructions") for f in (f_0, f_a, f_b)):
        return drift, text + "; no instruction counts"
    first = (f_a["instructions"] - f_0["instructions"]) / (n_a - n_0)
    last = (f_b["instructions"] - f_a["instructions"]) / (n_b - n_a)
    text += (f"; instructions per mount {first:,.0f} ({n_0}–{n_a}) → {last:,.0f} ({n_a}–{n_b}) "
             f"(growth {last / first:.2f})")
    return max(drift, last / first), text
