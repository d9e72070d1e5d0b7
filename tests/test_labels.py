"""labels.label: argument handling, the artists it creates, and the layout.

The layout stages are checked against the plain Python reference in
labels_reference.py (same single-precision order of operations), fed with
pixel inputs rebuilt here from the same axes; the rest checks properties of
the drawn result: no overlapping label boxes, lines uncrossed, labels off the
points, equal output for equal input.
"""

import math
import os
import sys
import traceback

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
import labels_reference as ref  # noqa: E402

from tovan import load  # noqa: E402

f32 = np.float32


@pytest.fixture(scope="module")
def lab():
    return load("labels")


def make_axes(points, scatter=None, size=(6.0, 5.0), lim=((0.0, 10.0), (0.0, 10.0)), rect=None):
    fig = Figure(figsize=size, dpi=100)
    FigureCanvasAgg(fig)
    ax = fig.add_axes(rect) if rect is not None else fig.add_subplot()
    if scatter is not None:
        ax.scatter(scatter[0], scatter[1], s=3)
    ax.scatter(points[0], points[1], s=8)
    ax.set_xlim(*lim[0])
    ax.set_ylim(*lim[1])
    draws = []
    fig.canvas.mpl_connect("draw_event", lambda ev: draws.append(1))
    return fig, ax, draws


def label_artists(ax, n):
    """The n texts and n lines added last, in the order they were added."""
    children = [a for a in ax.get_children() if a in ax.texts or a in ax.lines]
    return children[-2 * n:]


def stage_inputs(ax, x, y, texts, xs=None, ys=None, fontsize=10.0, box_padding=4.0, repulsion=1e-6, seed=0):
    """The pixel arrays the native stages receive, rebuilt from the axes."""
    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    xy = np.c_[x, y]
    xy_px = ax.transData.transform(xy).astype(np.float32)
    meas = ax.text(0, 0, "", fontsize=fontsize)
    sizes = []
    for t in texts:
        meas.set_text(t)
        sizes.append(meas.get_window_extent(renderer=renderer).size)
    meas.remove()
    sizes = np.asarray(sizes, dtype=np.float32).reshape(-1, 2)
    hw = [f32(0.5) * w + f32(box_padding) for w in sizes[:, 0]]
    hh = [f32(0.5) * h + f32(box_padding) for h in sizes[:, 1]]
    bx0, by0, bw, bh = (f32(v) for v in ax.bbox.bounds)
    scatter = []
    if xs is not None:
        sc = np.c_[xs, ys]
        labeled = ((sc[:, None, 0] == np.asarray(x)[None, :]) & (sc[:, None, 1] == np.asarray(y)[None, :])).any(1)
        kept = sc[~labeled]
        if len(kept):
            spx = ax.transData.transform(kept).astype(np.float32)
            spx = spx[np.argsort(spx[:, 0], kind="stable")]
            scatter = [[a, b] for a, b in spx]
    widths = [f32(2.0) * h for h in hw]
    lo, hi = min(widths), max(widths)
    ptp = hi - lo
    width = [(w - lo) / ptp if ptp > 0 else f32(0.5) for w in widths]
    jitter = np.random.default_rng(seed).normal(0, repulsion, (len(texts), 2)).astype(np.float32)
    start = xy_px + jitter
    S = bw * bh
    return dict(
        xy=xy, p=[[a, b] for a, b in xy_px], c=[[a, b] for a, b in start], hw=hw, hh=hh, box=(bx0, by0, bx0 + bw, by0 + bh),
        scatter=scatter, width=width, S=S, min_sep2=S * f32(0.0004),
        repulsion_strength=f32(float(S ** f32(1.5)) * repulsion), sizes=sizes,
    )


def reference_layout(inp, max_iter, attraction=0.05, padding=4.0):
    c = [list(r) for r in inp["c"]]
    v = [[f32(0), f32(0)] for _ in c]
    bx0, by0, bx1, by1 = inp["box"]
    ref.force_simulation(c, inp["hw"], inp["hh"], inp["p"], f32(padding), bx0, by0, bx1, by1, f32(attraction),
                         inp["repulsion_strength"], inp["min_sep2"], inp["scatter"], inp["width"], v, max_iter)
    cycles = ref.cleanup_pass(c, inp["p"], inp["hw"], inp["hh"], inp["scatter"], bx0, by0, bx1, by1, f32(padding))
    return np.array(c, dtype=np.float64), cycles


def drawn_centers_px(ax, n):
    texts = ax.texts[-n:]
    return ax.transData.transform(np.array([t.get_position() for t in texts], dtype=np.float64))


def random_case(seed, n, m=0, spread=(1.0, 9.0)):
    rng = np.random.default_rng(seed)
    x = rng.uniform(*spread, n)
    y = rng.uniform(*spread, n)
    texts = ["".join(rng.choice(list("abcdefgHIJK"), rng.integers(1, 7))) for _ in range(n)]
    xs = ys = None
    if m:
        xs = rng.uniform(0.0, 10.0, m)
        ys = rng.uniform(0.0, 10.0, m)
    return x, y, texts, xs, ys


# ---------------------------------------------------------------------------
# Layout against the reference.

REFERENCE_CASES = [
    # seed, n, m, max_iter, repulsion, spread
    (1, 5, 0, 0, 0.0, (3.0, 7.0)),
    (2, 7, 0, 0, 0.0, (4.0, 6.0)),
    (3, 6, 30, 0, 0.0, (2.0, 8.0)),
    (4, 6, 0, 40, 1e-6, (3.0, 7.0)),
    (5, 8, 25, 60, 1e-6, (2.0, 8.0)),
    (6, 5, 0, 300, 1e-4, (4.5, 5.5)),
    (7, 4, 10, 25, 1e-6, (0.0, 10.0)),
    (8, 1, 5, 50, 1e-6, (4.0, 6.0)),        # one label: width weight 0.5
    (9, 5, 0, 80, 1e-6, (4.0, 6.0)),        # equally wide labels (below): all weights 0.5
]


@pytest.mark.parametrize("seed,n,m,max_iter,repulsion,spread", REFERENCE_CASES)
def test_layout_matches_reference(lab, seed, n, m, max_iter, repulsion, spread):
    x, y, texts, xs, ys = random_case(seed, n, m, spread)
    if seed == 9:
        texts = ["same"] * n
    if m >= 3 and n >= 4:
        xs[:2], ys[:2] = x[:2], y[:2]   # two background points sit on labelled points
        xs[2], ys[2] = x[3], y[2]       # one matches x and y of different labels: kept
    fig, ax, _ = make_axes((x, y), None if xs is None else (xs, ys))
    inp = stage_inputs(ax, x, y, texts, xs, ys, repulsion=repulsion, seed=seed)
    want, _ = reference_layout(inp, max_iter)
    lab.label(ax, x, y, texts, xs, ys, max_iter=max_iter, repulsion=repulsion, seed=seed)
    got = drawn_centers_px(ax, n)
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-3)


# ---------------------------------------------------------------------------
# Properties of the result.

def padded_boxes(ax, n, box_padding=4.0, fontsize=10.0):
    renderer = ax.figure.canvas.get_renderer()
    c = drawn_centers_px(ax, n)
    sizes = np.array([t.get_window_extent(renderer=renderer).size for t in ax.texts[-n:]])
    return c, sizes[:, 0] / 2 + box_padding, sizes[:, 1] / 2 + box_padding


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_clean_layout_properties(lab, seed):
    n, m = 14, 40
    x, y, texts, xs, ys = random_case(seed, n, m, spread=(1.5, 8.5))
    fig, ax, _ = make_axes((x, y), (xs, ys), size=(9.0, 8.0))
    lab.label(ax, x, y, texts, xs, ys)
    c, hw, hh = padded_boxes(ax, n)
    p = ax.transData.transform(np.c_[x, y])
    tol = 1e-2
    # No two padded boxes overlap.
    for k in range(n):
        for l in range(k + 1, n):
            ox = hw[k] + hw[l] - abs(c[k, 0] - c[l, 0])
            oy = hh[k] + hh[l] - abs(c[k, 1] - c[l, 1])
            assert not (ox > tol and oy > tol), (k, l, ox, oy)
    # No labelled point lies inside a padded box, and no box crowds its own point.
    for i in range(n):
        for j in range(n):
            inside = abs(c[i, 0] - p[j, 0]) < hw[i] - tol and abs(c[i, 1] - p[j, 1]) < hh[i] - tol
            assert not inside, (i, j)
        assert not (abs(c[i, 0] - p[i, 0]) < hw[i] + 4.0 - tol and abs(c[i, 1] - p[i, 1]) < hh[i] + 4.0 - tol)
    # No background point inside a padded box.
    sp = ax.transData.transform(np.c_[xs, ys])
    for i in range(n):
        inside = (np.abs(c[i, 0] - sp[:, 0]) < hw[i] - tol) & (np.abs(c[i, 1] - sp[:, 1]) < hh[i] - tol)
        assert not inside.any(), i
    # Lines (to the padded boxes) do not cross.
    ex = [ref.line_end(c[i, 0], hw[i], p[i, 0]) for i in range(n)]
    ey = [ref.line_end(c[i, 1], hh[i], p[i, 1]) for i in range(n)]
    for k in range(n):
        for l in range(k + 1, n):
            assert not ref._cross(p[k, 0], p[k, 1], ex[k], ey[k], p[l, 0], p[l, 1], ex[l], ey[l]), (k, l)
    # Every box inside the axes.
    bx0, by0, bw, bh = ax.bbox.bounds
    assert np.all(c[:, 0] - hw >= bx0 - tol) and np.all(c[:, 0] + hw <= bx0 + bw + tol)
    assert np.all(c[:, 1] - hh >= by0 - tol) and np.all(c[:, 1] + hh <= by0 + bh + tol)


def test_equal_input_equal_layout(lab):
    x, y, texts, xs, ys = random_case(21, 40, 500, spread=(3.0, 7.0))
    out = []
    for _ in range(2):
        fig, ax, _ = make_axes((x, y), (xs, ys))
        lab.label(ax, x, y, texts, xs, ys, seed=5)
        out.append(([t.get_position() for t in ax.texts], [tuple(l.get_xydata().ravel()) for l in ax.lines[-40:]]))
    assert out[0] == out[1]


def test_max_iter_truncates_and_seed_changes_start(lab):
    x, y, texts, _, _ = random_case(22, 6, 0, spread=(4.0, 6.0))
    runs = {}
    for key, kw in {"4000": dict(max_iter=4000), "4000.9": dict(max_iter=4000.9), "np": dict(max_iter=np.int64(4000)),
                    "seed": dict(max_iter=0, seed=3, repulsion=0.5), "seed2": dict(max_iter=0, seed=4, repulsion=0.5)}.items():
        fig, ax, _ = make_axes((x, y))
        lab.label(ax, x, y, texts, **kw)
        runs[key] = [t.get_position() for t in ax.texts]
    assert runs["4000"] == runs["4000.9"] == runs["np"]
    assert runs["seed"] != runs["seed2"]


# ---------------------------------------------------------------------------
# Artists.

def test_artists_and_properties(lab):
    x = np.array([2.0, 5.0, 8.0])
    y = np.array([2.0, 7.0, 3.0])
    texts = ["alpha", "b", "gamma ray"]
    fig, ax, draws = make_axes((x, y))
    before = len(ax.get_children())
    lab.label(ax, x, y, texts, fontsize=12.5, linewidth=1.25, linecolor="tab:red")
    assert draws == [1]
    arts = label_artists(ax, 3)
    assert len(ax.get_children()) == before + 6
    assert len(ax.texts) == 3   # the measuring text is gone
    renderer = fig.canvas.get_renderer()
    for i in range(3):
        t, line = arts[2 * i], arts[2 * i + 1]
        assert t in ax.texts and line in ax.lines
        assert t.get_text() == texts[i]
        assert t.get_fontsize() == 12.5
        assert t.get_ha() == "center" and t.get_va() == "center"
        assert line.get_linewidth() == 1.25
        assert to_rgba(line.get_color()) == to_rgba("tab:red")
        xd, yd = line.get_xdata(), line.get_ydata()
        assert len(xd) == 2 and xd[0] == x[i] and yd[0] == y[i]
        # The line ends at the point of the text box nearest to the labelled point.
        bb = t.get_window_extent(renderer=renderer)
        end = ax.transData.transform([[xd[1], yd[1]]])[0]
        pt = ax.transData.transform([[x[i], y[i]]])[0]
        want = [min(max(pt[0], bb.x0), bb.x1), min(max(pt[1], bb.y0), bb.y1)]
        np.testing.assert_allclose(end, want, atol=0.05)


def test_defaults_of_artists(lab):
    fig, ax, _ = make_axes(([5.0], [5.0]))
    lab.label(ax, [5.0], [5.0], ["only"])
    t, line = label_artists(ax, 1)
    assert t.get_fontsize() == 10.0
    assert line.get_linewidth() == 0.6
    assert to_rgba(line.get_color()) == to_rgba("0.45")


def test_scatter_none_ignores_y_scatter(lab):
    x, y, texts, _, _ = random_case(31, 5, 0, spread=(4.0, 6.0))
    res = []
    for kw in [dict(), dict(y_scatter=[1, 2, 3]), dict(x_scatter=x, y_scatter=y), dict(x_scatter=[], y_scatter=[])]:
        fig, ax, _ = make_axes((x, y))
        lab.label(ax, x, y, texts, **kw)
        res.append([t.get_position() for t in ax.texts])
    # No background, an ignored y_scatter, only labelled points, or an empty pair: the same layout.
    assert res[0] == res[1] == res[2] == res[3]


def test_introspection(lab):
    f = lab.label
    assert f.__name__ == "label"
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ == {"attraction": 0.05, "repulsion": 1e-6, "max_iter": 4000, "seed": 0, "padding": 4.0,
                                "box_padding": 4.0, "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}
    assert list(f.__kwdefaults__) == ["attraction", "repulsion", "max_iter", "seed", "padding", "box_padding",
                                      "fontsize", "linewidth", "linecolor"]
    assert f.__annotations__ == {"attraction": "float", "repulsion": "float", "max_iter": "int", "seed": "int",
                                 "padding": "float", "box_padding": "float", "fontsize": "float",
                                 "linewidth": "float", "return": "None"}
    import inspect
    sig = inspect.signature(f)
    assert list(sig.parameters)[:6] == ["ax", "x", "y", "texts", "x_scatter", "y_scatter"]
    assert sig.parameters["seed"].kind is inspect.Parameter.KEYWORD_ONLY
    assert f.__doc__ and "box_padding" in f.__doc__
    assert lab.__doc__


def test_docstring_describes_every_parameter_in_order(lab):
    import inspect
    section = lab.label.__doc__.split("Parameters\n----------\n")[1].split("\n\n")[0]
    heads = [line.split(" : ")[0] for line in section.split("\n") if not line.startswith(" ")]
    assert [name for head in heads for name in head.split(", ")] == list(inspect.signature(lab.label).parameters)


# ---------------------------------------------------------------------------
# Failures.

def _args():
    fig, ax, draws = make_axes(([1.0, 2.0], [1.0, 2.0]))
    return ax, draws, [1.0, 2.0], [1.0, 2.0], ["a", "b"]


@pytest.mark.parametrize("call,exc,msg", [
    (lambda L, ax, x, y, t: L(ax, x, y), TypeError, "label() takes at least 4 positional arguments (3 given)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, None, None, 1), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda L, ax, x, y, t: L(ax, x, texts=t), TypeError, "label() takes at least 4 positional arguments (2 given)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, bogus=1), TypeError, "label() got an unexpected keyword argument 'bogus'"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, x=1), TypeError, "label() got multiple values for keyword argument 'x'"),
    # A missing required argument is reported before a keyword that cannot be taken; among those,
    # the first in the call's order.
    (lambda L, ax, x, y, t: L(ax, x, bogus=1), TypeError, "label() takes at least 4 positional arguments (2 given)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, bogus=1, x=2), TypeError,
     "label() got an unexpected keyword argument 'bogus'"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, x=2, bogus=1), TypeError,
     "label() got multiple values for keyword argument 'x'"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, None, None, 0.1, seed=1), TypeError,
     "label() takes at most 6 positional arguments (7 given)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, max_iter="10"), TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got str)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, seed=None), TypeError,
     "Argument 'seed' has incorrect type (expected int, got NoneType)"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, max_iter=float("nan")), ValueError, "cannot convert float NaN to integer"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, max_iter=1j), TypeError, None),
    (lambda L, ax, x, y, t: L(ax, x, y, t, attraction="a"), TypeError, None),
    (lambda L, ax, x, y, t: L(ax, x, y, t, linewidth=None), TypeError, None),
    (lambda L, ax, x, y, t: L(ax, x, y, 5), TypeError, None),
    (lambda L, ax, x, y, t: L(ax, x, y + [3.0], t), ValueError,
     "x, y and texts must have equal lengths, but have lengths 2, 3 and 2"),
    (lambda L, ax, x, y, t: L(ax, x[:1], y[:1], t), ValueError,
     "x, y and texts must have equal lengths, but have lengths 1, 1 and 2"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, [1.0]), ValueError,
     "x_scatter is given but y_scatter is None: give both or neither"),
    (lambda L, ax, x, y, t: L(ax, x, y, t, [1.0], [1.0, 2.0]), ValueError,
     "x_scatter and y_scatter must have equal lengths, but have lengths 1 and 2"),
])
def test_argument_errors_before_any_work(lab, call, exc, msg):
    ax, draws, x, y, t = _args()
    with pytest.raises(exc) as e:
        call(lab.label, ax, x, y, t)
    if msg is not None:
        assert str(e.value) == msg
    assert draws == [] and len(ax.texts) == 0 and len(ax.lines) == 0


@pytest.mark.parametrize("kw,inside", [
    (dict(bogus=1), False),          # the arguments do not fit: the caller's mistake
    (dict(max_iter="1"), True),      # a conversion inside label
    (dict(max_iter=-1), True),       # a failure of the placement
])
def test_traceback_entry_for_failures_inside_label(lab, kw, inside):
    ax, draws, x, y, t = _args()
    with pytest.raises((TypeError, OverflowError)) as e:
        lab.label(ax, x, y, t, **kw)
    names = [fr.name for fr in traceback.extract_tb(e.value.__traceback__)]
    assert (names[-1] == lab.__name__ + ".label") == inside


@pytest.mark.parametrize("kw,exc,msg", [
    (dict(max_iter=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(max_iter=2 ** 32), OverflowError, "value too large to convert to unsigned int"),
    (dict(seed=-1), ValueError, None),
    (dict(repulsion=-1.0), ValueError, None),
])
def test_errors_after_draw_leave_no_labels(lab, kw, exc, msg):
    ax, draws, x, y, t = _args()
    with pytest.raises(exc) as e:
        lab.label(ax, x, y, t, **kw)
    if msg is not None:
        assert str(e.value) == msg
    assert draws == [1] and len(ax.texts) == 0 and len(ax.lines) == 0


def test_empty_texts(lab):
    ax, draws, *_ = _args()
    with pytest.raises(ValueError):
        lab.label(ax, [], [], [])
    assert draws == [1] and len(ax.texts) == 0 and len(ax.lines) == 0


@pytest.mark.parametrize("rect", [[0.1, 0.1, 0.0, 0.5], [0.1, 0.1, 0.5, 0.0]])
def test_zero_area_axes(lab, rect):
    fig, ax, draws = make_axes(([1.0, 2.0], [1.0, 2.0]), rect=rect)
    with pytest.raises(ValueError, match="positive width and height"):
        lab.label(ax, [1.0, 2.0], [1.0, 2.0], ["a", "b"])
    assert len(ax.texts) == 0 and len(ax.lines) == 0


# ---------------------------------------------------------------------------
# The calls made on the axes, with a stand-in axes whose data coordinates are
# display pixels.

class _Extent:
    def __init__(self, w, h):
        self.size = np.array([w, h])


class _Text:
    def __init__(self, log, s, artists):
        self.log, self.s, self.artists = log, s, artists

    def set_text(self, s):
        self.log.append(("set_text", s))
        self.s = s

    def get_window_extent(self, renderer=None):
        self.log.append(("get_window_extent", renderer))
        return _Extent(8.0 * len(self.s), 12.0)

    def remove(self):
        self.log.append(("remove",))
        self.artists.pop(0)


class _Transform:
    def __init__(self, log, kind, as_list=False):
        self.log, self.kind, self.as_list = log, kind, as_list

    def transform(self, a):
        self.log.append((self.kind, np.asarray(a).shape))
        a = np.array(a, dtype=np.float64)
        return a.tolist() if self.as_list else a

    def inverted(self):
        return _Transform(self.log, "to_data")


class _Axes:
    def __init__(self, bounds=(0.0, 0.0, 400.0, 300.0), as_list=False):
        self.log = []
        log = self.log
        ax = self

        class Canvas:
            def draw(self):
                log.append(("draw",))

            def get_renderer(self):
                log.append(("get_renderer",))
                return "R"

        class Fig:
            canvas = Canvas()

        class BBox:
            pass

        self.figure = Fig()
        self.bbox = BBox()
        self.bbox.bounds = bounds
        self.transData = _Transform(log, "to_pixels", as_list)
        self.artists = []

    def text(self, x, y, s, **kw):
        self.log.append(("text", x, y, s, kw))
        self.artists.append(("text", x, y, s, kw))
        return _Text(self.log, s, self.artists)

    def plot(self, xs, ys, **kw):
        self.log.append(("plot", list(xs), list(ys), kw))
        self.artists.append(("plot", list(xs), list(ys), kw))


def test_calls_on_the_axes_in_order(lab):
    ax = _Axes()
    x, y, texts = [100.0, 300.0], [100.0, 200.0], ["ab", "cdef"]
    lab.label(ax, x, y, texts, [50.0, 100.0], [60.0, 100.0], max_iter=0, repulsion=0.0, linecolor="k")
    names = [c[0] for c in ax.log]
    assert names == ["draw", "get_renderer", "to_pixels", "text", "set_text", "get_window_extent", "set_text",
                     "get_window_extent", "remove", "to_pixels", "to_data", "to_data", "text", "plot", "text", "plot"]
    assert ax.log[3] == ("text", 0, 0, "", {"fontsize": 10.0})
    assert ax.log[5] == ("get_window_extent", "R")
    assert ax.log[2] == ("to_pixels", (2, 2)) and ax.log[9] == ("to_pixels", (1, 2))   # one background point kept
    for i, (t, p) in enumerate(zip(ax.artists[0::2], ax.artists[1::2])):
        assert t[0] == "text" and t[3] == texts[i] and t[4] == {"fontsize": 10.0, "ha": "center", "va": "center"}
        assert p[0] == "plot" and p[3] == {"lw": 0.6, "color": "k"}
        assert p[1][0] == x[i] and p[2][0] == y[i]
        # Line end: the labelled point clamped into the text box (8 px per character, 12 px high).
        hw, hh = 4.0 * len(texts[i]), 6.0
        assert p[1][1] == min(max(x[i], t[1] - hw), t[1] + hw)
        assert p[2][1] == min(max(y[i], t[2] - hh), t[2] + hh)
        # The own point is outside the padded box (clean-up moved the label off it).
        assert abs(t[1] - x[i]) >= hw + 8.0 or abs(t[2] - y[i]) >= hh + 8.0


def test_intermediate_must_be_an_array(lab):
    ax = _Axes(as_list=True)
    with pytest.raises(TypeError, match="^Cannot convert list to numpy.ndarray$"):
        lab.label(ax, [1.0], [1.0], ["a"])
    assert ax.artists == []


@pytest.mark.parametrize("bounds", [(10.0, 10.0, 0.0, 100.0), (10.0, 10.0, 100.0, 0.0), (0.0, 0.0, -5.0, 10.0)])
def test_zero_area_axes_before_transforms(lab, bounds):
    ax = _Axes(bounds=bounds)
    with pytest.raises(ValueError, match="positive width and height"):
        lab.label(ax, [1.0], [1.0], ["a"])
    assert [c[0] for c in ax.log] == ["draw", "get_renderer"] and ax.artists == []
