#!/usr/bin/env python3
"""Turns the measurements that bench/run collected into one Markdown table.

    report.py RESULTS_DIR

RESULTS_DIR/figures.tsv has one line per figure, in table order:
    id  label  kind  goal  unit
kind: time (hyperfine JSON at RESULTS_DIR/ID.rN.json, one per round, runs
pooled; ratio = fastest peer's
median / taz's median), rss (ratio = taz / fastest peer, so lower is better),
count (ratio = fastest peer / taz). goal: ">=X", "<=X", ">=@ID" (at least
the ratio of figure ID), "max=X" (taz's own value at most X, whatever the
peers) or "info" (no goal). Values of kind rss and count are
read from RESULTS_DIR/ID.tsv as "tool<TAB>value" lines.
"""
import glob
import json
import os
import statistics
import sys

# Table columns, in order; a figure fills those of its tools.
PEERS = ["compress", "gzip", "bsdcat", "7zz", "tar", "bsdtar", "cat", "tarfile", "subprocess",
         "taz list", "archivemount", "extract --all", "restart decode"]


def load_values(results, fig_id, kind):
    if kind == "time":
        # One hyperfine JSON per round; the runs of all rounds are pooled.
        times = {}
        rounds = sorted(glob.glob(os.path.join(results, glob.escape(fig_id) + ".r*.json")))
        if not rounds:
            raise OSError("no hyperfine results")
        for path in rounds:
            with open(path) as f:
                for r in json.load(f)["results"]:
                    times.setdefault(r["command"], []).extend(r["times"])
        return {tool: statistics.median(t) for tool, t in times.items()}
    values = {}
    with open(os.path.join(results, fig_id + ".tsv")) as f:
        for line in f:
            tool, value = line.rstrip("\n").split("\t")
            values.setdefault(tool, []).append(float(value))
    return {tool: statistics.median(v) for tool, v in values.items()}


def show(value, unit):
    if value is None:
        return "—"
    if unit == "s":
        return f"{value * 1000:.1f} ms" if value < 10 else f"{value:.2f} s"
    if unit == "KiB":
        return f"{value / 1024:.1f} MiB"
    return f"{value:.2f} {unit}".strip()


def main():
    results = sys.argv[1]
    rows, ratios = [], {}
    with open(os.path.join(results, "figures.tsv")) as f:
        figures = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for fig_id, label, kind, goal, unit in figures:
        try:
            values = load_values(results, fig_id, kind)
        except (OSError, ValueError, KeyError) as e:
            rows.append([label, "—"] + ["—"] * len(PEERS) + ["—", goal, f"not measured ({e})"])
            continue
        taz = values.get("taz")
        peers = {k: v for k, v in values.items() if k != "taz"}
        ratio = None
        if taz and peers:
            best = min(peers.values())
            ratio = taz / best if kind == "rss" else best / taz
        ratios[fig_id] = ratio
        target = goal
        if goal.startswith(">=@"):
            ref = ratios.get(goal[3:])
            target = f">={ref:.2f}" if ref is not None else "info"
            goal_text = f"≥ {ref:.2f}× (listing ratio)" if ref is not None else "—"
        elif goal.startswith(">="):
            goal_text = f"≥ {float(goal[2:]):g}×"
        elif goal.startswith("<="):
            goal_text = f"≤ {float(goal[2:]):g}×"
        elif goal.startswith("max="):
            goal_text = f"≤ {float(goal[4:]):g} {unit}"
        else:
            goal_text = "—"
        if goal.startswith("max="):
            verdict = "MISS (no figure)" if taz is None else (
                "PASS" if taz <= float(goal[4:]) else "MISS")
        elif ratio is None:
            verdict = "MISS (no figure)" if target != "info" else "—"
        elif target.startswith(">="):
            verdict = "PASS" if ratio >= float(target[2:]) else "MISS"
        elif target.startswith("<="):
            verdict = "PASS" if ratio <= float(target[2:]) else "MISS"
        else:
            verdict = "info"
        rows.append([label, show(taz, unit)] + [show(peers.get(p), unit) for p in PEERS] +
                    [f"{ratio:.2f}×" if ratio is not None else "—", goal_text, verdict])
    header = ["figure", "taz"] + PEERS + ["ratio", "goal", "result"]
    # A peer no figure measured gets no column.
    keep = [i for i in range(len(header))
            if not 2 <= i < 2 + len(PEERS) or any(r[i] != "—" for r in rows)]
    header = [header[i] for i in keep]
    rows = [[r[i] for i in keep] for r in rows]
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    def line(cells):
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
