#!/usr/bin/python3
"""Sound quality of the upmixer and its rooms, measured through the real
decoder: a stereo source upmixed to 5.1_4H (legacy PCM input).

    tools/soundq/upmix.py [--binary build/release/src/arok3d-decode]
                          [--plots DIR] [--quick] [--presets 0,1,2,3]
    tools/soundq/upmix.py --self-check

Prints every figure beside its goal with pass/FAIL and exits 1 when a goal
is missed. --quick checks only clamping and levels, centre and hard-pan
rejection included (HOME preset, short signals; this is the form the test
suite runs). --self-check runs the echo-density reading on diffuse and
sparse test tails only. --plots writes the pictures:
channel levels, sixth-octave spectra, room decay curves, echo density.

Levels are relative to the front channels (which carry the source
unchanged). Signals start after 1 s so that the upmixer's fade-in and
start-up do not count."""

import argparse
import os
import sys
import tempfile

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RATE = 48000
PRESETS = {0: ("HOME", 0.5), 1: ("CONCERT", 1.8), 2: ("LOUNGE", 1.0), 3: ("CINEMA", 0.8)}
SURROUNDS = ["LS", "RS"]
HEIGHTS = ["HL", "HR", "HLS", "HRS"]
GENERATED = SURROUNDS + HEIGHTS
LEFT_SIDE = ["LS", "HL", "HLS"]
RIGHT_SIDE = ["RS", "HR", "HRS"]
SKIP = RATE  # analysis starts after 1 s


def render(ctx, name, stereo, preset):
    args = ["--dsp-output-channels", "5.1_4H", "--room-preset", str(preset)]
    return ctx.decode(name, stereo, args)


class Context:
    def __init__(self, binary, workdir):
        self.binary = binary
        self.workdir = workdir

    def decode(self, name, stereo, args):
        out = common.decode(self.binary, self.workdir, name, stereo, RATE, args)
        missing = [c for c in HEIGHTS + ["FL", "FR"] if c not in out]
        if missing:
            raise RuntimeError(f"decoder output lacks {missing}")
        return out


def power(x):
    x = np.asarray(x[SKIP:], dtype=np.float64) / common.FULL_SCALE
    return float(np.mean(x ** 2))


# ------------------------------------------------------------------ clamping

def clamp_signals(seconds, quick):
    rng = np.random.default_rng(7)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    sine = np.sin(2 * np.pi * 1000 * t)
    sigs = {
        "1 kHz sine, L = R": np.stack([sine, sine], 1),
        "1 kHz sine, L only": np.stack([sine, QUIET * rng.standard_normal(n)], 1),
        "pink, decorrelated": np.stack([common.pink(n, rng), common.pink(n, rng)], 1),
        "speech-like, centred + side": None,
    }
    sp = common.speech_like(n, RATE, rng)
    sp2 = common.speech_like(n, RATE, rng)
    sigs["speech-like, centred + side"] = np.stack([sp + 0.7 * sp2, sp - 0.7 * sp2], 1)
    # Anti-phase material drives the generated channels hardest: each side
    # carries its own input minus a share of the other, (1 + beta) x the input.
    sweep = common.log_sweep(n, RATE)
    anti_pink = common.pink(n, rng)
    sigs["log sweep, L = R"] = np.stack([sweep, sweep], 1)
    sigs["log sweep, L = -R"] = np.stack([sweep, -sweep], 1)
    sigs["pink, L = -R"] = np.stack([anti_pink, -anti_pink], 1)
    if not quick:
        sigs["1 kHz sine, L = -R"] = np.stack([sine, -sine], 1)
        sigs["log sweep, L only"] = np.stack([sweep, QUIET * rng.standard_normal(n)], 1)
        # Five 2 s sweeps in a row: a faster chirp meets other peaks of the
        # taps' response than the slow one.
        fast = np.tile(common.log_sweep(2 * RATE, RATE), n // (2 * RATE) + 1)[:n]
        sigs["2 s log sweeps, L = -R"] = np.stack([fast, -fast], 1)
        sigs["pink, L only"] = np.stack([common.pink(n, rng), QUIET * rng.standard_normal(n)], 1)
        clicks = np.zeros((n, 2))
        clicks[RATE // 2::RATE // 2, 0] = 1.0
        clicks[RATE // 2 + RATE // 4::RATE // 2, 1] = -1.0
        sigs["clicks, alternating sides"] = clicks
    return {k: common.peak_normalise(v, -1.0) for k, v in sigs.items()}


def check_clamping(ctx, rep, presets, quick):
    print("Clamping: inputs peaking at -1 dBFS; clamped samples in the generated channels")
    sigs = clamp_signals(3.0 if quick else 10.0, quick)
    for p in presets:
        for label, x in sigs.items():
            out = render(ctx, "clamp", x, p)
            clamped = sum(int(np.sum((out[c] >= common.MAX_SAMPLE) | (out[c] <= common.MIN_SAMPLE))) for c in GENERATED)
            peak = max(np.max(np.abs(out[c].astype(np.int64))) for c in GENERATED) / common.FULL_SCALE
            rep.add(f"{PRESETS[p][0]} {label}: clamped", clamped, "0", clamped == 0)
            print(f"      (peak of the generated channels {20 * np.log10(max(peak, 1e-9)):.1f} dBFS)")


# ------------------------------------------------------------------ levels

# The decoder upmixes only a source whose both channels carry signal; the
# "silent" side of a one-sided test signal holds noise at about -110 dBFS.
QUIET = 3e-6


def pink_pair(n, rng, kind):
    a = common.pink(n, rng)
    b = common.pink(n, rng)
    amp = 10 ** (-20 / 20)
    if kind == "decorrelated":
        return amp * np.stack([a, b], 1)
    if kind == "centre":
        return amp * np.stack([a, a], 1)
    if kind == "left":
        return np.stack([amp * a, QUIET * b], 1)
    if kind == "right":
        return np.stack([QUIET * b, amp * a], 1)
    raise ValueError(kind)


def check_levels(ctx, rep, presets, seconds, plots, quick):
    rng = np.random.default_rng(11)
    n = int(seconds * RATE)
    level_table = {}
    for p in presets:
        name = PRESETS[p][0]
        print(f"Levels, {name}: decorrelated pink at -20 dBFS RMS, relative to the fronts")
        out = render(ctx, "levels", pink_pair(n, rng, "decorrelated"), p)
        front = 0.5 * (power(out["FL"]) + power(out["FR"]))
        levels = {c: common.db(power(out[c]) / front) for c in GENERATED}
        level_table[name] = levels
        for c in SURROUNDS:
            rep.add(f"{name} {c} level", levels[c], "-9..-3", -9 <= levels[c] <= -3, "dB")
        for c in HEIGHTS:
            rep.add(f"{name} {c} level", levels[c], "-12..-6", -12 <= levels[c] <= -6, "dB")
        total = sum(power(v) for v in out.values()) / (2 * front)
        rep.add(f"{name} total power over the source", common.db(total), "<= +3", common.db(total) <= 3, "dB")
        print(f"Centre and hard-panned pink, {name}")
        cen = render(ctx, "centre", pink_pair(n, rng, "centre"), p)
        front = power(cen["FL"])
        for c in GENERATED:
            v = common.db(power(cen[c]) / front)
            rep.add(f"{name} centre (L = R) in {c}", v, "<= -15", v <= -15, "dB")
        for side, src, opposite, own in (("left", "FL", RIGHT_SIDE, LEFT_SIDE), ("right", "FR", LEFT_SIDE, RIGHT_SIDE)):
            hp = render(ctx, "pan", pink_pair(n, rng, side), p)
            front = power(hp[src])
            for c_opp, c_own in zip(opposite, own):
                v = common.db(power(hp[c_opp]) / front)
                o = common.db(power(hp[c_own]) / front)
                rep.add(f"{name} hard {side} in {c_opp} (own side {c_own} {o:.1f})", v, "<= -15", v <= -15, "dB")
        if quick:
            continue
        print(f"Correlation with the fronts, {name}: decorrelated pink")
        for c in GENERATED:
            for f in ("FL", "FR"):
                r = common.max_xcorr(out[c][SKIP:].astype(float), out[f][SKIP:].astype(float), RATE // 50)
                rep.add(f"{name} {c} correlation with {f} (+-20 ms)", float(r), "<= 0.4", r <= 0.4)
    if plots and level_table:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(8, 4))
        width = 0.8 / len(level_table)
        for i, (name, lv) in enumerate(level_table.items()):
            ax.bar(np.arange(len(GENERATED)) + i * width, [lv[c] for c in GENERATED], width, label=name)
        ax.axhspan(-9, -3, color="green", alpha=0.08)
        ax.set_xticks(np.arange(len(GENERATED)) + 0.4 - width / 2, GENERATED)
        ax.set_ylabel("level re fronts (dB), decorrelated pink")
        ax.legend()
        ax.grid(alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "upmix_levels.png"), dpi=110)
        plt.close(fig)


# ------------------------------------------------------------------ surround source

def check_surround(ctx, rep, seconds):
    """A 5.1 source (FL FR C LFE LS RS) upmixed to 5.1_4H: the heights come
    from the front and the surround pairs."""
    rng = np.random.default_rng(31)
    n = int(seconds * RATE)
    amp = 10 ** (-20 / 20)

    def bed(kind):
        x = QUIET * rng.standard_normal((n, 6))
        if kind == "decorrelated":
            for ch in (0, 1, 4, 5):
                x[:, ch] = amp * common.pink(n, rng)
        elif kind == "centre":
            f, r = common.pink(n, rng), common.pink(n, rng)
            x[:, 0] = x[:, 1] = amp * f
            x[:, 4] = x[:, 5] = amp * r
        else:  # hard left: FL and LS only
            x[:, 0] = amp * common.pink(n, rng)
            x[:, 4] = amp * common.pink(n, rng)
        return x

    heights = ["HL", "HR", "HLS", "HRS"]
    print("Surround source (5.1 pink, HOME): heights re the fronts")
    out = ctx.decode("bed", bed("decorrelated"), ["--dsp-output-channels", "5.1_4H"])
    front = 0.5 * (power(out["FL"]) + power(out["FR"]))
    for c in heights:
        v = common.db(power(out[c]) / front)
        rep.add(f"5.1 source {c} level", v, "-12..-6", -12 <= v <= -6, "dB")
        for f in ("FL", "FR", "LS", "RS"):
            r = common.max_xcorr(out[c][SKIP:].astype(float), out[f][SKIP:].astype(float), RATE // 50)
            rep.add(f"5.1 source {c} correlation with {f} (+-20 ms)", float(r), "<= 0.4", r <= 0.4)
    cen = ctx.decode("bedc", bed("centre"), ["--dsp-output-channels", "5.1_4H"])
    front = power(cen["FL"])
    for c in heights:
        v = common.db(power(cen[c]) / front)
        rep.add(f"5.1 source centre (L = R) in {c}", v, "<= -15", v <= -15, "dB")
    hl = ctx.decode("bedl", bed("left"), ["--dsp-output-channels", "5.1_4H"])
    front = power(hl["FL"])
    for c in ("HR", "HRS"):
        v = common.db(power(hl[c]) / front)
        rep.add(f"5.1 source hard left in {c}", v, "<= -15", v <= -15, "dB")


# ------------------------------------------------------------------ ripple, DC

def impulse_responses(ctx, preset, seconds):
    """Impulse responses of every generated channel from the left and from
    the right input (a click at 1 s, after the fade-in; a quiet trace in both
    inputs keeps the source stereo and is rendered alone and subtracted)."""
    n = int(seconds * RATE)
    trace_in = QUIET * np.random.default_rng(41).standard_normal((n, 2))
    trace = render(ctx, "trace", trace_in, preset)
    out = {}
    for side in (0, 1):
        x = trace_in.copy()
        x[RATE, side] += 10 ** (-1 / 20)
        y = render(ctx, "click", x, preset)
        for c in GENERATED:
            h = (y[c].astype(np.int64) - trace[c])[RATE:].astype(float) / common.FULL_SCALE / 10 ** (-1 / 20)
            out[(c, side)] = h
    return out


def check_spectra(ctx, rep, presets, seconds, plots):
    """White-noise ripple: the power response of a generated channel to
    decorrelated white noise of equal level in both inputs is
    |H_L(f)|^2 + |H_R(f)|^2, computed from the two impulse responses (exact,
    where a noise measurement of the same thing carries about +-0.5 dB of
    estimation noise per narrow band). Sixth-octave band levels, centres
    200 Hz .. 16 kHz (38 bands), P95 - P5 in dB."""
    curves = {}
    for p in presets:
        name, nominal = PRESETS[p]
        print(f"White-noise ripple, {name}: power response to white noise in both inputs, "
              "sixth-octave bands 200 Hz .. 16 kHz, P95 - P5")
        irs = impulse_responses(ctx, p, max(seconds, 3.0 * nominal + 2.0))
        for c in GENERATED:
            fc, lv = common.response_band_levels(irs[(c, 0)], irs[(c, 1)], rate=RATE)
            ripple = float(np.percentile(lv, 95) - np.percentile(lv, 5))
            curves[(name, c)] = (fc, lv)
            rep.add(f"{name} {c} white-noise ripple", ripple, "<= 3", ripple <= 3, "dB")

    print("DC: 0.25 full-scale offset on one input (HOME)")
    for side in (0, 1):
        x = QUIET * np.random.default_rng(5).standard_normal((4 * RATE, 2))
        x[:, side] = 0.25
        out = render(ctx, "dc", x, 0)
        for c in GENERATED:
            dc = np.mean(out[c][2 * RATE:].astype(float)) / common.FULL_SCALE
            v = 20 * np.log10(max(abs(dc) / 0.25, 1e-7))
            rep.add(f"DC from {'L' if side == 0 else 'R'} in {c}", v, "<= -20", v <= -20, "dB")

    if plots and curves:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(2, 3, figsize=(12, 6), sharey=True)
        for ax, c in zip(axes.T.reshape(-1), GENERATED):
            for name in dict.fromkeys(k[0] for k in curves):
                fc, lv = curves[(name, c)]
                ax.semilogx(fc, lv, marker="o", ms=3, label=name)
            ax.set_title(c)
            ax.grid(alpha=0.3, which="both")
        axes[0, 0].set_ylabel("dB, white noise in both inputs")
        axes[1, 0].set_ylabel("dB, white noise in both inputs")
        axes[0, 0].legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "upmix_spectra.png"), dpi=110)
        plt.close(fig)


# ------------------------------------------------------------------ rooms

def octave(ir, fc):
    sos = signal.butter(4, [fc / np.sqrt(2), min(fc * np.sqrt(2), 0.45 * RATE)], "bandpass", fs=RATE, output="sos")
    return signal.sosfilt(sos, ir)


def edc_db(x):
    e = np.cumsum((x ** 2)[::-1])[::-1]
    return 10 * np.log10(np.maximum(e / e[0], 1e-30))


def t60_from(x, start):
    """T20-based reverberation time of the decay x[start:] (Schroeder
    integral, straight line fitted from -5 to -25 dB)."""
    d = edc_db(x[start:])
    idx = np.where((d <= -5) & (d >= -25))[0]
    if len(idx) < 10:
        return float("nan")
    t = idx / RATE
    slope = np.polyfit(t, d[idx], 1)[0]
    return -60.0 / slope if slope < 0 else float("inf")


# Echo density. The profile is the usual normalised one: in a Hann-weighted
# window sliding along the response, the fraction of samples whose magnitude
# exceeds the window's standard deviation, divided by erfc(1/sqrt 2) = 0.3173
# (the fraction a Gaussian signal gives). The window is 20 ms: long enough
# (960 samples) that the fraction is a steady estimate, short enough to follow
# the build-up over the first 100 ms and to show a grainy stretch.
#
# The reading. A Gaussian tail does not read 1.0 in every window: with its
# spectrum rolled off above a few kHz, as a room's is, a 20 ms window holds
# only about 100 independent samples, the fraction wanders by about 15 %, and
# the lowest window of a 250 ms stretch reads 0.6..0.8. The minimum over the
# profile would thus fail a true diffuse tail. The reading is the median of
# the profile from 50 ms to the end of the usable tail (where the Schroeder
# decay from 50 ms reaches -40 dB): it is at least 0.9 for Gaussian noise
# given a room's own decay envelope and spectrum (printed beside each room as
# the reference), and well under 0.8 for a sparse tail (the self-check: clicks
# at 1,000 per second, or four long feedback loops, read 0.05..0.6).
ECHO_WINDOW = 0.02
ECHO_FROM = 0.05
ECHO_GOAL = 0.8
ECHO_TAIL_DB = -40.0


def echo_density(ir, win=ECHO_WINDOW):
    """Normalised echo density profile (fraction of samples beyond one
    standard deviation in a Hann-weighted window, over erfc(1/sqrt 2)),
    every 48 samples; NaN where the window does not fit."""
    w = np.hanning(int(win * RATE))
    w /= w.sum()
    half = len(w) // 2
    out = np.full(len(ir), np.nan)
    for i in range(half, len(ir) - half, 48):
        seg = ir[i - half:i - half + len(w)]
        sd = np.sqrt(np.sum(w * seg ** 2))
        out[i] = np.sum(w * (np.abs(seg) > sd)) / 0.3173105 if sd > 0 else 0.0
    return out


def usable_tail_end(ir, start):
    """Sample index where the Schroeder decay of ir[start:] reaches
    ECHO_TAIL_DB."""
    d = edc_db(ir[start:])
    below = np.nonzero(d <= ECHO_TAIL_DB)[0]
    return start + (int(below[0]) if len(below) else len(d))


def echo_reading(ir, with_low=False):
    """(median of the echo-density profile from ECHO_FROM to the end of the
    usable tail, that end in seconds[, the profile's 10th percentile])."""
    lo = int(ECHO_FROM * RATE)
    hi = usable_tail_end(ir, lo)
    prof = echo_density(ir[:hi + RATE // 50])[lo:hi]
    out = (float(np.nanmedian(prof)), hi / RATE)
    return out + (float(np.nanpercentile(prof, 10)),) if with_low else out


def gaussian_reference(ir, rng):
    """Gaussian noise with the time-frequency energy of ir: the same decay
    envelope and spectral shape (short-time spectra smoothed over 27 ms and
    440 Hz), the fine structure of a fully diffuse tail."""
    _, _, z = signal.stft(ir, RATE, nperseg=1024, noverlap=768)
    e = np.abs(z) ** 2
    e = signal.convolve2d(e, np.ones((9, 5)) / 45.0, mode="same")
    noise = (rng.standard_normal(e.shape) + 1j * rng.standard_normal(e.shape)) * np.sqrt(e / 2.0)
    _, x = signal.istft(noise, RATE, nperseg=1024, noverlap=768)
    return x[:len(ir)]


def decaying_noise(t60, cutoff, seconds, rng):
    n = int(seconds * RATE)
    x = rng.standard_normal(n) * 10 ** (-3 * np.arange(n) / (t60 * RATE))
    return signal.sosfilt(signal.butter(2, cutoff, fs=RATE, output="sos"), x)


def echo_self_check(rep):
    """The reading on signals of known character: diffuse tails must pass,
    sparse ones must fail."""
    rng = np.random.default_rng(23)
    print("Echo-density reading, self-check (median of the profile from 50 ms)")
    for t60, cutoff in ((0.5, 2000), (0.8, 3000), (1.8, 4000)):
        v, _ = echo_reading(decaying_noise(t60, cutoff, 3.0 * t60, rng))
        rep.add(f"Gaussian tail, T60 {t60} s, low-passed at {cutoff} Hz", v, f">= {ECHO_GOAL}", v >= ECHO_GOAL)
    n = int(2.0 * RATE)
    env = 10 ** (-3 * np.arange(n) / (0.8 * RATE))
    lowpass = signal.butter(2, 4000, fs=RATE, output="sos")
    for per_second in (1000, 2000):
        clicks = np.zeros(n)
        at = rng.choice(n, size=2 * per_second, replace=False)
        clicks[at] = rng.choice([-1.0, 1.0], len(at))
        v, _ = echo_reading(signal.sosfilt(lowpass, clicks * env))
        rep.add(f"sparse clicks ({per_second:,} per second), T60 0.8 s", v, f"< {ECHO_GOAL}", v < ECHO_GOAL)
    # Four long feedback loops in parallel (29..43 ms), T60 0.8 s: the
    # grainy tail of a sparse reverberator.
    imp = np.zeros(n)
    imp[0] = 1.0
    combs = np.zeros(n)
    for loop in (1399, 1601, 1867, 2063):
        g = 10 ** (-3 * loop / (0.8 * RATE))
        a = np.zeros(loop + 1)
        a[0], a[loop] = 1.0, -g
        combs += signal.lfilter([1.0], a, imp)
    v, _ = echo_reading(combs)
    rep.add("four feedback loops of 29..43 ms, T60 0.8 s", v, f"< {ECHO_GOAL}", v < ECHO_GOAL)


def check_rooms(ctx, rep, presets, plots):
    start = int(0.06 * RATE)  # after the last direct tap
    curves = {}
    for p in presets:
        name, nominal = PRESETS[p]
        seconds = max(4.0, 3.0 * nominal + 1.0)
        x = np.zeros((int(seconds * RATE), 2))
        x[::2, 1] = QUIET  # a trace in the other channel keeps the source stereo
        trace = render(ctx, "trace", x, p)
        click = RATE  # after the fade-in
        x[click, 0] = 10 ** (-1 / 20)
        out = render(ctx, "room", x, p)
        out = {c: out[c].astype(np.int64) - trace[c] for c in ("HL", "HR")}  # the click's response alone
        print(f"Room {name}: impulse responses of HL and HR, nominal T60 {nominal} s")
        for c in ("HL", "HR"):
            ir = out[c][click:].astype(float) / common.FULL_SCALE
            mids = [t60_from(octave(ir, f), start) for f in (500, 1000)]
            mid = float(np.mean(mids))
            t1k = mids[1]
            rep.add(f"{name} {c} mid-band T60", mid, f"{0.8 * nominal:.2f}..{1.2 * nominal:.2f}",
                    0.8 * nominal <= mid <= 1.2 * nominal, "s")
            for f in (31.5, 63):
                tl = t60_from(octave(ir, f), start)
                rep.add(f"{name} {c} T60 at {f} Hz / T60 at 1 kHz", tl / t1k, "<= 2", tl / t1k <= 2)
            ed = echo_density(ir)
            v, end, low = echo_reading(ir, with_low=True)
            reference = gaussian_reference(ir, np.random.default_rng(29))
            ref, _, ref_low = echo_reading(reference, with_low=True)
            rep.add(f"{name} {c} echo density 50..{int(end * 1000)} ms (median)", v, f">= {ECHO_GOAL}",
                    v >= ECHO_GOAL)
            rep.add(f"{name} {c}   reference: Gaussian noise, same envelope", ref, f">= {ECHO_GOAL}",
                    ref >= ECHO_GOAL)
            print(f"      (10th percentile of the profile: room {low:.2f}, reference {ref_low:.2f})")
            curves[(name, c)] = (ir, ed, end, echo_density(reference), v, ref)
    if plots and curves:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(2, 2, figsize=(12, 7))
        for ax, name in zip(axes.reshape(-1), dict.fromkeys(k[0] for k in curves)):
            ir = curves[(name, "HL")][0]
            for f in (63, 250, 1000, 4000):
                d = edc_db(octave(ir, f)[start:])
                ax.plot((np.arange(len(d)) + start) / RATE, d, label=f"{f} Hz")
            ax.set_ylim(-70, 2)
            ax.set_title(f"{name}: HL decay (Schroeder, octave bands)")
            ax.set_xlabel("s")
            ax.grid(alpha=0.3)
            ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "upmix_room_decay.png"), dpi=110)
        plt.close(fig)
        # Per room: the profile of HL up to the end of its usable tail, the
        # Gaussian reference's beside it, and both medians.
        fig, axes = plt.subplots(2, 2, figsize=(12, 7), sharey=True)
        for ax, name in zip(axes.reshape(-1), dict.fromkeys(k[0] for k in curves)):
            _, ed, end, ref_ed, v, ref = curves[(name, "HL")]
            t = np.arange(len(ed)) / RATE
            for prof, label, style in ((ref_ed, f"Gaussian reference (median {ref:.2f})", dict(color="0.6", lw=1)),
                                       (ed, f"room (median {v:.2f})", dict(color="C0", lw=1.2))):
                m = ~np.isnan(prof[:len(t)]) & (t < end)
                ax.plot(t[m], prof[:len(t)][m], label=label, **style)
            ax.axhline(ECHO_GOAL, color="k", ls=":")
            ax.axvline(ECHO_FROM, color="k", ls=":")
            ax.set_ylim(0, 1.6)
            ax.set_title(f"{name}: HL echo density to the end of the usable tail")
            ax.set_xlabel("s after the click")
            ax.grid(alpha=0.3)
            ax.legend(fontsize=7, loc="lower right")
        axes[0, 0].set_ylabel("normalised echo density (20 ms)")
        axes[1, 0].set_ylabel("normalised echo density (20 ms)")
        fig.tight_layout()
        fig.savefig(os.path.join(plots, "upmix_echo_density.png"), dpi=110)
        plt.close(fig)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(here, "..", "..", "build", "release", "src", "arok3d-decode"))
    ap.add_argument("--plots", help="directory for the pictures")
    ap.add_argument("--quick", action="store_true", help="clamping and levels only (test-suite form)")
    ap.add_argument("--presets", default=None, help="room presets, e.g. 0,1 (default: all; quick: 0)")
    ap.add_argument("--only", default="clamp,levels,surround,spectra,rooms", help="parts to run")
    ap.add_argument("--self-check", action="store_true",
                    help="only check the echo-density reading on diffuse and sparse test tails (no decoder)")
    a = ap.parse_args()
    presets = [int(v) for v in a.presets.split(",")] if a.presets else ([0] if a.quick else [0, 1, 2, 3])
    parts = set(a.only.split(","))
    if a.quick:
        parts &= {"clamp", "levels"}
    if a.plots:
        os.makedirs(a.plots, exist_ok=True)
    rep = common.Report()
    if a.self_check:
        echo_self_check(rep)
        parts = set()
    with tempfile.TemporaryDirectory(prefix="soundq_upmix_") as work:
        ctx = Context(os.path.abspath(a.binary), work)
        if "clamp" in parts:
            check_clamping(ctx, rep, presets, a.quick)
        if "levels" in parts:
            check_levels(ctx, rep, presets, 4.0 if a.quick else 12.0, a.plots, a.quick)
        if "surround" in parts:
            check_surround(ctx, rep, 8.0)
        if "spectra" in parts:
            check_spectra(ctx, rep, presets, 4.0, a.plots)
        if "rooms" in parts:
            echo_self_check(rep)
            check_rooms(ctx, rep, presets, a.plots)
    bad = rep.failures()
    print(f"{len(rep.rows) - len(bad)} of {len(rep.rows)} figures meet their goals")
    for r in bad:
        print(f"  missed: {r[0]} = {r[1]:.3g} {r[2]} (goal {r[3]})" if isinstance(r[1], float) else
              f"  missed: {r[0]} = {r[1]} (goal {r[3]})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
