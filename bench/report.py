#!/usr/bin/env python3
"""Turns the figures of measure.py into docs/BENCHMARK.md and the mount plot.

Every budget is a ratio of medians taken in the same run, with the same
ratio per round shown beside it (min-max) as a measure of how steady it was.
"""
import argparse
import json
import os
import statistics
import sys

from plot_svg import loglog

KIB_LIMIT_SMALL = 800
KIB_LIMIT_5000 = 2560
SERIES_ROLES = [("fshelper", "fshelper fs.disks"), ("ref", "C lister"), ("df", "df -B1 -a"),
                ("findmnt", "findmnt -J")]


def ms(seconds):
    return f"{seconds * 1e3:.2f}"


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


def budget_rows(fig, missing_note):
    rows = []

    def at_most(what, group, role, base_role, limit):
        g = fig.groups.get(group) if isinstance(group, str) else group
        a, b = Figures.command(g, role), Figures.command(g, base_role)
        if a is None or b is None:
            rows.append((what, "not measured", f"≤ {limit:.2f}×", "–", missing_note))
            return
        r, lo, hi = ratio(a, b)
        rows.append((what, f"{r:.3f}× ({lo:.2f}–{hi:.2f})", f"≤ {limit:.2f}×", other_ratios(a, b),
                     "PASS" if r <= limit else "FAIL"))

    def faster(what, group, other_role, limit):
        g = fig.groups.get(group) if isinstance(group, str) else group
        a, b = Figures.command(g, other_role), Figures.command(g, "fshelper")
        if a is None or b is None:
            rows.append((what, "not measured", f"≥ {limit:g}× faster", "–", missing_note))
            return
        r, lo, hi = ratio(a, b)
        rows.append((what, f"{r:.2f}× faster ({lo:.2f}–{hi:.2f})", f"≥ {limit:g}× faster",
                     other_ratios(a, b), "PASS" if r >= limit else "FAIL"))

    def memory(what, group, limit):
        c = Figures.command(group, "fshelper")
        if c is None:
            rows.append((what, "not measured", f"≤ {limit} KiB", "–", missing_note))
            return
        kib = c["peak"]["vmhwm_kib"]
        rows.append((what, f"{kib} KiB", f"≤ {limit} KiB", "–", "PASS" if kib <= limit else "FAIL"))

    at_most("usage listing vs floor", "startup", "fshelper-listing", "floor", 1.15)
    at_most("flag error vs floor", "startup", "fshelper-flagerror", "floor", 1.15)
    at_most("`fs.usage -dirPath /` vs C statfs + JSON", "fs.usage", "fshelper", "ref", 1.10)
    faster("`fs.usage` vs `stat -f /`", "fs.usage", "stat", 1.5)
    faster("`fs.usage` vs `df -B1 --output=avail,size /`", "fs.usage", "df", 1.5)
    machine = fig.groups.get("fs.disks, machine mounts")
    at_most(f"`fs.disks` vs C lister, machine's {machine['mounts']} mounts", machine, "fshelper", "ref", 1.2)
    for n in (1000, 5000):
        g = fig.series_group(n)
        if g is None:
            continue
        at_most(f"`fs.disks` vs C lister, {n} mounts", g, "fshelper", "ref", 1.25)
        faster(f"`fs.disks` vs `df -B1 -a`, {n} mounts", g, "df", 2)
        faster(f"`fs.disks` vs `findmnt -J`, {n} mounts", g, "findmnt", 5)
    lin = linearity_budget(fig)
    if lin is None:
        rows.append(("`fs.disks` linear in mounts", "not measured", "≤ 1.15", "–", missing_note))
    else:
        worst, text = lin
        rows.append(("`fs.disks` linear in mounts: growth of its ratio to the (linear) C lister, and of its "
                     "instructions per mount, from 1000 mounts to the most", text, "≤ 1.15", "–",
                     "PASS" if worst <= 1.15 else "FAIL"))
    at_most("`fs.ensureDirWritable` a/b/c vs C mkdir -p + chown", "fs.ensureDirWritable", "fshelper", "ref", 1.15)
    faster("`fs.ensureDirWritable` vs `install -d -o root`", "fs.ensureDirWritable", "install", 2)
    memory("peak memory, `fs.usage`", fig.groups["fs.usage"], KIB_LIMIT_SMALL)
    memory("peak memory, `fs.disks` at the machine's mounts", machine, KIB_LIMIT_SMALL)
    memory("peak memory, `fs.disks` at 5000 mounts", fig.series_group(5000), KIB_LIMIT_5000)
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


def group_table(group):
    floor = Figures.command(group, "floor")
    ref = Figures.command(group, "ref")
    head = ["command", "median ms", "min–max ms"]
    if floor:
        head.append("× floor")
    if ref:
        head.append("× reference")
    head += ["peak KiB", "minor faults", "instructions"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for c in group["commands"]:
        row = [f"`{c['label']}`", ms(c["median"]), f"{ms(c['min'])}–{ms(c['max'])}"]
        if floor:
            row.append(f"{c['median'] / floor['median']:.2f}")
        if ref:
            row.append(f"{c['median'] / ref['median']:.2f}")
        row += [str(c["peak"]["vmhwm_kib"]), str(c["peak"]["minor_faults"]),
                f"{c['instructions']:,}" if c.get("instructions") else "–"]
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def series_table(fig):
    roles = [(r, n) for r, n in SERIES_ROLES if series_points(fig, r)]
    head = ["mounts"] + [f"{n} ms" for _, n in roles] + ["fshelper peak KiB", "lister peak KiB"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for s in fig.results["mount_series"]:
        g = fig.results["groups"][s["group"]]
        row = [str(s["mounts"])]
        for role, _ in roles:
            c = Figures.command(g, role)
            row.append(ms(c["median"]) if c else "–")
        for role in ("fshelper", "ref"):
            c = Figures.command(g, role)
            row.append(str(c["peak"]["vmhwm_kib"]) if c else "–")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("Time per mount (growth: the last over the first; about 1 or below for a linear tool, "
                 "about the ratio of the mount counts for a quadratic one):")
    lines.append("")
    for role, name in roles:
        growth = per_mount(fig, role)
        if growth:
            lines.append(f"- {name}: {growth[1]} (growth {growth[0]:.2f})")
    return "\n".join(lines)


def render(results, plot_name):
    fig = Figures(results)
    env = results["env"]
    lacking = [k for k, v in env["fshelper_has"].items() if not v]
    out = ["# fshelper benchmark", ""]
    if lacking:
        out += [f"> **Measured before {' and '.join(f'`{k}`' for k in lacking)} "
                "were merged**: this binary still answers them with \"function not implemented\", so their "
                "rows show the references only. Rerun `bench/run` after the merge.", ""]
    out += [
        f"Measured {env['date']} on {env['cpu']} ({env['cores']} cores), Linux {env['kernel']}; "
        f"fshelper `{env['commit']}` (branch `{env['branch']}`), static, {env['fshelper_bytes']:,} bytes; "
        f"{env['hyperfine']}, gcc {env['gcc']}. Load average before / after: "
        f"{env['load_before'][0]:.2f} / {env['load_after'][0]:.2f} (the machine is shared: read the ratios, "
        "which come from commands alternated in one run, rather than the absolute times).",
        "",
        "Regenerate with `bench/run` (as root). Each group of commands below is timed with hyperfine in "
        "rounds, the commands' order rotated each round; times are whole-process wall times, medians over "
        "all rounds with min–max. Peak memory is VmHWM read as the process exits, the largest of five runs "
        "(it counts the binary's pages mapped from the page cache too, in 64 KiB batches, so it moves by a "
        "few dozen KiB with the cache's state); instructions are "
        "user-space instructions of one run counted by callgrind (repeatable: the figure to watch between "
        "commits). The references are static C programs built by the benchmark from `bench/ref/`.",
        "",
        "## Budgets",
        "",
    ]
    out += budget_table(results).split("\n")[2:]
    out += ["", "## Time per run against the number of mounts", "", f"![time per run against mounts]({plot_name})",
            "", "Private mount namespace, tmpfs mounts added to the machine's own.", "", series_table(fig), ""]
    out += ["## Every group", ""]
    for g in results["groups"]:
        out += [f"### {g['name']}", "", f"{g['rounds']} rounds × {g['runs_per_round']} runs per command.", "",
                group_table(g), ""]
    return "\n".join(out)


def budget_table(results):
    fig = Figures(results)
    lacking = [k for k, v in results["env"]["fshelper_has"].items() if not v]
    note = f"not built: {', '.join(lacking)}" if lacking else "–"
    lines = [f"Latest run: {results['env']['date']}, fshelper `{results['env']['commit']}`"
             + (f", before {' and '.join(lacking)} were merged" if lacking else "") + ".", "",
             "| budget | wall-time ratio (middle half of rounds) | limit | CPU-time / instructions ratio | result |",
             "|---|---|---|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in budget_rows(fig, note)]
    return "\n".join(lines)


def update_readme(path, results):
    """Puts the budget table between the README's bench markers."""
    with open(path) as f:
        text = f.read()
    begin = text.find("<!-- bench:begin")
    end = text.find("<!-- bench:end -->")
    if begin < 0 or end < 0:
        return
    begin = text.index("\n", begin) + 1
    text = text[:begin] + budget_table(results) + "\n" + text[end:]
    with open(path, "w") as f:
        f.write(text)


def plot(results):
    fig = Figures(results)
    series = []
    for style, (role, name) in enumerate(SERIES_ROLES):
        pts = [(n, t * 1e3) for n, t in series_points(fig, role)]
        if pts:
            series.append((name, pts, style))
    env = results["env"]
    note = f"{env['date'][:10]}, fshelper {env['commit']}"
    if not env["fshelper_has"].get("fs.disks", True):
        note += ": fs.disks not merged yet"
    return loglog(series, "fs.disks: time per run against mounts", "mounts in the table (log)",
                  "median wall time per run, ms (log)", note)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("results")
    p.add_argument("--docs", required=True)
    p.add_argument("--readme", help="README whose bench section gets the budget table")
    args = p.parse_args()
    with open(args.results) as f:
        results = json.load(f)
    os.makedirs(args.docs, exist_ok=True)
    with open(os.path.join(args.docs, "bench-mounts.svg"), "w") as f:
        f.write(plot(results))
    with open(os.path.join(args.docs, "BENCHMARK.md"), "w") as f:
        f.write(render(results, "bench-mounts.svg"))
    with open(os.path.join(args.docs, "bench-results.json"), "w") as f:
        json.dump(results, f, indent=1)
    if args.readme:
        update_readme(args.readme, results)


if __name__ == "__main__":
    sys.exit(main())
