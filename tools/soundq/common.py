"""Shared helpers of the sound-quality tools: 24-bit WAV I/O, the channel
names from the decoder's XML sidecar, test signals, running the decoder, and
the figure table every tool prints.

Debian packages only: python3-numpy, python3-scipy (python3-matplotlib for
the pictures, imported by the tools that draw)."""

import os
import struct
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
from scipy import signal

FULL_SCALE = 8388608.0  # 2^23: 24-bit samples as fractions of full scale
MAX_SAMPLE = 8388607
MIN_SAMPLE = -8388608


def write_wav24(path, data, rate):
    """Writes float samples (frames x channels, full scale = 1.0) as 24-bit
    PCM; values are rounded and must already lie within full scale."""
    data = np.atleast_2d(np.asarray(data, dtype=np.float64).T).T
    ints = np.round(data * FULL_SCALE).astype(np.int64)
    if ints.max(initial=0) > MAX_SAMPLE or ints.min(initial=0) < MIN_SAMPLE:
        raise ValueError(f"{path}: test signal beyond full scale")
    frames, channels = ints.shape
    u = (ints & 0xFFFFFF).astype(np.uint32).reshape(-1)
    raw = np.empty(u.size * 3, dtype=np.uint8)
    raw[0::3] = u & 0xFF
    raw[1::3] = (u >> 8) & 0xFF
    raw[2::3] = (u >> 16) & 0xFF
    block = 3 * channels
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, 24)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + raw.size) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", raw.size) + raw.tobytes())


def read_wav(path):
    """Reads 16- or 24-bit PCM WAV (RIFF or RF64); returns (int32 samples
    frames x channels, rate)."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] not in (b"RIFF", b"RF64") or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, channels, rate, bits, data = 12, None, None, None, None
    while pos + 8 <= len(blob):
        cid = blob[pos:pos + 4]
        size = struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        body = pos + 8
        if cid == b"fmt ":
            _, channels, rate, _, _, bits = struct.unpack("<HHIIHH", blob[body:body + 16])
        elif cid == b"data":
            if size == 0xFFFFFFFF:
                size = len(blob) - body
            data = blob[body:body + size]
        pos = body + size + (size & 1)
    if data is None or channels is None:
        raise ValueError(f"{path}: no fmt or data chunk")
    width = bits // 8
    raw = np.frombuffer(data[:len(data) // (width * channels) * width * channels], dtype=np.uint8)
    if width == 3:
        v = raw[0::3].astype(np.int32) | (raw[1::3].astype(np.int32) << 8) | (raw[2::3].astype(np.int32) << 16)
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
    elif width == 2:
        v = raw.view("<i2").astype(np.int32)
    else:
        raise ValueError(f"{path}: {bits}-bit PCM not supported")
    return v.reshape(-1, channels), rate


def channel_names(xml_path):
    """Channel names of a decoded file in file order, from its XML sidecar."""
    root = ET.parse(xml_path).getroot()
    chans = sorted(root.findall("channel"), key=lambda c: int(c.get("index")))
    return [c.get("name") for c in chans]


def decode(binary, workdir, name, stereo, rate, args):
    """Writes `stereo` (frames x 2 floats) as a WAV, runs the decoder on it
    with `args`, and returns {channel name: float samples} plus the raw ints."""
    src = os.path.join(workdir, name + ".wav")
    out = os.path.join(workdir, name + "_out.wav")
    write_wav24(src, stereo, rate)
    cmd = [binary, "-i", src, "-o", out] + list(args)
    res = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if res.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({res.returncode}): {res.stderr.decode(errors='replace')}")
    ints, _ = read_wav(out)
    names = channel_names(os.path.join(workdir, name + "_out.xml"))
    for p in (src, out, os.path.join(workdir, name + "_out.xml")):
        os.remove(p)
    return {n: ints[:, i] for i, n in enumerate(names)}


# ------------------------------------------------------------------ signals

def pink(n, rng):
    """Pink (1/f power) Gaussian noise, unit RMS, 20 Hz .. Nyquist."""
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n)
    w = np.zeros_like(f)
    lo = 20.0 / 48000.0
    w[f >= lo] = 1.0 / np.sqrt(f[f >= lo])
    x = np.fft.irfft(spec * w, n)
    return x / np.sqrt(np.mean(x ** 2))


def white(n, rng):
    return rng.standard_normal(n)


def log_sweep(n, rate, f0=20.0, f1=20000.0):
    t = np.arange(n) / rate
    k = np.log(f1 / f0)
    T = n / rate
    return np.sin(2 * np.pi * f0 * T / k * (np.exp(t * k / T) - 1.0))


def speech_like(n, rate, rng):
    """A voice-like test signal: a glottal pulse train (100..220 Hz, gliding)
    through three moving formant resonators, gated into syllables. Peaky
    like real speech (crest factor about 15 dB)."""
    t = np.arange(n) / rate
    f0 = 150 + 50 * np.sin(2 * np.pi * 0.7 * t) + 20 * np.sin(2 * np.pi * 3.1 * t)
    phase = np.cumsum(f0) / rate
    pulses = np.diff(np.floor(phase), prepend=0.0)
    src = signal.lfilter([1.0], [1.0, -0.97], pulses) + 0.02 * rng.standard_normal(n)
    out = np.zeros(n)
    seg = rate // 10
    for start in range(0, n, seg):
        piece = src[start:start + seg]
        y = np.zeros_like(piece)
        for fc, bw in ((rng.uniform(300, 800), 80), (rng.uniform(900, 2200), 120), (rng.uniform(2400, 3200), 200)):
            r = np.exp(-np.pi * bw / rate)
            a = [1.0, -2 * r * np.cos(2 * np.pi * fc / rate), r * r]
            y += signal.lfilter([1.0 - r], a, piece)
        out[start:start + seg] = y
    syll = (np.sin(2 * np.pi * 4.0 * t) > -0.3).astype(float)
    env = signal.lfilter([0.002], [1, -0.998], syll)
    return out * env


def peak_normalise(x, dbfs):
    """Scales so that the largest |sample| of x (any shape) is at dbfs."""
    return x * (10 ** (dbfs / 20.0) / np.max(np.abs(x)))


# ------------------------------------------------------------------ analysis

def band_levels(x, ref, rate, fraction=6, f_lo=200.0, f_hi=16000.0, nperseg=16384):
    """Fractional-octave (1/fraction) band levels of x relative to ref (dB),
    from Welch spectra; bands with centres f_lo .. f_hi."""
    f, px = signal.welch(x, rate, nperseg=nperseg)
    _, pr = signal.welch(ref, rate, nperseg=nperseg)
    centres = f_lo * 2.0 ** (np.arange(0, 12 * fraction) / fraction)
    centres = centres[centres <= f_hi * 1.001]
    half = 0.5 / fraction
    out = []
    for fc in centres:
        m = (f >= fc * 2 ** (-half)) & (f < fc * 2 ** half)
        out.append(10 * np.log10(np.sum(px[m]) / np.sum(pr[m])))
    return centres, np.array(out)


def response_band_levels(*irs, rate=48000, fraction=6, f_lo=200.0, f_hi=16000.0):
    """Fractional-octave (1/fraction) band levels (dB) of the summed power
    response sum |H_i(f)|^2 of impulse responses `irs`: the output spectrum
    for uncorrelated white noise of unit level in every input. Bands with
    centres f_lo .. f_hi."""
    n = max(len(h) for h in irs)
    power = sum(np.abs(np.fft.rfft(h, n)) ** 2 for h in irs)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    centres = f_lo * 2.0 ** (np.arange(0, 12 * fraction) / fraction)
    centres = centres[centres <= f_hi * 1.001]
    half = 0.5 / fraction
    out = []
    for fc in centres:
        m = (f >= fc * 2 ** (-half)) & (f < fc * 2 ** half)
        out.append(10 * np.log10(np.mean(power[m])))
    return centres, np.array(out)


def max_xcorr(y, x, max_lag):
    """Largest |normalised cross-correlation| of y with x over lags
    -max_lag..max_lag (y later than x for positive lags)."""
    n = len(x)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    c = np.fft.irfft(np.fft.rfft(y, size) * np.conj(np.fft.rfft(x, size)), size)
    lags = np.concatenate([c[:max_lag + 1], c[-max_lag:]])
    return np.max(np.abs(lags)) / np.sqrt(np.sum(x ** 2) * np.sum(y ** 2))


def db(v):
    return 10 * np.log10(max(v, 1e-30))


class Report:
    """Collects figures with their goals and prints them as one table."""

    def __init__(self):
        self.rows = []

    def add(self, name, value, goal_text, ok, unit=""):
        self.rows.append((name, value, unit, goal_text, bool(ok)))
        mark = "pass" if ok else "FAIL"
        v = f"{value:.3g}" if isinstance(value, float) else str(value)
        print(f"  {name:<48} {v:>10} {unit:<4} goal {goal_text:<14} {mark}", flush=True)

    def failures(self):
        return [r for r in self.rows if not r[4]]
