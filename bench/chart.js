'use strict';
// An SVG chart of median latency against corpus size, log scales on both axes:
// one panel per kind of search, one line per system.
const COLOURS = { hybridstore: '#d62728', usearch: '#1f77b4', usearchOne: '#6baed6', hnswlib: '#2ca02c', minisearch: '#9467bd', orama: '#ff7f0e', bandwidth: '#555555' };

const PANELS = [
  { title: 'Vector search, k = 10', lines: [['hybridstore', 'vector'], ['usearch', 'vector'], ['usearchOne', 'vectorOneThread'], ['hnswlib', 'vector'], ['bandwidth']] },
  { title: 'Keyword search, top 10', lines: [['hybridstore', 'keywordTop10'], ['minisearch', 'keywordTop10'], ['orama', 'keywordTop10']] },
  { title: 'Hybrid search, k = 10', lines: [['hybridstore', 'hybrid'], ['orama', 'hybrid']] },
];

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');

function svgChart(results, names) {
  const sizes = Object.keys(results.sizes).map(Number).sort((a, b) => a - b);
  const W = 340, H = 260, M = { l: 52, r: 24, t: 28, b: 40 };
  const width = W * PANELS.length, height = H + 70;
  const label = (key) => (key === 'usearchOne' ? 'usearch, 1 thread' : key === 'bandwidth' ? 'bandwidth pass' : names[key] ?? key);
  const parts = [`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" font-family="sans-serif" font-size="11">`,
    `<rect width="${width}" height="${height}" fill="white"/>`];
  const legend = new Set();
  PANELS.forEach((panel, p) => {
    const series = panel.lines.map(([key, op]) => {
      const points = sizes.map((n) => {
        const row = results.sizes[n];
        const s = key === 'bandwidth' ? row.bandwidth : row.systems[key === 'usearchOne' ? 'usearch' : key]?.ops[op];
        return s ? [n, s.median] : null;
      }).filter(Boolean);
      return { key, points };
    }).filter((s) => s.points.length);
    const ys = series.flatMap((s) => s.points.map((pt) => pt[1]));
    if (!ys.length) return;
    const y0 = Math.floor(Math.log10(Math.min(...ys))), y1 = Math.ceil(Math.log10(Math.max(...ys)));
    const x0 = Math.log10(sizes[0]), x1 = Math.log10(sizes[sizes.length - 1]);
    const ox = p * W;
    const px = (n) => ox + M.l + (x1 === x0 ? 0.5 : (Math.log10(n) - x0) / (x1 - x0)) * (W - M.l - M.r);
    const py = (ms) => M.t + (1 - (Math.log10(ms) - y0) / Math.max(1, y1 - y0)) * (H - M.t - M.b);
    parts.push(`<text x="${ox + W / 2}" y="16" text-anchor="middle" font-weight="bold">${esc(panel.title)}</text>`);
    for (let e = y0; e <= y1; e++) {
      const y = py(10 ** e);
      parts.push(`<line x1="${ox + M.l}" x2="${ox + W - M.r}" y1="${y}" y2="${y}" stroke="#ddd"/>`);
      parts.push(`<text x="${ox + M.l - 4}" y="${y + 4}" text-anchor="end">${10 ** e >= 1 ? 10 ** e : (10 ** e).toFixed(-e)} ms</text>`);
    }
    for (const n of sizes) {
      parts.push(`<line x1="${px(n)}" x2="${px(n)}" y1="${M.t}" y2="${H - M.b}" stroke="#eee"/>`);
      parts.push(`<text x="${px(n)}" y="${H - M.b + 14}" text-anchor="middle">${n >= 1e6 ? n / 1e6 + 'M' : n / 1e3 + 'k'}</text>`);
    }
    parts.push(`<text x="${ox + W / 2}" y="${H - 8}" text-anchor="middle">documents</text>`);
    for (const s of series) {
      legend.add(s.key);
      const d = s.points.map(([n, ms], i) => `${i ? 'L' : 'M'}${px(n).toFixed(1)},${py(ms).toFixed(1)}`).join(' ');
      const dash = s.key === 'bandwidth' ? ' stroke-dasharray="4 3"' : '';
      parts.push(`<path d="${d}" fill="none" stroke="${COLOURS[s.key]}" stroke-width="2"${dash}/>`);
      for (const [n, ms] of s.points) parts.push(`<circle cx="${px(n).toFixed(1)}" cy="${py(ms).toFixed(1)}" r="3" fill="${COLOURS[s.key]}"/>`);
    }
  });
  [...legend].forEach((key, i) => {
    const x = 20 + (i % 7) * 140, y = H + 20 + Math.floor(i / 7) * 18;
    parts.push(`<rect x="${x}" y="${y - 8}" width="14" height="4" fill="${COLOURS[key]}"/><text x="${x + 20}" y="${y - 3}">${esc(label(key))}</text>`);
  });
  const m = results.machine;
  parts.push(`<text x="20" y="${height - 8}" fill="#555">${esc(`${m.model}, ${m.parallelism} threads, Node ${m.node}; dimension ${results.dimension}; median of up to ${results.queries} queries`)}</text>`);
  parts.push('</svg>');
  return parts.join('\n') + '\n';
}

module.exports = { svgChart };
