#!/usr/bin/env python3
"""Pictures of sematrix output: two proteins' energy distributions overlaid (from --histograms)
and a heatmap of the distance matrix (from its TSV rows), written as PNG with matplotlib."""

import argparse
import math
import os
import sys

# Debian's interpreter carries python3-matplotlib; a python3 of its own (pyenv, venv) may not.
try:
    import matplotlib
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath(
        "/usr/bin/python3"
    ) and not os.environ.get("SEPLOT_NO_REEXEC"):
        os.environ["SEPLOT_NO_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
    sys.stderr.write("seplot: needs matplotlib (Debian: apt-get install python3-matplotlib)\n")
    sys.exit(77)

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

SCALE = 200000.0  # energies are divided by this before binning
BIN_WIDTH = 0.001
LN2 = math.log(2.0)


def read_histograms(path):
    """Rows of a --histograms file: (name, code, planes, [1000 bins])."""
    rows = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            rows.append((fields[0], fields[1], int(fields[2]), [float(v) for v in fields[3:]]))
    if not rows:
        raise SystemExit(f"seplot: {path}: no histograms")
    return rows


def pick(rows, key):
    for row in rows:
        if key in (row[0], row[1], os.path.basename(row[0])):
            return row
    raise SystemExit(f"seplot: no protein named {key!r} in the histograms file")


def plot_distributions(args):
    rows = read_histograms(args.histograms)
    if args.pair:
        chosen = [pick(rows, key) for key in args.pair]
    elif len(rows) >= 2:
        chosen = rows[:2]
    else:
        raise SystemExit("seplot: the histograms file holds fewer than two proteins")
    # Bin k (1-based) holds raw energies from about 200 k to 200 (k + 1); bin 1 also those below.
    used = [k for _, _, _, bins in chosen for k, v in enumerate(bins) if v != 0 and not math.isnan(v)]
    lo = max(0, min(used, default=0) - 5)
    hi = min(999, max(used, default=999) + 5)
    fig, ax = plt.subplots(figsize=(9, 4.8), dpi=110)
    for (name, code, planes, bins), colour in zip(chosen, ("tab:blue", "tab:orange")):
        xs = [(k + 1) * BIN_WIDTH * SCALE for k in range(lo, hi + 1)]
        ys = [0.0 if math.isnan(bins[k]) else bins[k] for k in range(lo, hi + 1)]
        label = f"{code.strip() or '?'} ({os.path.basename(name)}, {planes} planes)"
        ax.fill_between(xs, ys, step="post", alpha=0.35, color=colour)
        ax.step(xs, ys, where="post", color=colour, label=label, linewidth=1.2)
    ax.set_xlabel("plane energy (bins of 200)")
    ax.set_ylabel("fraction of planes")
    ax.set_title("Energy distributions" + (f"  (distance {args.distance})" if args.distance else ""))
    ax.legend()
    ax.set_ylim(bottom=0)
    fig.tight_layout()
    fig.savefig(args.png)


def plot_heatmap(args):
    names, index, pairs = [], {}, []
    codes = {}
    with open(args.matrix, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            first, second, code1, code2, _, _, distance = line.rstrip("\n").split("\t")
            for name, code in ((first, code1), (second, code2)):
                if name not in index:
                    index[name] = len(names)
                    names.append(name)
                    codes[name] = code
            pairs.append((index[first], index[second], float(distance)))
    if not names:
        raise SystemExit(f"seplot: {args.matrix}: no rows")
    n = len(names)
    matrix = [[math.nan] * n for _ in range(n)]
    for i in range(n):
        matrix[i][i] = 0.0
    for i, j, d in pairs:
        matrix[i][j] = matrix[j][i] = d
    labels = [codes[x].strip() if args.labels == "code" else os.path.basename(x) for x in names]
    size = min(4 + 0.45 * n, 30)
    fig, ax = plt.subplots(figsize=(size + 1.5, size), dpi=110)
    cmap = plt.get_cmap("viridis").copy()
    cmap.set_bad("lightgrey")
    image = ax.imshow(matrix, cmap=cmap, vmin=0.0, vmax=2 * LN2, interpolation="nearest")
    fig.colorbar(image, ax=ax, label="energy distribution distance (0 to 2 ln 2)")
    if n <= 60:
        ax.set_xticks(range(n), labels, rotation=90)
        ax.set_yticks(range(n), labels)
    if n <= 15:
        for i in range(n):
            for j in range(n):
                if not math.isnan(matrix[i][j]):
                    ax.text(j, i, f"{matrix[i][j]:.3f}", ha="center", va="center",
                            color="white" if matrix[i][j] < LN2 else "black", fontsize=9)
    ax.set_title("Energy distribution distances")
    fig.tight_layout()
    fig.savefig(args.png)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    d = sub.add_parser("distributions", help="two proteins' histograms overlaid")
    d.add_argument("histograms", help="file written by sematrix --histograms")
    d.add_argument("png", help="PNG to write")
    d.add_argument("--pair", nargs=2, metavar=("A", "B"),
                   help="the two proteins, by file name, base name or code (default: the first two)")
    d.add_argument("--distance", help="distance text to show in the title")
    d.set_defaults(run=plot_distributions)
    h = sub.add_parser("heatmap", help="distance matrix from sematrix TSV rows")
    h.add_argument("matrix", help="sematrix TSV output")
    h.add_argument("png", help="PNG to write")
    h.add_argument("--labels", choices=("code", "name"), default="code", help="axis labels (default: code)")
    h.set_defaults(run=plot_heatmap)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
