// The spectrum of the page's own sources (a chosen file, the microphone),
// computed as the core computes its frames: the last 2048 samples under a
// periodic Blackman window, a radix-2 transform, and magnitudes scaled so that
// a sine of amplitude A on a bin's centre reads about A.
export const SAMPLES = 2048;
export const BINS = 1024;
const SCALE = 2 / (0.42 * SAMPLES);

const WINDOW = (() => {
  const w = new Float32Array(SAMPLES);
  for (let n = 0; n < SAMPLES; n++) {
    const x = (2 * Math.PI * n) / SAMPLES;
    w[n] = 0.42 - 0.5 * Math.cos(x) + 0.08 * Math.cos(2 * x);
  }
  return w;
})();

const REVERSED = (() => {
  const r = new Uint16Array(SAMPLES);
  const bits = Math.log2(SAMPLES);
  for (let i = 0; i < SAMPLES; i++) {
    let v = 0;
    for (let b = 0; b < bits; b++) v |= ((i >> b) & 1) << (bits - 1 - b);
    r[i] = v;
  }
  return r;
})();

const re = new Float64Array(SAMPLES);
const im = new Float64Array(SAMPLES);

// The magnitudes of bins 0..1023 of the last 2048 samples, into `out`.
export function spectrum(samples: Float32Array, out: Float32Array = new Float32Array(BINS)): Float32Array {
  for (let i = 0; i < SAMPLES; i++) {
    const j = REVERSED[i];
    re[j] = (samples[i] ?? 0) * WINDOW[i];
    im[j] = 0;
  }
  for (let len = 2; len <= SAMPLES; len <<= 1) {
    const half = len >> 1;
    const theta = (-2 * Math.PI) / len;
    const c = Math.cos(theta);
    const s = Math.sin(theta);
    for (let start = 0; start < SAMPLES; start += len) {
      let wr = 1;
      let wi = 0;
      for (let j = 0; j < half; j++) {
        const a = start + j;
        const b = a + half;
        const tr = wr * re[b] - wi * im[b];
        const ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const next = wr * c - wi * s;
        wi = wi * c + wr * s;
        wr = next;
      }
    }
  }
  for (let k = 0; k < BINS; k++) out[k] = Math.sqrt(re[k] * re[k] + im[k] * im[k]) * SCALE;
  return out;
}
