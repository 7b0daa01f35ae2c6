// The live page of f401daq view: records arrive as Server-Sent Events, are kept in a ring of
// typed arrays and drawn with uPlot once per animation frame. Device time is the board's own
// timestamp (unwrapped by f401daq), so the time axis shows how the board sampled, whatever
// the delays of the host.
'use strict';

(() => {
  const CAPACITY = 1 << 16;         // records kept: over 2 minutes at 500/s
  const RATE_MIN = 1, RATE_MAX = 500, FPER_MIN = 1, FPER_MAX = 10;

  const $ = (id) => document.getElementById(id);

  // The records: device time in seconds and the value shown (volts in ADC mode, the table
  // value in table mode). NaN marks a gap, so that the line breaks there.
  const ring = { t: new Float64Array(CAPACITY), y: new Float64Array(CAPACITY), count: 0, start: 0 };
  let table = null;                 // the source of the records held: null before the first
  let vref = 3.3;
  let status = null;
  let skipped = 0;
  let seen = 0;                     // the feed's count of records, from the newest batch

  const view = {
    windowS: 10,
    paused: false,
    live: true,                     // follow the newest records
    min: 0, max: 10,                // the range shown when not live
    dirty: true,
  };
  const perf = { updates: 0, updateMs: 0, frames: 0, fps: 0, lastFpsAt: performance.now(), drawStart: 0,
                 lastUpdateMs: 0 };
  let shown = { first: NaN, last: NaN, count: 0, min: NaN, max: NaN, mean: NaN, from: NaN, to: NaN,
                envelope: false };

  // ---- the ring ----
  function push(t, y) {
    const i = (ring.start + ring.count) % CAPACITY;
    ring.t[i] = t;
    ring.y[i] = y;
    if (ring.count < CAPACITY) ring.count++;
    else ring.start = (ring.start + 1) % CAPACITY;
  }
  const at = (k) => (ring.start + k) % CAPACITY;
  const tAt = (k) => ring.t[at(k)];
  const yAt = (k) => ring.y[at(k)];
  // First index k with t >= x (device time only grows, so the ring is sorted).
  function lowerBound(x) {
    let lo = 0, hi = ring.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (tAt(mid) < x) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  function clear() { ring.count = 0; ring.start = 0; }
  const newest = () => (ring.count ? tAt(ring.count - 1) : 0);

  function onRecords(ev) {
    if (ev.table !== table) {
      clear();                      // another source: other units, another chart
      table = ev.table;
      setUnits();
    }
    skipped += ev.skipped;
    if (!ev.backlog) {
      seen = Math.max(seen, ev.seq + ev.t.length);
      $('ro-records').textContent = String(Math.max(seen, status ? status.records : 0));
    }
    let g = 0;
    for (let i = 0; i < ev.t.length; i++) {
      const t = ev.t[i] / 10000;
      if (ring.count && t < newest()) continue;  // kept sorted for the searches
      if (g < ev.gap.length && ev.gap[g] === i) {
        g++;
        if (ring.count) push((tAt(ring.count - 1) + t) / 2, NaN);
      }
      push(t, table ? ev.v[i] : (ev.v[i] * vref) / 4095);
    }
    view.dirty = true;
  }

  // ---- the chart ----
  const chartEl = $('chart');
  let plot = null;
  function makePlot() {
    const opts = {
      width: Math.max(300, chartEl.clientWidth - 2),
      height: 380,
      scales: { x: { time: false, auto: false }, y: { auto: false } },
      legend: { show: false },
      cursor: { drag: { x: true, y: false, setScale: false }, points: { show: false } },
      series: [{}, { label: 'value', stroke: '#2f5fb3', width: 1.25, spanGaps: false, points: { show: false } }],
      axes: [{ label: 'device time (s)' }, { label: table ? 'table value' : 'volts (V)', size: 70 }],
      hooks: {
        setSelect: [(u) => {
          if (u.select.width > 2) {
            view.min = u.posToVal(u.select.left, 'x');
            view.max = u.posToVal(u.select.left + u.select.width, 'x');
            view.live = false;
            view.dirty = true;
          }
          u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
        }],
        draw: [() => {
          if (perf.drawStart) {
            perf.lastUpdateMs = performance.now() - perf.drawStart;
            perf.updateMs += perf.lastUpdateMs;
            perf.updates++;
            perf.drawStart = 0;
          }
        }],
      },
    };
    if (plot) plot.destroy();
    plot = new uPlot(opts, [[], []], chartEl);
    view.dirty = true;
    if (view.paused) draw();       // a paused chart is not redrawn by the frames: draw it now
  }
  function setUnits() { makePlot(); }

  // The records in [from, to]: every one when they fit the pixel columns, else per column
  // the first, the lowest, the highest and the last (in time order), so that no spike is lost.
  function series(from, to, columns) {
    const k0 = Math.max(0, lowerBound(from) - 1);  // one before, so the line enters the window
    const k1 = Math.min(ring.count, lowerBound(to) + 1);
    const xs = [], ys = [];
    let n = 0, sum = 0, lo = Infinity, hi = -Infinity, first = NaN, last = NaN;
    for (let k = k0; k < k1; k++) {
      const t = tAt(k), y = yAt(k);
      if (t < from || t > to || Number.isNaN(y)) continue;
      n++; sum += y;
      if (y < lo) lo = y;
      if (y > hi) hi = y;
      if (n === 1) first = t;
      last = t;
    }
    const envelope = k1 - k0 > columns;
    if (!envelope) {
      for (let k = k0; k < k1; k++) {
        const y = yAt(k);
        xs.push(tAt(k));
        ys.push(Number.isNaN(y) ? null : y);
      }
    } else {
      const span = (to - from) / columns;
      let k = k0;
      while (k < k1) {
        const col = Math.floor((tAt(k) - from) / span);
        const end = from + (col + 1) * span;
        let kFirst = k, kMin = -1, kMax = -1, kLast = k, broken = false;
        for (; k < k1 && tAt(k) < end; k++) {
          const y = yAt(k);
          if (Number.isNaN(y)) { broken = true; continue; }
          if (kMin < 0 || y < yAt(kMin)) kMin = k;
          if (kMax < 0 || y > yAt(kMax)) kMax = k;
          kLast = k;
        }
        if (k === kFirst) k++;     // a record exactly on a column's end
        const picks = [kFirst, kMin, kMax, kLast].filter((v) => v >= 0 && !Number.isNaN(yAt(v)));
        picks.sort((a, b) => a - b);
        let prev = -1;
        for (const p of picks) {
          if (p === prev) continue;
          xs.push(tAt(p)); ys.push(yAt(p)); prev = p;
        }
        if (broken) { xs.push(tAt(kLast)); ys.push(null); }
      }
    }
    return { xs, ys, n, mean: n ? sum / n : NaN, lo, hi, first, last, envelope };
  }

  function range() {
    if (view.live) {
      const to = newest();
      return [Math.max(0, to - view.windowS), Math.max(to, view.windowS)];
    }
    return [view.min, view.max];
  }

  function draw() {
    if (!plot) return;
    const [from, to] = range();
    const columns = Math.max(50, Math.floor(plot.bbox.width / devicePixelRatio));
    const s = series(from, to, columns);
    shown = { first: s.first, last: s.last, count: s.n, min: s.lo, max: s.hi, mean: s.mean, from, to,
              envelope: s.envelope, points: s.xs.length };
    let ylo = table ? -4095 : 0, yhi = table ? 4095 : vref;
    if (s.n) {
      const pad = Math.max((s.hi - s.lo) * 0.08, table ? 20 : 0.02);
      ylo = s.lo - pad; yhi = s.hi + pad;
    }
    perf.drawStart = performance.now();
    plot.batch(() => {
      plot.setData([s.xs, s.ys], false);
      plot.setScale('x', { min: from, max: to });
      plot.setScale('y', { min: ylo, max: yhi });
    });
    $('drawing').textContent = s.envelope
      ? `min/max envelope: ${s.n} records in ${columns} pixel columns`
      : `every record plotted (${s.n})`;
    showReadouts();
  }

  function frame() {
    perf.frames++;
    const now = performance.now();
    if (now - perf.lastFpsAt >= 1000) {
      perf.fps = (perf.frames * 1000) / (now - perf.lastFpsAt);
      perf.frames = 0;
      perf.lastFpsAt = now;
    }
    if (view.dirty && !view.paused) {
      view.dirty = false;
      draw();
    }
    requestAnimationFrame(frame);
  }

  // ---- readouts ----
  const fmtValue = (v) => (Number.isFinite(v) ? (table ? v.toFixed(0) : v.toFixed(3) + ' V') : '–');
  function showReadouts() {
    const s = shown;
    const rate = s.count > 1 && s.last > s.first ? (s.count - 1) / (s.last - s.first) : NaN;
    $('ro-rate').textContent = Number.isFinite(rate) ? rate.toFixed(1) : '–';
    $('ro-min').textContent = fmtValue(s.min);
    $('ro-max').textContent = fmtValue(s.max);
    $('ro-mean').textContent = table ? (Number.isFinite(s.mean) ? s.mean.toFixed(1) : '–') : fmtValue(s.mean);
    $('ro-count').textContent = String(s.count);
    $('ro-skipped').textContent = String(skipped);
  }

  // "3.003" for 1000 / (1000 / 3): the rate the board really makes for fvz=N.
  const realRate = (n) => 1000 / Math.floor(1000 / n);
  const fmtRate = (r) => String(Number(r.toFixed(3)));

  function onStatus(s) {
    status = s;
    vref = s.vref;
    $('port').textContent = s.port;
    const st = $('state');
    st.textContent = s.state;
    st.dataset.state = s.state;
    $('detail').textContent = s.detail;
    $('reconnect').hidden = s.state !== 'lost';
    $('ro-gaps').textContent = String(s.gaps);
    $('ro-malformed').textContent = String(s.malformed);
    $('ro-out-of-order').textContent = String(s.out_of_order ?? 0);
    $('ro-records').textContent = String(Math.max(s.records, seen));
    $('mode-adc').setAttribute('aria-pressed', String(s.mode === 'adc'));
    $('mode-table').setAttribute('aria-pressed', String(s.mode === 'table'));
    $('stop').setAttribute('aria-pressed', String(s.mode === 'off'));
    if (document.activeElement !== $('rate') && !$('rate').dataset.edited) $('rate').value = String(s.rate);
    if (document.activeElement !== $('fper') && !$('fper').dataset.edited) $('fper').value = String(s.table_hz);
    showRealRate();
    const rec = $('record');
    rec.setAttribute('aria-pressed', String(s.recording));
    rec.textContent = s.recording ? 'Stop recording' : 'Record';
    if (s.recording) {
      $('record-path').textContent = `recording to ${s.recording_path} (${s.recording_rows} rows so far, in ` +
        `${s.recording_path}.partial until stopped)`;
    } else if (s.recording_error) {
      $('record-path').textContent = s.recording_error;
    } else if (s.finished_path) {
      $('record-path').textContent = `saved ${s.finished_path} (${s.finished_rows} rows)`;
    }
    $('download').hidden = !s.finished_path;
  }

  // ---- controls ----
  function say(text, error) {
    const m = $('message');
    m.textContent = text;
    m.classList.toggle('error', !!error);
  }
  async function post(path, body) {
    const res = await fetch(path, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { data = { error: `${res.status} ${res.statusText}` }; }
    if (!res.ok) throw new Error(data.error || `${res.status} ${res.statusText}`);
    if (data.status) onStatus(data.status);
    return data;
  }
  async function command(cmd, value) {
    try {
      const body = value === undefined ? { command: cmd } : { command: cmd, value };
      const r = await post('/api/command', body);
      say(`sent "${r.sent}"`, false);
      return true;
    } catch (e) {
      say(e.message, true);
      return false;
    }
  }
  // A whole number in [lo, hi] as typed, or null; the page refuses anything else itself.
  function wholeIn(text, lo, hi) {
    const s = text.trim();
    if (!/^[0-9]{1,9}$/.test(s)) return null;
    const n = Number(s);
    return n >= lo && n <= hi ? n : null;
  }
  function showRealRate() {
    const n = wholeIn($('rate').value, RATE_MIN, RATE_MAX);
    $('real-rate').textContent = n === null ? '' : `the board counts whole milliseconds: one record every ${Math.floor(1000 / n)} ms, ${fmtRate(realRate(n))} per second`;
  }
  function checked(input, lo, hi, what) {
    const n = wholeIn(input.value, lo, hi);
    input.setAttribute('aria-invalid', String(n === null));
    if (n === null) say(`${what}: "${input.value}" is refused; give a whole number from ${lo} to ${hi}`, true);
    return n;
  }

  $('mode-adc').onclick = () => command('adc');
  $('mode-table').onclick = () => command('start');
  $('stop').onclick = () => command('stop');
  $('tim-rst').onclick = () => command('tim_rst');
  $('rate').oninput = () => { $('rate').dataset.edited = '1'; $('rate').removeAttribute('aria-invalid'); showRealRate(); };
  $('fper').oninput = () => { $('fper').dataset.edited = '1'; $('fper').removeAttribute('aria-invalid'); };
  const setRate = async () => {
    const n = checked($('rate'), RATE_MIN, RATE_MAX, 'Rate');
    if (n !== null && (await command('fvz', String(n)))) delete $('rate').dataset.edited;
  };
  const setFper = async () => {
    const n = checked($('fper'), FPER_MIN, FPER_MAX, 'Table frequency');
    if (n !== null && (await command('fper', String(n)))) delete $('fper').dataset.edited;
  };
  $('rate-set').onclick = setRate;
  $('fper-set').onclick = setFper;
  $('rate').onkeydown = (e) => { if (e.key === 'Enter') setRate(); };
  $('fper').onkeydown = (e) => { if (e.key === 'Enter') setFper(); };
  $('reconnect').onclick = () => post('/api/reconnect').then((r) => say(r.message), (e) => say(e.message, true));

  $('window').onchange = () => { view.windowS = Number($('window').value); view.live = true; view.dirty = true; };
  $('pause').onclick = () => {
    view.paused = !view.paused;
    $('pause').textContent = view.paused ? 'Resume' : 'Pause';
    $('pause').setAttribute('aria-pressed', String(view.paused));
    if (!view.paused) view.dirty = true;
  };
  function setRange(min, max) {
    view.min = min; view.max = max; view.live = false;
    view.dirty = true;
    if (view.paused) draw();       // zoom and pan work on the frozen chart too
  }
  function zoom(factor, centre) {
    const [from, to] = range();
    const c = centre === undefined ? (from + to) / 2 : centre;
    const half = Math.max(((to - from) * factor) / 2, 0.001);
    setRange(c - half * ((c - from) / ((to - from) / 2 || 1)), c + half * ((to - c) / ((to - from) / 2 || 1)));
  }
  function pan(fraction) {
    const [from, to] = range();
    const d = (to - from) * fraction;
    setRange(from + d, to + d);
  }
  $('zoom-in').onclick = () => zoom(0.5);
  $('zoom-out').onclick = () => zoom(2);
  $('pan-left').onclick = () => pan(-0.25);
  $('pan-right').onclick = () => pan(0.25);
  $('live').onclick = () => { view.live = true; view.dirty = true; if (view.paused) draw(); };
  chartEl.addEventListener('wheel', (e) => {
    if (!plot) return;
    e.preventDefault();
    const x = plot.posToVal(e.offsetX - plot.over.offsetLeft, 'x');
    zoom(e.deltaY < 0 ? 0.8 : 1.25, Number.isFinite(x) ? x : undefined);
  }, { passive: false });
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement) return;
    if (e.key === 'ArrowLeft') pan(-0.25);
    else if (e.key === 'ArrowRight') pan(0.25);
  });

  $('record').onclick = async () => {
    try {
      if (status && status.recording) {
        const r = await post('/api/record/stop');
        say(`recording saved: ${r.message}`);
      } else {
        const r = await post('/api/record/start');
        say(`recording to ${r.message}`);
      }
    } catch (e) {
      say(e.message, true);
    }
  };

  window.addEventListener('resize', () => {
    if (plot) { plot.setSize({ width: Math.max(300, chartEl.clientWidth - 2), height: 380 }); view.dirty = true; }
  });

  // ---- the stream ----
  // Tabs of one browser share one stream: the tab that holds the lock reads the events and
  // passes them on to the others, so that more tabs do not use up the browser's few
  // connections to one server. Where locks are not offered (a page served to the network
  // without https), each tab has a stream of its own.
  function onEvent(type, data) {
    if (type === 'records') onRecords(data);
    else if (type === 'status') onStatus(data);
  }
  function openSource(deliver) {
    const es = new EventSource('/events');
    es.addEventListener('records', (e) => deliver('records', JSON.parse(e.data)));
    es.addEventListener('status', (e) => deliver('status', JSON.parse(e.data)));
    es.onerror = () => {
      $('state').textContent = 'reconnecting';
      $('state').dataset.state = 'reconnecting';
      $('detail').textContent = 'the page lost its connection to f401daq view; trying again';
    };
    return es;
  }
  function connect() {
    if (!('locks' in navigator) || typeof BroadcastChannel === 'undefined') {
      openSource(onEvent);
      return;
    }
    const channel = new BroadcastChannel('f401daq-view');
    let leader = false;
    // A new tab takes the live batches only after the leader's backlog (or, with no leader
    // there to answer, after a second), so that its ring stays in time order.
    let synced = false;
    setTimeout(() => { synced = true; }, 1000);
    channel.onmessage = (e) => {
      const m = e.data;
      if (!leader && m.type === 'records') {
        if (m.data.backlog) { synced = true; clear(); table = null; }
        else if (!synced) return;
      }
      if (m.type === 'hello' && leader) {
        // A new tab: give it what this one holds, as one batch.
        const t = [], v = [];
        for (let k = 0; k < ring.count; k++) {
          const y = yAt(k);
          if (Number.isNaN(y)) continue;
          t.push(Math.round(tAt(k) * 10000));
          v.push(table ? y : Math.round((y * 4095) / vref));
        }
        if (table !== null) channel.postMessage({ type: 'records', data: { backlog: true, skipped: 0, table, t, v, gap: [] } });
        if (status) channel.postMessage({ type: 'status', data: status });
      } else if (!leader) {
        onEvent(m.type, m.data);
      }
    };
    channel.postMessage({ type: 'hello' });
    navigator.locks.request('f401daq-view-stream', () => {
      leader = true;
      synced = true;
      clear();
      table = null;
      openSource((type, data) => { onEvent(type, data); channel.postMessage({ type, data }); });
      return new Promise(() => {});  // held until the tab closes
    });
  }

  // For tests and for a look from the DevTools console: what the chart shows, and its cost.
  window.f401view = {
    shown: () => ({ ...shown }),
    perf: () => ({ updates: perf.updates, meanUpdateMs: perf.updates ? perf.updateMs / perf.updates : 0,
                   lastUpdateMs: perf.lastUpdateMs, fps: perf.fps }),
    held: () => ring.count,
    newest,
    table: () => table,
    // The chart has both scales set, so its axes are drawn.
    scaled: () => !!plot && Number.isFinite(plot.scales.x.min) && Number.isFinite(plot.scales.y.min),
    view: () => ({ ...view }),
  };

  makePlot();
  showRealRate();
  connect();
  requestAnimationFrame(frame);
})();
