#!/usr/bin/env python3
"""Draws docs/benchmarks.svg from a benchmark run's results folder: lines per
second of each client of the throughput benchmark, and the splitter's time
per byte over the text size (also on CR LF lines, beside the plain loop). Plain SVG, no packages needed.

    plot.py RESULTS_DIR OUTPUT.svg
"""
import json
import math
import os
import sys

W, H = 900, 620
PANEL_W = 400


def read_throughput(path):
    rows = {}
    if os.path.exists(path):
        for line in open(path):
            f = line.split()
            if len(f) >= 3 and f[0] == "throughput":
                rows[f[1]] = float(f[2])
    return rows


def read_splitter(path):
    series = {}
    if os.path.exists(path):
        for b in json.load(open(path)).get("benchmarks", []):
            name, _, size = b["name"].partition("/")
            size = size.split("/")[0]  # "1024/manual_time"
            if not size.isdigit():
                continue
            if "time_per_byte" in b:  # seconds per byte
                ns = float(b["time_per_byte"]) * 1e9
            elif "bytes_per_second" in b:
                ns = 1e9 / float(b["bytes_per_second"])
            else:
                continue
            series.setdefault(name.replace("BM_", ""), []).append((int(size), ns))
    for v in series.values():
        v.sort()
    return series


def read_scale(path):
    """scale CLIENT N REGISTER_S KIB_PER_CONN FAIRNESS FIRST_MS CPU_MS_PER_1K"""
    rows = []
    if os.path.exists(path):
        for line in open(path):
            f = line.split()
            if len(f) >= 8 and f[0] == "scale":
                rows.append((f[1], int(f[2])) + tuple(float(v) for v in f[3:8]))
    return rows


def scale_table(x0, y0, rows):
    out = [text(x0, y0 - 20, "Scale: N connections in one process (medians)", 14, "start", "bold")]
    if not rows:
        return out + [text(x0, y0 + 10, "no scale figures")]
    heads = ["client", "N", "connect+register us/conn", "KiB/conn", "fairness", "first line ms", "CPU ms/1k lines"]
    xs = [0, 120, 180, 380, 480, 570, 690]
    for h, dx in zip(heads, xs):
        out.append(text(x0 + dx, y0 + 6, h, 11, "start", "bold"))
    labels = {"chatwire": "TChatwire", "libircclient": "libircclient", "floor": "floor"}
    rank = {"chatwire": 0, "libircclient": 1, "floor": 2}
    for i, (name, n, reg, kib, fair, first, cpu) in enumerate(sorted(rows, key=lambda r: (r[1], rank.get(r[0], 3)))):
        y = y0 + 24 + 15 * i
        vals = [labels.get(name, name), f"{n}", f"{reg * 1e6 / n:.1f}", f"{kib:.1f}", f"{fair:.2f}", f"{first:.1f}",
                f"{cpu:.3f}"]
        for v, dx in zip(vals, xs):
            out.append(text(x0 + dx, y, v, 11))
    return out


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def text(x, y, s, size=12, anchor="start", weight="normal"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" '
            f'font-weight="{weight}" font-family="DejaVu Sans, sans-serif">{esc(s)}</text>')


def bars(x0, y0, rows):
    out = [text(x0 + PANEL_W / 2, y0 - 20, "Loopback throughput (median lines/s)", 14, "middle", "bold")]
    order = [n for n in ("chatwire", "chatwire-tls", "libircclient", "floor") if n in rows]
    if not order:
        return out + [text(x0, y0 + 20, "no throughput figures")]
    labels = {"chatwire": "TChatwire", "chatwire-tls": "TChatwire TLS", "libircclient": "libircclient",
              "floor": "floor (count LF)"}
    colors = {"chatwire": "#2b7bb9", "chatwire-tls": "#5fa8d3", "libircclient": "#d9822b", "floor": "#8c8c8c"}
    top = max(rows[n] for n in order)
    if "chatwire" in rows:
        ratios = [f"{rows['chatwire'] / rows[n]:.2f}x {labels[n].split()[0]}" for n in ("libircclient", "floor") if n in rows]
        if "chatwire-tls" in rows:
            ratios.append(f"TLS {rows['chatwire-tls'] / rows['chatwire']:.2f}x plain")
        out.append(text(x0 + PANEL_W / 2, y0 + 260 + 40, "TChatwire = " + ", ".join(ratios), 12, "middle"))
    ph = 260
    bw = PANEL_W / (len(order) * 1.6)
    out.append(f'<line x1="{x0}" y1="{y0 + ph}" x2="{x0 + PANEL_W}" y2="{y0 + ph}" stroke="black"/>')
    for i, n in enumerate(order):
        h = ph * rows[n] / top
        x = x0 + (i + 0.3) * PANEL_W / len(order)
        out.append(f'<rect x="{x:.1f}" y="{y0 + ph - h:.1f}" width="{bw:.1f}" height="{h:.1f}" fill="{colors[n]}"/>')
        out.append(text(x + bw / 2, y0 + ph - h - 6, f"{rows[n] / 1e6:.2f} M", 12, "middle"))
        out.append(text(x + bw / 2, y0 + ph + 18, labels[n], 12, "middle"))
    return out


def lines(x0, y0, series):
    out = [text(x0 + PANEL_W / 2, y0 - 24, "Splitter: time per byte over text size", 14, "middle", "bold")]
    pts = [p for v in series.values() for p in v]
    if not pts:
        return out + [text(x0, y0 + 20, "no splitter figures")]
    ph = 260
    lx = [math.log2(s) for s, _ in pts]
    xmin, xmax = min(lx), max(lx)
    ymax = max(v for _, v in pts) * 1.25
    def px(s):
        return x0 + (math.log2(s) - xmin) / max(xmax - xmin, 1) * PANEL_W
    def py(v):
        return y0 + ph - v / ymax * ph
    out.append(f'<line x1="{x0}" y1="{y0 + ph}" x2="{x0 + PANEL_W}" y2="{y0 + ph}" stroke="black"/>')
    out.append(f'<line x1="{x0}" y1="{y0}" x2="{x0}" y2="{y0 + ph}" stroke="black"/>')
    for frac in (0, 0.5, 1):
        v = ymax * frac
        out.append(text(x0 - 6, py(v) + 4, f"{v:.2f}", 10, "end"))
    out.append(text(x0 + 4, y0 - 4, "ns per byte", 11))
    for s, _ in sorted(set((s, 0) for s, _ in pts)):
        label = f"{s >> 20} MiB" if s >= 1 << 20 else f"{s >> 10} KiB"
        out.append(text(px(s), y0 + ph + 16, label, 10, "middle"))
    colors = ["#2b7bb9", "#5fa8d3", "#8e44ad", "#8c8c8c", "#c0392b"]
    for i, (name, v) in enumerate(sorted(series.items())):
        c = colors[i % len(colors)]
        path = " ".join(f"{px(s):.1f},{py(t):.1f}" for s, t in v)
        out.append(f'<polyline points="{path}" fill="none" stroke="{c}" stroke-width="2"/>')
        for s, t in v:
            out.append(f'<circle cx="{px(s):.1f}" cy="{py(t):.1f}" r="3" fill="{c}"/>')
        out.append(text(x0 + 35, y0 + 14 + 16 * i, name, 11))
        out.append(f'<line x1="{x0 + 15}" y1="{y0 + 10 + 16 * i}" x2="{x0 + 30}" '
                   f'y2="{y0 + 10 + 16 * i}" stroke="{c}" stroke-width="2"/>')
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, target = sys.argv[1], sys.argv[2]
    body = bars(30, 50, read_throughput(os.path.join(results, "throughput.txt")))
    body += lines(W - PANEL_W - 20, 50, read_splitter(os.path.join(results, "brkapart.json")))
    body += scale_table(30, 400, read_scale(os.path.join(results, "scale.txt")))
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">',
           f'<rect width="{W}" height="{H}" fill="white"/>'] + body + ["</svg>"]
    with open(target, "w") as f:
        f.write("\n".join(svg) + "\n")
    print(f"plot: {target}")


if __name__ == "__main__":
    main()
