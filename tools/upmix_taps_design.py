#!/usr/bin/python3
"""Designs the upmixer's direct tap sides (offline; python3-numpy and
python3-scipy) and prints them as the C++ table that gen_upmix_params.cpp
holds (kDirectSides).

    /usr/bin/python3 tools/upmix_taps_design.py > /tmp/sides.inc

A side is a set of 49 delays; at each it reads its own input with gain g and
the opposite input with -beta x g (gen_upmix_params.cpp writes both taps).
Its response H(f) = sum g exp(-j 2 pi f d) is shaped here, the gains by a
quasi-Newton search (the delays are drawn once, velvet-like: one per slot of
the span, jittered inside the slot), to meet four aims at once:

  - Peak gain. The upmixer must not clamp a generated channel for inputs
    peaking at -1 dBFS, and an anti-phase input (L = -R) is what drives a side
    hardest (it carries (1 + beta) x the input). For a sine the output follows
    |H(f)|; for a logarithmic sweep of duration T, whose chirp rate is
    c = w ln(1000) / T, a tap of delay d hears the sweep at the phase
    -w d + c d^2 / 2, so the output's envelope follows the steady-state
    response of the same taps at delays d (1 - ln(1000) d / (2 T)). At high
    frequencies every sweep rate meets a response with peaks of its own; the
    search lowers a soft maximum (the q-norm, q raised from 4 to 32) of
    |H|^2 over the sine and sweeps of 1.5 to 30 s together.
  - Colouration: the spread of the sixth-octave band levels (200 Hz..16 kHz)
    of the steady-state response, held low through its standard deviation.
  - Correlation with the fronts: for pink noise through the 100 Hz high-pass
    pre-filter, the normalised cross-correlation of the side with its own
    input at every lag within +-20 ms, times 1 / sqrt(1 + beta^2), is held
    under 0.3 (the goal is 0.4).
  - A short span (12.5 ms). The peaks of a sparse response are the largest of
    about (bandwidth x span) independent values, and a sweep turns the
    response over by c span^2 / 2 radians; both fall with the span. With the
    earlier 5..40 ms spans the sweep peaks stayed 7 dB or more above the mean
    whatever the gains; at 12.5 ms they come down to about 5 dB.

Gains are normalised to unit power for pink noise through the pre-filter
(the levels are judged on pink; sides of equal white-noise power differ by
up to 0.3 dB on pink, since each has its own low-frequency response). Every side has its own
seed, so the generated channels are mutually decorrelated."""

import sys

import numpy as np
from scipy.optimize import minimize

RATE = 48000
SWEEPS = [0.0, 30.0, 15.0, 10.0, 6.0, 4.0, 3.0, 2.0, 1.5]  # seconds; 0: a sine
GRID = np.arange(100.0, 20000.0, 5.0)
CORR_LIMIT = 0.3
LAGS = np.arange(-960, 961)  # +-20 ms

# name, first delay, span (samples), beta, seed
SIDES = [
    ("stereo table 1 left (LS)", 240, 600, 0.5, 101),
    ("stereo table 1 right (RS)", 250, 600, 0.5, 102),
    ("surround table 1 left (HC)", 200, 600, 0.5, 103),
    ("surround table 1 right (T)", 210, 600, 0.5, 104),
    ("table 2 left (HL)", 300, 600, 0.4, 105),
    ("table 2 right (HR)", 310, 600, 0.4, 106),
    ("table 3 left (HLS)", 400, 600, 0.4, 107),
    ("table 3 right (HRS)", 410, 600, 0.4, 108),
]
COUNT = 49


def prefilter_response(f):
    """The 100 Hz Butterworth high-pass (bilinear, 48 kHz) at f."""
    k = np.tan(np.pi * 100.0 / RATE)
    q = 1.0 / np.sqrt(2.0)
    n = 1.0 / (1.0 + k / q + k * k)
    b = np.array([n, -2 * n, n])
    a = np.array([1.0, 2 * (k * k - 1) * n, (1 - k / q + k * k) * n])
    z = np.exp(-2j * np.pi * f / RATE)
    return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)


def pink_kernels():
    """Cross-correlation kernel of pink noise (1/f, 20 Hz up) through the
    pre-filter with the unfiltered noise, and the pre-filtered noise's
    autocorrelation, both normalised so that the correlation of a tap set g
    with its input at lag t is sum g_i k(t - d_i) / sqrt(g' A g)."""
    n = 1 << 17
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    s = np.zeros_like(f)
    s[f >= 20.0] = 1.0 / f[f >= 20.0]
    hp = prefilter_response(f)
    cross = np.fft.irfft(s * hp, n)
    auto = np.fft.irfft(s * np.abs(hp) ** 2, n)
    norm = np.sqrt(np.fft.irfft(s, n)[0])
    return cross / norm, auto, n


def bands_matrix(f):
    rows = []
    for i in range(38):
        fc = 200.0 * 2 ** (i / 6.0)
        m = (f >= fc * 2 ** (-1 / 12)) & (f <= fc * 2 ** (1 / 12))
        rows.append(m / m.sum())
    return np.array(rows)


def design(first, span, beta, seed, cross, auto, n):
    rng = np.random.default_rng(seed)
    slot = span / COUNT
    d = np.array([first + np.floor(slot * (i + 0.1 + 0.8 * rng.uniform())) for i in range(COUNT)])
    g = rng.choice([-1.0, 1.0], COUNT) * (0.6 + 0.4 * rng.uniform(size=COUNT))
    g /= np.linalg.norm(g)
    u = np.vstack([np.exp(-2j * np.pi * np.outer(GRID, d * (1 - 0.5 * (np.log(1000) / (t * RATE) if t else 0) * d)) / RATE)
                   for t in SWEEPS])
    pts = len(GRID)
    bands = bands_matrix(GRID)
    own = 1.0 / np.sqrt(1.0 + beta * beta)
    kc = own * cross[(LAGS[:, None] - d[None, :].astype(int)) % n]  # lags x taps
    qa = auto[np.abs(d[:, None] - d[None, :]).astype(int)]

    def objective(q, lam):
        def fun(x):
            n2 = x @ x
            h = u @ x
            p = np.abs(h) ** 2 / n2
            m = p.max()
            s = np.sum((p / m) ** q)
            w = (p / m) ** (q - 1) / s
            swp = np.sum(w * p)
            val = np.log(m) + np.log(s) / q
            grad = (2 * np.real(u.conj().T @ (w * h)) / n2 - 2 * swp * x / n2) / swp
            be = bands @ p[:pts]
            lb = 10 * np.log10(be)
            sd = np.sqrt(np.mean((lb - lb.mean()) ** 2)) + 1e-12
            dl = (lb - lb.mean()) / (len(lb) * sd) * 10 / np.log(10) / be
            wb = bands.T @ dl
            grad += lam * (2 * np.real(u[:pts].conj().T @ (wb * h[:pts])) / n2 - 2 * np.sum(wb * p[:pts]) * x / n2)
            val += lam * sd
            e = x @ qa @ x
            r = kc @ x / np.sqrt(e)
            over = np.maximum(np.abs(r) - CORR_LIMIT, 0.0)
            val += 1000 * np.sum(over ** 2)
            dr = kc / np.sqrt(e) - np.outer(r, qa @ x) / e
            grad += 2000 * (over * np.sign(r)) @ dr
            return val, grad
        return fun

    for q in (4, 8, 16, 32):
        x = minimize(objective(q, 0.3), g, jac=True, method="L-BFGS-B", options={"maxiter": 300}).x
        g = x / np.linalg.norm(x)
    p = np.abs(u @ g) ** 2
    lb = 10 * np.log10(bands @ p[:pts])
    peaks = [10 * np.log10(p[i * pts:(i + 1) * pts].max()) for i in range(len(SWEEPS))]
    corr = np.max(np.abs(kc @ g / np.sqrt(g @ qa @ g)))
    g /= np.sqrt(g @ qa @ g / auto[0])  # unit power for pink through the pre-filter
    return d.astype(int), g, np.percentile(lb, 95) - np.percentile(lb, 5), max(peaks), corr


def main():
    cross, auto, n = pink_kernels()
    raw = np.sum(1.0 / np.fft.rfftfreq(n, 1.0 / RATE)[np.fft.rfftfreq(n, 1.0 / RATE) >= 20.0])
    filtered_db = 10 * np.log10(auto[0] * n / 2 / raw)
    print("// Generated by tools/upmix_taps_design.py; do not edit by hand.")
    print("// Per side: 49 delays (samples) and own-input gains (unit power on pink\n"
          "// through the pre-filter).")
    print("const DirectSide kDirectSides[8] = {")
    for name, first, span, beta, seed in SIDES:
        d, g, ripple, peak, corr = design(first, span, beta, seed, cross, auto, n)
        print(f"    // {name}: ripple {ripple:.2f} dB, peak {peak:.2f} dB over the mean, "
              f"pink correlation {corr:.2f}", flush=True)
        print("    {{" + ", ".join(str(v) for v in d) + "},")
        print("     {" + ", ".join(f"{v:.9g}" for v in g) + "}},")
    print("};")
    print(f"// Pink through the pre-filter: {filtered_db:.2f} dB re unfiltered.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
