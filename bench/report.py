#!/usr/bin/env python3
"""Turns the measurements that bench/run collected into one Markdown table.

    report.py RESULTS_DIR

RESULTS_DIR/figures.tsv has one line per figure, in table order:
    id  label  kind  goal  unit  [refs]
kind: time (hyperfine JSON at RESULTS_DIR/ID.rN.json, one per round, runs
pooled; ratio = fastest peer's median / taz's median), rss (ratio = taz /
fastest peer, so lower is better), count (ratio = fastest peer / taz), over
(ratio = taz / the other tool, lower is better; every value from refs).
refs: "NAME=ID:TOOL;..." gives the row's NAME the median of TOOL in figure
ID, a command timed once and shown in two rows. goal: ">=X", "<=X", ">=@ID"
(at least the ratio of figure ID), "max=X" (taz's own value at most X,
whatever the peers), "diff<=X" (taz's value less the peer's at most X, in
the row's unit) or "info" (no goal). Values of kind rss and count are read
from RESULTS_DIR/ID.tsv as "tool<TAB>value" lines.

RESULTS_DIR/notes.tsv, if there, has "id<TAB>tool<TAB>why" lines: a peer
left out of a row, shown as "left out" in its cell and explained below the
table.
"""
import glob
import json
import os
import statistics
import sys

# Table columns, in order; a figure fills those of its tools.
PEERS = ["compress", "gzip", "bsdcat", "7zz", "pigz", "busybox", "tar", "bsdtar", "cat",
         "taz cat", "taz, plain tar", "tarfile", "subprocess", "taz list", "archivemount",
         "extract --all", "restart decode"]
# The kinds whose ratio is taz over the peer (lower is better).
TAZ_OVER_PEER = ("rss", "over")


def load_values(results, fig_id, kind):
    if kind == "over":
        return {}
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


def add_refs(results, values, refs, kinds):
    """The values a row takes from other rows' measurements."""
    for ref in filter(None, refs.split(";")):
        name, source = ref.split("=", 1)
        fig_id, tool = source.rsplit(":", 1)
        values[name] = load_values(results, fig_id, kinds.get(fig_id, "time"))[tool]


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
        figures = [(line.rstrip("\n").split("\t") + [""])[:6] for line in f if line.strip()]
    kinds = {fig[0]: fig[2] for fig in figures}
    labels = {fig[0]: fig[1] for fig in figures}
    left_out = []
    notes_path = os.path.join(results, "notes.tsv")
    if os.path.exists(notes_path):
        with open(notes_path) as f:
            left_out = [line.rstrip("\n").split("\t", 2) for line in f if line.strip()]
    left_out_cells = {(fig_id, tool) for fig_id, tool, _ in left_out}
    for fig_id, label, kind, goal, unit, refs in figures:
        try:
            values = load_values(results, fig_id, kind)
            add_refs(results, values, refs, kinds)
        except (OSError, ValueError, KeyError) as e:
            rows.append([label, "—"] + ["—"] * len(PEERS) + ["—", goal, f"not measured ({e})"])
            continue
        taz = values.get("taz")
        peers = {k: v for k, v in values.items() if k != "taz"}
        ratio = None
        if taz and peers:
            best = min(peers.values())
            if goal.startswith("diff<="):
                ratio = taz - best
            else:
                ratio = taz / best if kind in TAZ_OVER_PEER else best / taz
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
        elif goal.startswith("diff<="):
            goal_text = f"≤ {show(float(goal[6:]), unit)} more than {min(peers, key=peers.get) if peers else 'the peer'}"
        else:
            goal_text = "—"
        if goal.startswith("max="):
            verdict = "MISS (no figure)" if taz is None else (
                "PASS" if taz <= float(goal[4:]) else "MISS")
        elif ratio is None:
            verdict = "MISS (no figure)" if target != "info" else "—"
        elif goal.startswith("diff<="):
            verdict = "PASS" if ratio <= float(goal[6:]) else "MISS"
        elif target.startswith(">="):
            verdict = "PASS" if ratio >= float(target[2:]) else "MISS"
        elif target.startswith("<="):
            verdict = "PASS" if ratio <= float(target[2:]) else "MISS"
        else:
            verdict = "info"
        if ratio is None:
            ratio_text = "—"
        elif goal.startswith("diff<="):
            ratio_text = "+" + show(ratio, unit)
        else:
            ratio_text = f"{ratio:.2f}×"
        cells = [("left out" if (fig_id, p) in left_out_cells else show(peers.get(p), unit))
                 for p in PEERS]
        rows.append([label, show(taz, unit)] + cells + [ratio_text, goal_text, verdict])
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
    if left_out:
        print()
        print("Left out (the ratio is against the peers that remain):")
        for fig_id, tool, why in left_out:
            print(f"- {labels.get(fig_id, fig_id)}: {tool}, {why}")


if __name__ == "__main__":
    main()
