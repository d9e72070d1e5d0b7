"""labels.label against adjustText's adjust_text, the package a user would
otherwise pick: 50-200 labels on a scatter plot of a few thousand points,
background points avoided in both.  Each timed call starts from a freshly
drawn figure (set up outside the timing) and includes creating the texts and
lines.  After the timings, the layout quality of one call each is printed:
overlapping label pairs and labelled or background points under a label.

Single-threaded by nature: timed at one thread only.
"""

import warnings
from types import SimpleNamespace

import matplotlib
import numpy as np

matplotlib.use("Agg")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from runner import Case, run  # noqa: E402

from tovan import load  # noqa: E402

warnings.filterwarnings("ignore")

try:
    from adjustText import adjust_text
except ImportError:   # the peer is optional
    adjust_text = None


def umap_like(m, seed=0):
    """Clustered 2-D points, as an embedding plot would show."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-10, 10, (12, 2))
    which = rng.integers(0, 12, m)
    return centres[which] + rng.normal(0, 1.2, (m, 2))


class Plot:
    def __init__(self, pts, inches):
        self.pts = pts
        self.inches = inches
        self.ax = None

    def fresh(self):
        fig = Figure(figsize=(self.inches, self.inches), dpi=100)
        FigureCanvasAgg(fig)
        ax = fig.add_subplot()
        ax.scatter(self.pts[:, 0], self.pts[:, 1], s=2)
        fig.canvas.draw()
        self.ax = ax


def inputs(n, m, inches):
    """n labels on a scatter of m points (a figure `inches` wide): the plot
    (plot.fresh() draws it anew), the labelled points (idx) and the texts."""
    plot = Plot(umap_like(m, seed=n), inches)
    idx = np.random.default_rng(n).choice(m, n, replace=False)
    return SimpleNamespace(plot=plot, idx=idx, texts=[f"GENE{i}" if i % 3 else f"Cd{i}a" for i in range(n)])


def ours(lab, plot, idx, texts):
    p = plot.pts
    lab.label(plot.ax, p[idx, 0], p[idx, 1], texts, p[:, 0], p[:, 1])


def peer(plot, idx, texts):
    p, ax = plot.pts, plot.ax
    ts = [ax.text(p[i, 0], p[i, 1], s, fontsize=10) for i, s in zip(idx, texts)]
    adjust_text(ts, x=p[:, 0], y=p[:, 1], ax=ax, arrowprops=dict(arrowstyle="-", color="0.45", lw=0.6))


def quality(ax, pts, idx, n):
    """Overlapping label pairs, labelled points and background points under labels."""
    r = ax.figure.canvas.get_renderer()
    boxes = np.array([t.get_window_extent(renderer=r).extents for t in ax.texts[-n:]])
    x0, y0, x1, y1 = boxes.T
    ov = (x0[:, None] < x1[None, :]) & (x0[None, :] < x1[:, None]) & (y0[:, None] < y1[None, :]) & (
        y0[None, :] < y1[:, None])
    pairs = int((ov.sum() - n) // 2)
    px = ax.transData.transform(pts)
    inside = (px[None, :, 0] > x0[:, None]) & (px[None, :, 0] < x1[:, None]) & (px[None, :, 1] > y0[:, None]) & (
        px[None, :, 1] < y1[:, None])
    labelled = int(inside[:, idx].any(0).sum())
    return pairs, labelled, int(inside.any(0).sum())


def main():
    lab = load("labels")
    cases, checks = [], []
    # Figures large enough for the labels to fit.
    for n, m, inches in [(50, 2000, 8), (100, 3000, 10), (200, 5000, 14)]:
        inp = inputs(n, m, inches)
        plot, idx, texts = inp.plot, inp.idx, inp.texts
        cases.append(Case(f"label ({n} labels, {m} points)", "adjustText.adjust_text",
                          lambda t, plot=plot, idx=idx, texts=texts: ours(lab, plot, idx, texts),
                          (lambda plot=plot, idx=idx, texts=texts: peer(plot, idx, texts)) if adjust_text else None,
                          setup=plot.fresh))
        checks.append((plot, idx, texts, n))
    for case in cases:
        try:
            run([case], threads=[1], repeat=2)
        except MemoryError:
            print(f"{case.name}: {case.peer} ran out of memory")
    print()
    print(f"{'layout quality':<30} {'overlapping pairs':>18} {'labelled pts covered':>21} {'all pts covered':>16}")
    for plot, idx, texts, n in checks:
        for name, fn in [("label", lambda: ours(lab, plot, idx, texts)),
                         ("adjust_text", (lambda: peer(plot, idx, texts)) if adjust_text else None)]:
            if fn is None:
                continue
            plot.fresh()
            try:
                fn()
            except MemoryError:
                print(f"{name + f' ({n} labels)':<30} ran out of memory")
                continue
            q = quality(plot.ax, plot.pts, idx, n)
            print(f"{name + f' ({n} labels)':<30} {q[0]:>18} {q[1]:>21} {q[2]:>16}")


if __name__ == "__main__":
    main()
