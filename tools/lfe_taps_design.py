#!/usr/bin/env python3
# Designs the LFE interpolation stages (offline; standard library only).
#
# Every stage is a minimum-phase low-pass interpolator: a Kaiser-windowed
# linear-phase prototype of 2n-1 taps (DC gain M^2) is turned into n
# minimum-phase taps (cepstral method, magnitude = square root of the
# prototype's), then refined by a constrained least-squares fit: follow the
# prototype's complex response in the passband (and, lightly, across the
# transition), suppress the image band, keep each polyphase branch summing to
# exactly 1 (DC gain M, no DC leaking into the images), and hold the taps that
# the format fixes. The result is rounded to single precision.
#
# Usage: python3 lfe_taps_design.py > taps.txt   (then paste into lfe_taps.cpp)
import math, cmath, struct, sys


def fft(a, inv=False):
    n = len(a); a = list(a)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit; bit >>= 1
        j |= bit
        if i < j: a[i], a[j] = a[j], a[i]
    length = 2
    sgn = 1 if inv else -1
    while length <= n:
        w = cmath.exp(sgn*2j*math.pi/length)
        half = length//2
        ws = [w**k for k in range(half)]
        for i in range(0, n, length):
            for k in range(half):
                u = a[i+k]; v = a[i+k+half]*ws[k]
                a[i+k] = u+v; a[i+k+half] = u-v
        length <<= 1
    if inv: a = [x/n for x in a]
    return a

def minimum_phase(h, n_fft=None):
    L = len(h)
    if n_fft is None:
        n_fft = 2 ** int(math.ceil(math.log2(2*(L-1)/0.01)))
    H = fft([complex(v) for v in h] + [0j]*(n_fft-L))
    mag = [abs(x) for x in H]
    mn = min(m for m in mag if m > 0)
    lg = [0.5*math.log(m + 1e-7*mn) for m in mag]
    c = [x.real for x in fft([complex(v) for v in lg], inv=True)]
    win = [0.0]*n_fft; win[0] = 1; stop = (L+1)//2
    for k in range(1, stop): win[k] = 2
    if L % 2: win[stop] = 1
    c = [complex(a*b) for a, b in zip(c, win)]
    E = fft(c)
    hm = fft([cmath.exp(x) for x in E], inv=True)
    n_out = L//2 + L % 2
    return [x.real for x in hm[:n_out]]

def window(name, N, beta=None):
    if name == 'hamming': return [0.54 - 0.46*math.cos(2*math.pi*k/(N-1)) for k in range(N)]
    if name == 'hann': return [0.5 - 0.5*math.cos(2*math.pi*k/(N-1)) for k in range(N)]
    if name == 'blackman': return [0.42 - 0.5*math.cos(2*math.pi*k/(N-1)) + 0.08*math.cos(4*math.pi*k/(N-1)) for k in range(N)]
    if name == 'kaiser':
        def i0(x):
            s = 1; t = 1; k = 1
            while t > 1e-17*s:
                t *= (x/(2*k))**2; s += t; k += 1
            return s
        return [i0(beta*math.sqrt(max(0.0, 1-(2*k/(N-1)-1)**2)))/i0(beta) for k in range(N)]

def firwin(N, cutoff, win):
    # cutoff in Nyquist-normalized units, unity DC gain
    m = (N-1)/2
    h = []
    for k in range(N):
        x = k - m
        h.append(cutoff if x == 0 else math.sin(math.pi*cutoff*x)/(math.pi*x))
    h = [a*b for a, b in zip(h, win)]
    s = sum(h)
    return [v/s for v in h]


def cosint(m, a, b):
    if m == 0: return b - a
    return (math.sin(m*b) - math.sin(m*a)) / m

def solve(A, y):
    n = len(A)
    M = [row[:] + [y[i]] for i, row in enumerate(A)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(M[r][c]))
        M[c], M[p] = M[p], M[c]
        piv = M[c][c]
        for r in range(c+1, n):
            f = M[r][c] / piv
            if f != 0.0:
                Mr = M[r]; Mc = M[c]
                for k in range(c, n+1): Mr[k] -= f * Mc[k]
    x = [0.0]*n
    for r in range(n-1, -1, -1):
        s = M[r][n] - sum(M[r][k]*x[k] for k in range(r+1, n))
        x[r] = s / M[r][r]
    return x

def response(h, f):
    w = 2*math.pi*f
    re = sum(v*math.cos(w*k) for k, v in enumerate(h)); im = -sum(v*math.sin(w*k) for k, v in enumerate(h))
    return math.hypot(re, im)

def db(x): return 20*math.log10(max(x, 1e-30))


def f32(x): return struct.unpack('f', struct.pack('f', x))[0]

def ls_design(n, M, ref, passes, stops, ws, eps, fixed, trans_w=0.0):
    P = [(2*math.pi*a, 2*math.pi*b) for a, b in passes]
    S = [(2*math.pi*a, 2*math.pi*b) for a, b in stops]
    # Between the pass and the stop bands the reference response is followed
    # with a lighter weight, so that the transition stays well behaved.
    T = []
    if trans_w > 0 and passes and stops:
        T = [(2*math.pi*passes[-1][1], 2*math.pi*stops[0][0])]
    def band(m, B): return sum(cosint(m, a, b) for a, b in B)
    qp = {m: band(m, P) + trans_w*band(m, T) for m in range(-2*n, 2*n)}
    qs = {m: band(m, S) for m in range(-2*n, 2*n)}
    Q = [[qp[k-l] + ws*qs[k-l] + (eps if k == l else 0.0) for l in range(n)] for k in range(n)]
    p = [sum(ref[m]*qp[k-m] for m in range(n)) + eps*ref[k] for k in range(n)]
    free = [k for k in range(n) if k not in fixed]
    idx = {k: i for i, k in enumerate(free)}
    nf = len(free)
    rows = []; rhs = []
    for i in range(M):
        row = [0.0]*nf; r = 1.0
        for k in range(i, n, M):
            if k in fixed: r -= fixed[k]
            else: row[idx[k]] = 1.0
        rows.append(row); rhs.append(r)
    nc = len(rows)
    A = [[0.0]*(nf+nc) for _ in range(nf+nc)]
    y = [0.0]*(nf+nc)
    for a_, k in enumerate(free):
        for b_, l in enumerate(free): A[a_][b_] = Q[k][l]
        y[a_] = p[k] - sum(Q[k][l]*v for l, v in fixed.items())
    for c, row in enumerate(rows):
        for a_ in range(nf):
            A[nf+c][a_] = row[a_]; A[a_][nf+c] = row[a_]
        y[nf+c] = rhs[c]
    x = solve(A, y)
    return [fixed[k] if k in fixed else x[idx[k]] for k in range(n)]

def stage(name, n, M, cut, beta, passes, stops, ws=100.0, eps=1e-3, fixed=None, trans_w=0.0):
    fixed = fixed or {}
    if len(fixed) == n:
        h = [fixed[k] for k in range(n)]
    else:
        lin = [M*M*v for v in firwin(2*n-1, cut, window('kaiser', 2*n-1, beta))]
        ref = minimum_phase(lin, 4096)
        h = ls_design(n, M, ref, passes, stops, ws, eps, fixed, trans_w)
    h = [f32(v) for v in h]
    for k, v in fixed.items(): assert h[k] == f32(v)
    # metrics
    sums = [sum(h[k] for k in range(i, n, M)) for i in range(M)]
    grid = lambda a, b: [a + (b-a)*t/200 for t in range(201)]
    pdev = max(abs(db(response(h, f)/M)) for a, b in passes for f in grid(a, b))
    satt = max(db(response(h, f)/M) for a, b in stops for f in grid(a, b))
    e = [v*v for v in h]; half = sum(e[:(n+1)//2])/sum(e)
    pk = max(range(n), key=lambda k: abs(h[k]))
    print(f"{name}: n={n} M={M} phase sums-1={[f'{s-1:.1e}' for s in sums]} pass dev={pdev:.3f} dB stop max={satt:.1f} dB energy first half={half:.4f} peak={pk}", file=sys.stderr)
    return name, M, h

# Taps every decoder of the format shares: the first and last taps of the
# 160-family's first stage, the head and peak of its 5x stage, and its last
# 7-tap stage in full. The least-squares fit holds them and designs the rest.
G67 = {0: 0.0122125233, 1: 0.0876553431, 2: 0.299147666, 3: 0.617248237, 4: 0.799837649, 5: 0.563655496,
       65: -4.25705639e-06, 66: 5.93111565e-07}
G33 = {0: 0.00226445124, 1: 0.013377415, 2: 0.0464085937, 8: 0.953742385}
G7 = [0.235777438, 0.811688185, 0.913773894, 0.245373681, -0.16612944, -0.0570618957, 0.0165780969]

# Per stage: name, taps, factor, prototype cutoff (of the output Nyquist
# frequency) and Kaiser beta, passband and stopband edges (cycles per output
# sample), stopband weight, fixed taps.
def run(which):
    st = []
    if which in ('40', 'all'):
        st.append(stage('w40_s1_87x2', 87, 2, 0.46, 16.0, [(0, 0.19)], [(0.265, 0.5)]))
        st.append(stage('w40_s2_23x2', 23, 2, 0.46, 12.0, [(0, 0.095)], [(0.36, 0.5)]))
        st.append(stage('w40_s3_15x2', 15, 2, 0.46, 9.0, [(0, 0.0475)], [(0.43, 0.5)]))
        st.append(stage('w40_s4_33x5', 33, 5, 0.16, 13.0, [(0, 0.0095)], [(0.18, 0.5)], ws=100.0))
        st.append(stage('w40_s5_7x2', 7, 2, 0.40, 5.0, [(0, 0.00475)], [(0.49, 0.5)]))
    if which in ('160', 'all'):
        st.append(stage('w160_s1_67x2', 67, 2, 0.47, 16.0, [(0, 0.19)], [(0.285, 0.5)], ws=1000.0, fixed=G67, trans_w=1.0))
        st.append(stage('w160_s2_27x2', 27, 2, 0.46, 13.0, [(0, 0.095)], [(0.36, 0.5)]))
        st.append(stage('w160_s3_15x2', 15, 2, 0.44, 8.5, [(0, 0.0475)], [(0.43, 0.5)]))
        st.append(stage('w160_s4_33x5', 33, 5, 0.15, 14.0, [(0, 0.0095)], [(0.18, 0.5)], ws=100.0, fixed=G33))
        st.append(stage('w160_s5_7x2', 7, 2, 0.39, 4.5, [(0, 0.00475)], [(0.49, 0.5)]))
        st.append(stage('w160_s6_7x2', 7, 2, 0, 0, [(0, 0.0024)], [(0.497, 0.5)], fixed=dict(enumerate(G7))))
        st.append(stage('w160_s7_7x2', 7, 2, 0.37, 4.0, [(0, 0.0012)], [(0.498, 0.5)]))
        st.append(stage('w160_s8_7x2', 7, 2, 0.36, 3.5, [(0, 0.0006)], [(0.499, 0.5)]))
    return st

CXX_NAMES = {
    'w40_s1_87x2': 'kW40Stage1', 'w40_s2_23x2': 'kW40Stage2', 'w40_s3_15x2': 'kW40Stage3',
    'w40_s4_33x5': 'kW40Stage4', 'w40_s5_7x2': 'kW40Stage5',
    'w160_s1_67x2': 'kW160Stage1', 'w160_s2_27x2': 'kW160Stage2', 'w160_s3_15x2': 'kW160Stage3',
    'w160_s4_33x5': 'kW160Stage4', 'w160_s5_7x2': 'kW160Stage5', 'w160_s6_7x2': 'kW160Stage6',
    'w160_s7_7x2': 'kW160Stage7', 'w160_s8_7x2': 'kW160Stage8',
}

if __name__ == '__main__':
    # Prints the tap arrays of lfe_taps.cpp; the design report goes to stderr.
    for name, M, h in run('all'):
        print(f"// {name}: {len(h)} taps, factor {M}")
        print(f"constexpr float {CXX_NAMES[name]}[{len(h)}] = {{")
        vals = [('%.9g' % v) + 'f' for v in h]
        for i in range(0, len(vals), 4):
            print('    ' + ', '.join(vals[i:i+4]) + ',')
        print('};')
