// The metrics view's two charts, drawn as SVG: a line chart of a series of numbers and a bar
// chart of labelled counts. Both scale to their box and draw a few axis marks.
'use strict';

const Charts = (() => {
  const NS = 'http://www.w3.org/2000/svg';
  const W = 560;
  const H = 240;
  const PAD = {left: 56, right: 16, top: 16, bottom: 32};

  function el(name, attrs, text) {
    const e = document.createElementNS(NS, name);
    for (const [k, v] of Object.entries(attrs || {})) {
      e.setAttribute(k, String(v));
    }
    if (text !== undefined) {
      e.textContent = text;
    }
    return e;
  }

  function frame(cls) {
    return el('svg', {class: 'chart ' + cls, viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none'});
  }

  // Rounds `max` up to a value that gives readable marks.
  function niceMax(max) {
    if (!(max > 0)) {
      return 1;
    }
    const step = Math.pow(10, Math.floor(Math.log10(max)));
    for (const m of [1, 2, 2.5, 5, 10]) {
      if (m * step >= max) {
        return m * step;
      }
    }
    return 10 * step;
  }

  function format(v) {
    if (v === 0) {
      return '0';
    }
    if (Math.abs(v) >= 1000) {
      return v.toFixed(0);
    }
    return Number(v.toPrecision(3)).toString();
  }

  function axes(svg, top) {
    const plotH = H - PAD.top - PAD.bottom;
    for (let i = 0; i <= 4; i++) {
      const y = PAD.top + plotH - (plotH * i) / 4;
      svg.appendChild(el('line', {class: 'grid', x1: PAD.left, x2: W - PAD.right, y1: y, y2: y}));
      svg.appendChild(el('text', {class: 'tick', x: PAD.left - 6, y: y + 4, 'text-anchor': 'end'},
                         format((top * i) / 4)));
    }
  }

  // `values`: numbers, oldest first.
  function line(values) {
    const svg = frame('line-chart');
    const top = niceMax(Math.max(0, ...values));
    axes(svg, top);
    const plotW = W - PAD.left - PAD.right;
    const plotH = H - PAD.top - PAD.bottom;
    const n = Math.max(values.length - 1, 1);
    const pts = values.map((v, i) => {
      const x = PAD.left + (plotW * i) / n;
      const y = PAD.top + plotH - (plotH * v) / top;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    });
    if (pts.length === 1) {
      pts.push(`${W - PAD.right},${pts[0].split(',')[1]}`);
    }
    if (pts.length) {
      const area = `${PAD.left},${PAD.top + plotH} ${pts.join(' ')} ${W - PAD.right},${PAD.top + plotH}`;
      svg.appendChild(el('polygon', {class: 'area', points: area}));
      svg.appendChild(el('polyline', {class: 'line', points: pts.join(' ')}));
    }
    return svg;
  }

  // `entries`: [label, count] pairs.
  function bars(entries) {
    const svg = frame('bar-chart');
    const top = niceMax(Math.max(0, ...entries.map((e) => e[1])));
    axes(svg, top);
    const plotW = W - PAD.left - PAD.right;
    const plotH = H - PAD.top - PAD.bottom;
    const slot = plotW / Math.max(entries.length, 1);
    entries.forEach(([label, count], i) => {
      const h = (plotH * count) / top;
      const x = PAD.left + slot * i + slot * 0.15;
      const cls = 'bar code-' + String(label).charAt(0);
      const bar = el('rect', {class: cls, x: x.toFixed(1), y: (PAD.top + plotH - h).toFixed(1),
                              width: (slot * 0.7).toFixed(1), height: h.toFixed(1)});
      bar.appendChild(el('title', {}, `${label}: ${count}`));
      svg.appendChild(bar);
      svg.appendChild(el('text', {class: 'label', x: (x + slot * 0.35).toFixed(1), y: H - 10,
                                  'text-anchor': 'middle'}, label === '' ? '(none)' : label));
    });
    return svg;
  }

  return {line, bars};
})();
