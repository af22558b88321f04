#!/usr/bin/python3
"""Measures the binaural renderer's sound quality against written goals.

Renders test signals through the real decoder binary (--binaural with every
--room-preset and the two HRTF banks; the signals go in as lossless codec
streams made by our encoder), compares the results with the measured
head responses that the bank generator reads through libmysofa, prints every
figure beside its goal with PASS or FAIL, and draws the pictures an engineer
would look at. Exit status 0 when every goal is met, 1 when one is not, 2 on
a usage or tool error.

    /usr/bin/python3 tools/soundq/binaural.py [--build build/release] [--out DIR]

Needs the Debian packages python3-numpy, python3-scipy and python3-matplotlib.
Self-contained on purpose: it shares no code with the upmix measurements.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

RATE = 48000
FULL_SCALE = 8388608.0  # 24-bit
# 7.1 with four heights in the order of a 12-channel WAV without a channel
# mask: (name, azimuth, elevation). LB/RB have no response of their own.
LAYOUT = [("FL", 30, 0), ("FR", -30, 0), ("C", 0, 0), ("LFE", 0, 0), ("LB", None, None), ("RB", None, None),
          ("LS", 110, 0), ("RS", -110, 0), ("HL", 30, 35), ("HR", -30, 35), ("HLS", 110, 35),
          ("HRS", -110, 35)]
CH = {name: i for i, (name, _, _) in enumerate(LAYOUT)}
SPEAKERS = [i for i, (n, az, _) in enumerate(LAYOUT) if az is not None and n != "LFE"]
LFE = CH["LFE"]
CENTRE = CH["C"]
# Power weight of each response in uncorrelated programme on all channels:
# the back pair plays through the side responses at -3 dB.
WEIGHT = {CH["LS"]: 1.5, CH["RS"]: 1.5}
ROOMS = ["HOME", "CONCERT", "LOUNGE", "CINEMA"]
STATED_DRR_DB = {"HOME": 6.0, "CONCERT": -2.0, "LOUNGE": 3.0, "CINEMA": 0.0}
BANKS = [(0, "bank 0 (HPv2)"), (1, "bank 1 (Generic2)")]
IR_LENGTH = 8192
SPACING = 12000        # frames between the impulses of consecutive channels
DIRECT = 96            # samples from the onset counted as direct sound
SPECTRUM_WINDOW = 384  # direct-path window for spectra and cues (the large room is free of reflections for longer)
TAIL_END = (6144, 7168)  # where "the end of the bank" is judged
COHERENCE_SPAN = (2400, 6720)  # 50..140 ms: the diffuse tail


class Report:
    def __init__(self):
        self.failures = 0
        self.lines = 0

    def section(self, title):
        print(f"\n== {title}")

    def check(self, name, value, goal, ok, unit=""):
        self.lines += 1
        if not ok:
            self.failures += 1
        print(f"  {name:<46} {value:>10}{unit:<4} goal {goal:<22} {'PASS' if ok else 'FAIL'}")


# ------------------------------------------------------------------ files
def write_wav24(path, data):
    """data: frames x channels float in [-1, 1)."""
    frames, channels = data.shape
    ints = np.clip(np.round(data * FULL_SCALE), -FULL_SCALE, FULL_SCALE - 1).astype("<i4")
    raw = ints.reshape(-1).view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * channels * 3, channels * 3, 24)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(raw)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(raw)) + raw)


def read_wav24(path):
    """Returns frames x channels int32 samples of a 24-bit PCM WAV."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] not in (b"RIFF", b"RF64") or blob[8:12] != b"WAVE":
        raise RuntimeError(f"{path}: not a WAV file")
    pos, channels, bits, data = 12, 0, 0, None
    while pos + 8 <= len(blob):
        cid, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = blob[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            channels, bits = struct.unpack("<H", body[2:4])[0], struct.unpack("<H", body[14:16])[0]
        elif cid == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if data is None or bits != 24:
        raise RuntimeError(f"{path}: expected 24-bit PCM")
    b = np.frombuffer(data[:len(data) - len(data) % (3 * channels)], dtype=np.uint8).reshape(-1, 3)
    v = b[:, 0].astype(np.int32) | (b[:, 1].astype(np.int32) << 8) | (b[:, 2].astype(np.int32) << 16)
    v = np.where(v & 0x800000, v - 0x1000000, v)
    return v.reshape(-1, channels)


def read_measured(path):
    """The measured set as the generator reads it: azimuth, elevation (deg) and
    responses (count x 2 x length) at 48 kHz."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:8] != b"AROKHRTF":
        raise RuntimeError(f"{path}: not a measured-set dump")
    count, length = struct.unpack("<II", blob[8:16])
    rec = np.frombuffer(blob[16:], dtype="<f4").reshape(count, 2 + 2 * length).astype(np.float64)
    return rec[:, 0], rec[:, 1], rec[:, 2:].reshape(count, 2, length)


def run_tool(cmd):
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({run.returncode}): {run.stderr.strip()[-400:]}")


def encode(tools, wav):
    """The test signal as a lossless codec stream: the decoder takes a plain
    multichannel WAV only as upmixer input, while the codec road hands the
    twelve channels to the renderer exactly as written."""
    mp4 = wav[:-4] + ".mp4"
    run_tool([tools["encoder"], "codec", "-i", wav, "-o", mp4])
    return mp4


def render(tools, src, dst, room, hrtf):
    run_tool([tools["decoder"], "-i", src, "-o", dst, "--binaural", "--room-preset", str(room),
              "--hrtf-preset", str(hrtf)])
    return read_wav24(dst)


# ------------------------------------------------------------------ signals
def pink(frames, rng):
    """Pink noise by filtering white noise (-3 dB/octave over the audio band)."""
    b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
    a = [1, -2.494956002, 2.017265875, -0.522189400]
    x = signal.lfilter(b, a, rng.standard_normal(frames + 4800))[4800:]
    return x / np.sqrt(np.mean(x * x))


def k_weight(x):
    b1, a1 = [1.53512485958697, -2.69169618940638, 1.19839281085285], [1.0, -1.69065929318241, 0.73248077421585]
    b2, a2 = [1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621]
    return signal.lfilter(b2, a2, signal.lfilter(b1, a1, x, axis=0), axis=0)


def loudness(stereo):
    """Programme loudness of stationary stereo (no gating needed), LKFS."""
    y = k_weight(stereo)
    return -0.691 + 10 * np.log10(np.sum(np.mean(y * y, axis=0)) + 1e-30)


def third_octaves(lo, hi):
    return [f for f in 1000 * 2.0 ** (np.arange(-30, 15) / 3) if lo * 0.95 <= f <= hi * 1.05]


def band_power(power, n, centres, width=1 / 6):
    """Mean power per band (centre * 2^+-width) of bins 0..n/2 of an n-point transform."""
    f = np.arange(len(power)) * RATE / n
    out = []
    for c in centres:
        sel = (f >= c * 2 ** -width) & (f < c * 2 ** width)
        if not sel.any():
            sel = np.abs(f - c) == np.min(np.abs(f - c))
        out.append(np.mean(power[sel]))
    return np.array(out)


def octave_ild(power, n, centre):
    """Interaural level difference in an octave: the mean over its bins of the
    level difference in dB, so that a filter common to both ears cancels."""
    f = np.arange(power.shape[1]) * RATE / n
    sel = (f >= centre / np.sqrt(2)) & (f < centre * np.sqrt(2))
    return np.mean(db(power[0][sel]) - db(power[1][sel]))


def onset(h, frac=0.05):
    return int(np.argmax(np.abs(h) >= frac * np.max(np.abs(h))))


def direct_window(pair, start, length=SPECTRUM_WINDOW):
    """Both ears from `start`, `length` samples with a half-Hann end taper."""
    w = np.ones(length)
    taper = length // 4
    w[-taper:] = 0.5 + 0.5 * np.cos(np.pi * np.arange(1, taper + 1) / taper)
    out = np.zeros((2, length))
    seg = pair[:, start:start + length]
    out[:, :seg.shape[1]] = seg
    return out * w


def itd_seconds(pair, cutoff=1500.0, up=16):
    """Interaural delay (positive: right ear later): the peak of the two ears'
    cross-correlation below `cutoff` with every bin weighted alike (phase
    transform), to 1/up of a sample. A filter common to both ears, such as a
    set's equalisation, leaves it unchanged."""
    n = 2048
    L, R = np.fft.rfft(pair[0], n), np.fft.rfft(pair[1], n)
    f = np.arange(len(L)) * RATE / n
    cross = np.conj(L) * R
    c = np.fft.irfft(cross / np.maximum(np.abs(cross), 1e-30) * np.exp(-(f / cutoff) ** 4), n * up)
    span = 64 * up
    lags = np.concatenate([np.arange(0, span + 1), np.arange(-span, 0)])
    vals = np.concatenate([c[:span + 1], c[-span:]])
    i = int(np.argmax(vals))
    y0, y1, y2 = vals[i - 1], vals[i], vals[(i + 1) % len(vals)]
    den = y0 - 2 * y1 + y2
    frac = 0.5 * (y0 - y2) / den if den != 0 else 0.0
    return (lags[i] + frac) / up / RATE


# ------------------------------------------------------------------ reference
class Measured:
    def __init__(self, path):
        self.az, self.el, self.ir = read_measured(path)
        self.az = np.mod(self.az, 360.0)
        self.rings = np.unique(np.round(self.el, 2))

    def neighbours(self, az, el):
        """Measured directions around (az, el) with bilinear weights."""
        az = az % 360.0
        el = min(max(el, self.rings[0]), self.rings[-1])
        hi = int(np.searchsorted(self.rings, el - 1e-9))
        lo = hi if abs(self.rings[hi] - el) < 1e-9 else hi - 1
        out = []
        for r, wr in ([(lo, 1.0)] if lo == hi else
                      [(lo, (self.rings[hi] - el) / (self.rings[hi] - self.rings[lo])),
                       (hi, (el - self.rings[lo]) / (self.rings[hi] - self.rings[lo]))]):
            idx = np.where(np.abs(self.el - self.rings[r]) < 1e-6)[0]
            idx = idx[np.argsort(self.az[idx])]
            if len(idx) == 1:
                out.append((idx[0], wr))
                continue
            j = int(np.searchsorted(self.az[idx], az + 1e-9))
            a, b = idx[(j - 1) % len(idx)], idx[j % len(idx)]
            gap = (self.az[b] - self.az[a]) % 360.0 or 360.0
            wb = ((az - self.az[a]) % 360.0) / gap
            out += [(a, wr * (1 - wb)), (b, wr * wb)]
        return [(i, w) for i, w in out if w > 1e-9]

    def direct_power(self, az, el, n):
        """Direct-path power spectra (2 x bins) interpolated between measured
        neighbours in power, which needs no time alignment."""
        acc = 0
        for i, w in self.neighbours(az, el):
            pair = self.ir[i]
            win = direct_window(pair, min(onset(pair[0]), onset(pair[1])))
            acc = acc + w * np.abs(np.fft.rfft(win, n, axis=1)) ** 2
        return acc

    def itd(self, az, el):
        return sum(w * itd_seconds(direct_window(self.ir[i], min(onset(self.ir[i][0]), onset(self.ir[i][1]))))
                   for i, w in self.neighbours(az, el))

    def diffuse_coherence(self, n, centres):
        """Interaural coherence of a diffuse field around this head."""
        H = np.fft.rfft(self.ir, n, axis=2)
        cross = np.sum(H[:, 0] * np.conj(H[:, 1]), axis=0)
        pl, pr = np.sum(np.abs(H[:, 0]) ** 2, axis=0), np.sum(np.abs(H[:, 1]) ** 2, axis=0)
        return (band_power(cross.real, n, centres, 0.5) /
                np.sqrt(band_power(pl, n, centres, 0.5) * band_power(pr, n, centres, 0.5)))


# ------------------------------------------------------------------ measuring
def impulse_responses(tools, tmp, room, hrtf):
    """Renders one impulse per channel; returns channels x 2 x IR_LENGTH."""
    src = os.path.join(tmp, "impulses.mp4")
    if not os.path.exists(src):
        x = np.zeros((SPACING * len(LAYOUT), len(LAYOUT)))
        for c in range(len(LAYOUT)):
            x[c * SPACING + 100, c] = 0.5
        write_wav24(src[:-4] + ".wav", x)
        encode(tools, src[:-4] + ".wav")
    y = render(tools, src, os.path.join(tmp, f"imp_{room}_{hrtf}.wav"), room, hrtf) / FULL_SCALE / 0.5
    out = np.zeros((len(LAYOUT), 2, IR_LENGTH))
    for c in range(len(LAYOUT)):
        seg = y[c * SPACING + 100:c * SPACING + 100 + IR_LENGTH].T
        out[c, :, :seg.shape[1]] = seg
    return out


def pink_test(tools, tmp, room, hrtf, seconds):
    src = os.path.join(tmp, "pink.mp4")
    if not os.path.exists(src):
        rng = np.random.default_rng(20261216)
        x = np.zeros((int(seconds * RATE), len(LAYOUT)))
        for c in range(len(LAYOUT)):
            if c != LFE:
                x[:, c] = 0.1 * pink(x.shape[0], rng)  # -20 dBFS RMS
        write_wav24(src[:-4] + ".wav", x)
        encode(tools, src[:-4] + ".wav")
    y = render(tools, src, os.path.join(tmp, f"pink_{room}_{hrtf}.wav"), room, hrtf)
    clamped = int(np.sum(np.abs(y) >= FULL_SCALE - 1))
    peak = 20 * np.log10(np.max(np.abs(y)) / FULL_SCALE + 1e-30)
    return clamped, peak, loudness(y / FULL_SCALE)


def db(x):
    return 10 * np.log10(np.maximum(x, 1e-30))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release", help="build directory holding src/arok3d-decode")
    ap.add_argument("--out", default="soundq-binaural", help="directory for the pictures")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of the pink-noise test")
    ap.add_argument("--no-pictures", action="store_true")
    args = ap.parse_args()
    tools = {"decoder": os.path.join(args.build, "src", "arok3d-decode"),
             "encoder": os.path.join(args.build, "src", "arok3d-encode")}
    generator = os.path.join(args.build, "tools", "gen_ir_bank")
    for p in (*tools.values(), generator):
        if not os.access(p, os.X_OK):
            print(f"binaural.py: {p} not found; build first", file=sys.stderr)
            return 2
    rep = Report()
    with tempfile.TemporaryDirectory(prefix="soundq-binaural-") as tmp:
        dump = os.path.join(tmp, "measured.bin")
        subprocess.run([generator, "--measured", dump], check=True)
        ref = Measured(dump)
        irs = {}
        pinks = {}
        for hrtf, _ in BANKS:
            for room in range(len(ROOMS)):
                irs[hrtf, room] = impulse_responses(tools, tmp, room, hrtf)
                pinks[hrtf, room] = pink_test(tools, tmp, room, hrtf, args.seconds)
        pictures = measure(rep, ref, irs, pinks)
    if not args.no_pictures:
        draw(args.out, ref, irs, pictures)
    print(f"\n{rep.lines - rep.failures} of {rep.lines} figures meet their goals")
    return 0 if rep.failures == 0 else 1


def measure(rep, ref, irs, pinks):
    pictures = {}
    rep.section("Level: 11 uncorrelated pink channels at -20 dBFS RMS (7.1 with four heights, LFE silent)")
    louds = {k: v[2] for k, v in pinks.items()}
    mean_loud = np.mean(list(louds.values()))
    for (hrtf, room), (clamped, peak, loud) in sorted(pinks.items()):
        tag = f"{BANKS[hrtf][1]} {ROOMS[room]}"
        rep.check(f"{tag}: clamped samples", f"{clamped}", "0", clamped == 0)
        rep.check(f"{tag}: peak", f"{peak:.2f}", "<= -1 dBFS", peak <= -1.0, " dB")
        rep.check(f"{tag}: loudness vs mean of presets", f"{loud - mean_loud:+.2f}", "within +-1 dB",
                  abs(loud - mean_loud) <= 1.0, " dB")

    n = 1024
    bands = third_octaves(500, 16000)
    cue_bands = third_octaves(1000, 16000)
    octaves = [250, 500, 1000, 2000, 4000, 8000]
    pictures["bands"] = bands
    for hrtf, name in BANKS:
        h = irs[hrtf, 1]  # the large room: the first reflection comes well after the direct sound
        bank_db, ref_db, bank_p, ref_p = {}, {}, {}, {}
        rep.section(f"{name}: direct path against the measured set")
        for c in SPEAKERS:
            spk, az, el = LAYOUT[c]
            pair = h[c]
            p = np.abs(np.fft.rfft(direct_window(pair, min(onset(pair[0]), onset(pair[1]))), n, axis=1)) ** 2
            q = ref.direct_power(az, el, n)
            bank_p[c], ref_p[c] = p, q
            bank_db[c] = np.array([db(band_power(p[e], n, bands)) for e in range(2)])
            ref_db[c] = np.array([db(band_power(q[e], n, bands)) for e in range(2)])
            itd = itd_seconds(direct_window(pair, min(onset(pair[0]), onset(pair[1]))))
            itd_ref = ref.itd(az, el)
            frontal = abs(az) <= 45
            tol = 20e-6 if frontal else 40e-6
            rep.check(f"{spk}: ITD error ({itd_ref * 1e6:+.0f} us measured)", f"{(itd - itd_ref) * 1e6:+.1f}",
                      f"within +-{tol * 1e6:.0f} us", abs(itd - itd_ref) <= tol, " us")
            ild = [octave_ild(p, n, o) for o in octaves]
            ild_ref = [octave_ild(q, n, o) for o in octaves]
            err = np.array(ild) - np.array(ild_ref)
            low_tol, high_tol = (1.0, 2.0) if hrtf == 0 else (2.0, 3.0)
            worst_low = np.max(np.abs(err[:-1]))
            rep.check(f"{spk}: octave ILD error 250 Hz-4 kHz (worst)", f"{worst_low:.2f}", f"<= {low_tol:.0f} dB",
                      worst_low <= low_tol, " dB")
            rep.check(f"{spk}: octave ILD error 8 kHz", f"{abs(err[-1]):.2f}", f"<= {high_tol:.0f} dB",
                      abs(err[-1]) <= high_tol, " dB")
        # The set's equalisation is common to every direction and judged by
        # the tonal balance; what is left per direction is the error.
        dev = np.array([bank_db[c] - ref_db[c] for c in SPEAKERS])
        common = dev.mean(axis=(0, 1))
        pictures[hrtf] = (bank_db, ref_db, common)
        if hrtf == 0:
            for k, c in enumerate(SPEAKERS):
                resid = dev[k] - common
                rms = np.sqrt(np.mean(resid ** 2))
                worst = np.max(np.abs(resid))
                rep.check(f"{LAYOUT[c][0]}: spectrum error RMS (both ears)", f"{rms:.2f}", "<= 1.5 dB", rms <= 1.5, " dB")
                rep.check(f"{LAYOUT[c][0]}: spectrum error worst third octave", f"{worst:.2f}", "<= 3 dB",
                          worst <= 3.0, " dB")

        def cue(spectra, pairs):
            v = []
            for a, b in pairs:
                for e in range(2):
                    v.append(db(band_power(spectra[a][e], n, cue_bands)) - db(band_power(spectra[b][e], n, cue_bands)))
            return np.concatenate(v)

        # Front against side-back at both heights; height against ear level.
        fb = [(CH[a], CH[b]) for a, b in (("FL", "LS"), ("FR", "RS"), ("HL", "HLS"), ("HR", "HRS"))]
        up = [(CH[a], CH[b]) for a, b in (("HL", "FL"), ("HR", "FR"), ("HLS", "LS"), ("HRS", "RS"))]
        cf = np.corrcoef(cue(bank_p, fb), cue(ref_p, fb))[0, 1]
        ce = np.corrcoef(cue(bank_p, up), cue(ref_p, up))[0, 1]
        rep.check("front/back cue correlation", f"{cf:.3f}", ">= 0.9", cf >= 0.9)
        goal = 0.9 if hrtf == 0 else 0.7
        rep.check("elevation cue correlation", f"{ce:.3f}", f">= {goal}", ce >= goal)

    nt = 65536
    tb_bands = third_octaves(63, 16000)
    coh_bands = [125, 250, 500, 1000, 2000, 4000, 8000]  # octaves
    diffuse = ref.diffuse_coherence(8192, coh_bands)
    pictures["coherence_ref"] = (coh_bands, diffuse)
    pictures["tonal"] = {}
    pictures["coherence"] = {}
    for hrtf, name in BANKS:
        for room in range(len(ROOMS)):
            h = irs[hrtf, room]
            tag = f"{name} {ROOMS[room]}"
            rep.section(f"{tag}: programme and room")
            power = sum(WEIGHT.get(c, 1.0) * np.abs(np.fft.rfft(h[c], nt, axis=1)) ** 2 for c in SPEAKERS)
            per_band = db(band_power(power.sum(axis=0), nt, tb_bands))
            ref_1k = db(band_power(power.sum(axis=0), nt, [1000])[0])
            rel = per_band - ref_1k
            pictures["tonal"][hrtf, room] = (tb_bands, rel)
            mid = [r for f, r in zip(tb_bands, rel) if f <= 10500]
            top = [r for f, r in zip(tb_bands, rel) if f > 10500]
            rep.check("pink tonal balance 63 Hz-10 kHz (worst)", f"{max(mid, key=abs):+.2f}", "within +-2 dB",
                      max(abs(v) for v in mid) <= 2.0, " dB")
            rep.check("pink tonal balance 12.5-16 kHz (worst)", f"{max(top, key=abs):+.2f}", "within +-3 dB",
                      max(abs(v) for v in top) <= 3.0, " dB")
            f = np.arange(nt // 2 + 1) * RATE / nt
            sub = db(np.max(power.sum(axis=0)[(f > 0) & (f < 10)])) - ref_1k
            rep.check("gain below 10 Hz vs 1 kHz", f"{sub:+.2f}", "<= 0 dB", sub <= 0.0, " dB")
            band = (f >= 30) & (f <= 80)
            lfe = db(np.sum(np.abs(np.fft.rfft(h[LFE], nt, axis=1))[:, band] ** 2))
            cen = db(np.sum(np.abs(np.fft.rfft(h[CENTRE], nt, axis=1))[:, band] ** 2))
            rep.check("LFE vs centre, 30-80 Hz", f"{lfe - cen:+.2f}", "+10 +-1 dB", abs(lfe - cen - 10) <= 1.0, " dB")
            worst_end = -1e9
            d_sum = r_sum = 0.0
            for c in SPEAKERS:
                e = h[c] ** 2
                direct = e[:, :DIRECT].sum()
                d_sum += direct
                r_sum += e[:, DIRECT:].sum()
                end = np.mean(e[:, TAIL_END[0]:TAIL_END[1]]) / np.mean(e[:, :DIRECT])
                worst_end = max(worst_end, db(end))
            rep.check("tail at the end of the bank vs direct", f"{worst_end:.1f}", "<= -40 dB", worst_end <= -40, " dB")
            drr = db(d_sum / r_sum)
            stated = STATED_DRR_DB[ROOMS[room]]
            rep.check(f"direct-to-reverberant ratio (stated {stated:+.0f} dB)", f"{drr:+.2f}", "within +-2 dB",
                      abs(drr - stated) <= 2.0, " dB")
            a, b = COHERENCE_SPAN
            H = np.fft.rfft(h[SPEAKERS, :, a:b], 8192, axis=2)
            cross = np.sum(H[:, 0] * np.conj(H[:, 1]), axis=0).real
            pl = np.sum(np.abs(H[:, 0]) ** 2, axis=0)
            pr = np.sum(np.abs(H[:, 1]) ** 2, axis=0)
            coh = band_power(cross, 8192, coh_bands, 0.5) / np.sqrt(band_power(pl, 8192, coh_bands, 0.5) *
                                                                    band_power(pr, 8192, coh_bands, 0.5))
            pictures["coherence"][hrtf, room] = coh
            worst = np.max(np.abs(coh - diffuse))
            rep.check("tail coherence vs diffuse, octaves 125 Hz-8 kHz", f"{worst:.3f}", "<= 0.15", worst <= 0.15)
    return pictures


def draw(out, ref, irs, pictures):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(out, exist_ok=True)
    bands = pictures["bands"]
    for hrtf, name in BANKS:
        bank_db, ref_db, common = pictures[hrtf]
        fig, axes = plt.subplots(3, 3, figsize=(13, 10), sharex=True)
        for ax, c in zip(axes.flat, SPEAKERS):
            for e, colour in ((0, "tab:blue"), (1, "tab:red")):
                ax.semilogx(bands, bank_db[c][e] - common, color=colour, label=f"{'left' if e == 0 else 'right'} ear")
                ax.semilogx(bands, ref_db[c][e], color=colour, linestyle="--", label="measured")
            ax.set_title(f"{LAYOUT[c][0]} ({LAYOUT[c][1]}/{LAYOUT[c][2]} deg)")
            ax.grid(True, which="both", alpha=0.3)
        axes[0][0].legend(fontsize=8)
        for ax in axes[-1]:
            ax.set_xlabel("Hz")
        fig.suptitle(f"{name}: direct path per loudspeaker (third octaves, common equalisation removed) "
                     "against the measured set")
        fig.tight_layout()
        fig.savefig(os.path.join(out, f"direct_bank{hrtf}.png"), dpi=90)
        plt.close(fig)
    fig, axes = plt.subplots(1, 2, figsize=(13, 5))
    for (hrtf, room), (b, rel) in pictures["tonal"].items():
        axes[0].semilogx(b, rel, label=f"bank {hrtf} {ROOMS[room]}")
    axes[0].axhspan(-2, 2, color="green", alpha=0.1)
    axes[0].set_title("pink tonal balance, dB re 1 kHz")
    axes[0].legend(fontsize=7)
    b, diffuse = pictures["coherence_ref"]
    axes[1].semilogx(b, diffuse, "k--", linewidth=2, label="diffuse field (measured set)")
    for (hrtf, room), coh in pictures["coherence"].items():
        axes[1].semilogx(b, coh, label=f"bank {hrtf} {ROOMS[room]}")
    axes[1].set_title("interaural coherence of the tail (50-140 ms)")
    axes[1].legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "tonal_coherence.png"), dpi=90)
    plt.close(fig)
    fig, axes = plt.subplots(1, 2, figsize=(13, 5), sharey=True)
    t = np.arange(IR_LENGTH) / RATE * 1000
    for hrtf, name in BANKS:
        for room in range(len(ROOMS)):
            e = (irs[hrtf, room][CENTRE] ** 2).sum(axis=0)
            edc = np.cumsum(e[::-1])[::-1]
            axes[hrtf].plot(t, db(edc / edc[0]), label=ROOMS[room])
        axes[hrtf].set_title(f"{name}: centre decay (backward integral)")
        axes[hrtf].set_xlabel("ms")
        axes[hrtf].set_ylim(-80, 2)
        axes[hrtf].grid(True, alpha=0.3)
        axes[hrtf].legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "decay.png"), dpi=90)
    plt.close(fig)
    print(f"\npictures: {out}/direct_bank0.png, direct_bank1.png, tonal_coherence.png, decay.png")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"binaural.py: {e}", file=sys.stderr)
        sys.exit(2)
