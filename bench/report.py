#!/usr/bin/env python3
"""Turns the figures of measure.py into docs/BENCHMARK.md, the mount plot and
the budget table of the README."""
import argparse
import json
import os
import sys

from budgets import SERIES_ROLES, Figures, budget_rows, guard_rows, per_mount, series_points
from plot_svg import loglog


def ms(seconds):
    return f"{seconds * 1e3:.2f}"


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
    guard = guard_rows(fig)
    if guard:
        out += ["", "## The guard's own cost", "",
                "fshelper makes its file-system calls in a helper process, so that a file system that stops "
                "answering costs a bounded delay (docs/RELIABILITY.md). Here each C reference is set against "
                "itself with its file-system calls made in one such helper, built from the same source "
                "(`bench/ref/one_helper.h`, the same cycle as fshelper's and nothing else), and fshelper "
                "against that guarded reference. Wall-time ratios, medians of the per-round ratios with their "
                "middle half.", "",
                "| group | C reference in one helper vs C reference | fshelper vs C reference in one helper |",
                "|---|---|---|"]
        out += ["| " + " | ".join(r) + " |" for r in guard]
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
    misses = []
    rows = budget_rows(fig, note, misses)
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    # A FAIL is a finding, and says what the figures show of it.
    explained = dict(misses)
    failed = [r[0] for r in rows if r[4] == "FAIL"]
    if failed:
        lines += ["", "FAIL marks a budget this run missed:", ""]
        unexplained = ("no figure of this run says why; bench/README.md says what such misses have been "
                       "found to come from, and every figure is in docs/BENCHMARK.md")
        lines += [f"- {what}: {explained.get(what, unexplained)}." for what in failed]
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
