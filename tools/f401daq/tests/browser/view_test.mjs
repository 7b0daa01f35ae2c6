// f401daq view in a real browser: Debian's chromium, headless, driven over the DevTools
// protocol by puppeteer-core, against f401daq view connected to f401emu running the real
// firmware image. Between the two sits a TCP relay of this test's own, so that the test sees
// exactly what the emulated board sent and what f401daq sent to it, and can take the board
// away.
//
// Environment: F401DAQ, F401EMU, FIRMWARE (paths), SCREENSHOT (where live.png goes),
// CHROMIUM (default: chromium on PATH). Prints "N passed, M failed" and exits 1 on a failure.
// Its parts, named on the command line (all of them, in this order, when none is): page (the
// chart, its readouts, pause, zoom, the source and the rate), controls (refused values,
// recording, the screenshot, Stop), cost (500 records per second), tabs (many tabs and
// browsers, odd requests), limits (streams beyond the limit, a reader that stops reading,
// --open, the board taken away). Each run starts a board, a view and a browser of its own;
// a part run alone first sets the board as the parts before it leave it.
import puppeteer from 'puppeteer-core';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const env = process.env;
const ALL_PARTS = ['page', 'controls', 'cost', 'tabs', 'limits'];
const parts = new Set(process.argv.length > 2 ? process.argv.slice(2) : ALL_PARTS);
for (const p of parts) if (!ALL_PARTS.includes(p)) throw new Error(`no part '${p}' (${ALL_PARTS.join(', ')})`);
const F401DAQ = env.F401DAQ;
const F401EMU = env.F401EMU;
const FIRMWARE = env.FIRMWARE;
const SCREENSHOT = env.SCREENSHOT || path.join(os.tmpdir(), 'f401daq-live.png');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let passed = 0;
let failed = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed++;
    console.log(`ok    ${what}`);
  } else {
    failed++;
    console.log(`FAIL  ${what}${detail ? `: ${detail}` : ''}`);
  }
}

// Waits on a condition in wall time; returns its last value (falsy on the timeout).
async function until(fn, ms = 10000, every = 50) {
  const end = Date.now() + ms;
  let v;
  for (;;) {
    v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(every);
  }
}

function chromiumPath() {
  if (env.CHROMIUM) return env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium is not on PATH (Debian package chromium; scripts/deps installs it)');
}

// A child process whose standard output and error are kept; `said` waits for a pattern.
function start(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.said = async (re, ms = 10000) => {
    const m = await until(() => re.exec(child.out + child.err), ms);
    if (!m) throw new Error(`${path.basename(cmd)} did not say ${re}: ${child.out}${child.err}`);
    return m;
  };
  return child;
}

// The relay: f401daq connects here; each byte the board sends is kept as records with their
// raw timestamps, each line f401daq sends is kept as it went out.
function relay(boardPort) {
  const r = { records: [], sent: [], sockets: new Set(), server: null, port: 0, board: '', host: '' };
  const parse = () => {
    let i;
    while ((i = r.board.indexOf('\n')) >= 0) {
      const line = r.board.slice(0, i);
      r.board = r.board.slice(i + 1);
      const m = /^ *(\d+)\.(\d{4}), (-?\d+);$/.exec(line);
      if (m) r.records.push({ ticks: Number(m[1]) * 10000 + Number(m[2]), value: Number(m[3]), at: Date.now() });
    }
    while ((i = r.host.search(/[\r\n]/)) >= 0) {
      r.sent.push({ line: r.host.slice(0, i), at: Date.now(), index: r.records.length });
      r.host = r.host.slice(i + 1);
    }
  };
  r.listen = (port = 0) => new Promise((resolve) => {
    r.server = net.createServer((client) => {
      const board = net.connect(boardPort, '127.0.0.1');
      r.sockets.add(client);
      r.sockets.add(board);
      client.on('data', (d) => { r.host += d.toString('latin1'); parse(); board.write(d); });
      board.on('data', (d) => { r.board += d.toString('latin1'); parse(); client.write(d); });
      const end = () => { client.destroy(); board.destroy(); r.sockets.delete(client); r.sockets.delete(board); };
      client.on('close', end); board.on('close', end);
      client.on('error', end); board.on('error', end);
    });
    r.server.listen(port, '127.0.0.1', () => { r.port = r.server.address().port; resolve(); });
  });
  // The board goes away: connections dropped, nobody listening any more.
  r.cut = () => new Promise((resolve) => {
    for (const s of r.sockets) s.destroy();
    r.server.close(() => resolve());
  });
  r.sentSince = (n) => r.sent.slice(n).map((s) => s.line);
  return r;
}

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime + stime
  return ticks / 100;  // USER_HZ
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function main() {
  for (const [name, p] of [['F401DAQ', F401DAQ], ['F401EMU', F401EMU], ['FIRMWARE', FIRMWARE]]) {
    if (!p || !fs.existsSync(p)) throw new Error(`${name} is not set to an existing file (${p})`);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'f401daq-view-test-'));
  const children = [];
  let browser = null;
  const cleanup = async () => {
    if (browser) await browser.close().catch(() => {});
    for (const c of children) if (c.exitCode === null) c.kill('SIGTERM');
    await sleep(300);
    fs.rmSync(tmp, { recursive: true, force: true });
  };
  try {
    // The board: the real image, PA0 on a 2 Hz sine around half of VREF+.
    const emu = start(F401EMU, ['--serial', 'tcp:0', '--adc', 'sine:2:1.0:1.65', '--quiet', FIRMWARE]);
    children.push(emu);
    const boardPort = Number((await emu.said(/tcp 127\.0\.0\.1:(\d+)/))[1]);
    const wire = relay(boardPort);
    await wire.listen();

    const daq = start(F401DAQ, ['view', '--port', `tcp:127.0.0.1:${wire.port}`, '--listen', '127.0.0.1:0',
      '--record-dir', tmp, '--reconnect-timeout', '3']);
    children.push(daq);
    const url = (await daq.said(/(http:\/\/127\.0\.0\.1:\d+\/)/))[1];
    check(daq.out.includes(url), 'view prints the page\'s URL on standard output', daq.out);

    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--window-size=1400,1000'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');  // root has no sandbox to drop into
    browser = await puppeteer.launch({
      executablePath: chromiumPath(), headless: true, args, userDataDir: fs.mkdtempSync(path.join(tmp, 'profile-')),
      defaultViewport: { width: 1400, height: 1000 },
    });
    const page = await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    // Everything the page loads comes from f401daq view itself.
    const foreign = [];
    page.on('request', (req) => { if (!req.url().startsWith(url) && !req.url().startsWith('data:')) foreign.push(req.url()); });
    await page.goto(url, { waitUntil: 'load' });

    const status = () => page.evaluate(() => fetch('/api/status').then((r) => r.json()));
    // Focused first: the page leaves a field alone while it has the focus.
    const fill = async (sel, value) => {
      await page.focus(sel);
      await page.$eval(sel, (e) => { e.value = ''; });
      await page.type(sel, value);
    };
    const text = (sel) => page.$eval(sel, (e) => e.textContent);
    const shown = () => page.evaluate(() => window.f401view.shown());
    // Rate and source set from the page, as a user does; back once the board streams them.
    const configure = async (rate, button, mode) => {
      const m0 = wire.sent.length;
      await fill('#rate', rate);
      await page.click('#rate-set');
      await page.click(button);
      await until(() => wire.sentSince(m0).includes(`fvz=${rate}`), 3000);
      await until(async () => (await status()).mode === mode && (await status()).state === 'connected', 5000);
      const r0 = wire.records.length;
      await until(() => wire.records.length > r0 + 20, 5000);
    };

    let mark = 0;
    let recMark = 0;
    if (parts.has('page')) {
      // ---- the chart receives points ----
      const state0 = await until(async () => (await text('#state')) === 'connected' && (await text('#state')), 10000);
      check(state0 === 'connected', 'the page shows the board connected', await text('#state'));
      const held = await until(() => page.evaluate(() => window.f401view.held() >= 15 && window.f401view.held()), 10000);
      check(held >= 15, 'the chart receives points', `held ${held}`);
      check((await shown()).points > 0, 'the chart draws them', JSON.stringify(await shown()));
      check(foreign.length === 0, 'every script and style comes from f401daq view', foreign.join(' '));

      // ---- the readouts match what the board sent (ADC mode, 10 per second) ----
      await page.click('#pause');
      await sleep(300);
      const s = await shown();
      // The relay has seen more records since the page paused: compare up to the page's newest.
      const inWindow = wire.records.filter((r) => r.ticks / 10000 >= s.from && r.ticks / 10000 <= Math.min(s.to, s.last));
      const volts = inWindow.map((r) => (r.value * 3.3) / 4095);
      check(s.count === inWindow.length, 'records in the window: the page counts what the board sent',
        `page ${s.count}, board ${inWindow.length}`);
      const fmt = (v) => `${v.toFixed(3)} V`;
      const bmin = Math.min(...volts), bmax = Math.max(...volts), bmean = volts.reduce((a, b) => a + b, 0) / volts.length;
      check((await text('#ro-min')) === fmt(bmin), 'min readout', `${await text('#ro-min')} vs ${fmt(bmin)}`);
      check((await text('#ro-max')) === fmt(bmax), 'max readout', `${await text('#ro-max')} vs ${fmt(bmax)}`);
      check((await text('#ro-mean')) === fmt(bmean), 'mean readout', `${await text('#ro-mean')} vs ${fmt(bmean)}`);
      const bRate = (inWindow.length - 1) / ((inWindow.at(-1).ticks - inWindow[0].ticks) / 10000);
      check(Math.abs(Number(await text('#ro-rate')) - bRate) < 0.06 && Math.abs(bRate - 10) < 0.5,
        'records/s readout', `${await text('#ro-rate')} vs board ${bRate}`);
      const st = await status();
      check(Number(await text('#ro-malformed')) === st.malformed && st.malformed === 0, 'malformed lines: none');
      check(Number(await text('#ro-gaps')) === st.gaps && st.gaps === 0, 'gaps: none');

      // ---- pause: the chart freezes, the records go on ----
      const frozen = await shown();
      const before = (await status()).records;
      await sleep(1000);
      const still0 = await shown();
      check(still0.last === frozen.last && still0.to === frozen.to, 'paused: the chart stays where it was');
      check((await status()).records > before, 'paused: records still arrive', `${before} -> ${(await status()).records}`);
      await page.click('#pause');
      const moved = await until(async () => (await shown()).last > frozen.last, 3000);
      check(moved, 'resumed: the chart moves on');

      // ---- zoom and pan on the time axis ----
      const z0 = await shown();
      await page.click('#zoom-in');
      await sleep(200);
      const z1 = await shown();
      check(Math.abs((z1.to - z1.from) - (z0.to - z0.from) / 2) < 0.3, 'zoom in halves the time range',
        `${z0.to - z0.from} -> ${z1.to - z1.from}`);
      await page.click('#pan-left');
      await sleep(200);
      const z2 = await shown();
      check(z2.to < z1.to && Math.abs((z2.to - z2.from) - (z1.to - z1.from)) < 1e-6, 'pan moves the range back in time');
      await page.click('#live');

      // ---- "Table" sends "start"; the board's own output changes to the sine table ----
      mark = wire.sent.length;
      recMark = wire.records.length;
      await page.click('#mode-table');
      const sentStart = await until(() => wire.sentSince(mark).includes('start'), 3000);
      check(sentStart, 'Table sends "start" to the board', JSON.stringify(wire.sentSince(mark)));
      const negative = await until(() => wire.records.slice(recMark).some((r) => r.value < 0), 5000);
      check(negative, 'the board streams the signed table values');
      const pageNegative = await until(async () => (await shown()).min < 0, 5000);
      check(pageNegative, 'the page shows the table values', JSON.stringify(await shown()));
      check((await status()).mode === 'table', 'status: table mode');

      // ---- a source switched while paused: the chart is drawn at once, not left blank ----
      await page.click('#pause');
      await page.click('#mode-adc');
      const adcWhilePaused = await until(() => page.evaluate(() => !window.f401view.table()), 5000);
      check(adcWhilePaused, 'ADC while paused: the page takes the conversions');
      check(await page.evaluate(() => window.f401view.scaled()), 'ADC while paused: the chart keeps its axes');
      await page.click('#mode-table');
      await until(() => page.evaluate(() => window.f401view.table()), 5000);
      await page.click('#pause');

      // ---- rate 100: "fvz=100", the board's spacing becomes 10 ms, the readout follows ----
      await page.select('#window', '1');
      mark = wire.sent.length;
      await fill('#rate', '100');
      check((await text('#real-rate')).includes('one record every 10 ms, 100 per second'), 'the rate the board really makes is shown',
        await text('#real-rate'));
      await page.click('#rate-set');
      const sentRate = await until(() => wire.sentSince(mark).includes('fvz=100'), 3000);
      check(sentRate, 'Set sends "fvz=100"', JSON.stringify(wire.sentSince(mark)));
      recMark = wire.records.length;
      await until(() => wire.records.length - recMark > 150, 5000);
      const after = wire.records.slice(recMark + 5);
      const spacing = median(after.slice(1).map((r, i) => r.ticks - after[i].ticks));
      check(spacing === 100, 'the board now sends a record every 10 ms', `median spacing ${spacing} ticks`);
      const rateRead = await until(async () => {
        const v = Number(await text('#ro-rate'));
        return Math.abs(v - 100) < 3 && v;
      }, 4000);
      check(rateRead, 'records/s readout shows 100', await text('#ro-rate'));

      // ---- "Reset time": the board's timestamps restart, the chart's time axis goes on ----
      mark = wire.sent.length;
      recMark = wire.records.length;
      const newestBefore = await page.evaluate(() => window.f401view.newest());
      await page.click('#tim-rst');
      check(await until(() => wire.sentSince(mark).includes('tim_rst'), 3000), 'Reset time sends "tim_rst"');
      const restarted = await until(() => wire.records.slice(recMark).some((r) => r.ticks < 2000), 3000);
      check(restarted, 'the board\'s timestamps start again from 0');
      await sleep(500);
      check((await page.evaluate(() => window.f401view.newest())) > newestBefore,
        'the chart\'s device time carries on after the reset');
      check((await status()).gaps === 0, 'no gap counted for the reset, the mode and the rate changes',
        `${(await status()).gaps} gaps`);

    }
    if (parts.has('controls')) {
      await until(() => page.evaluate(() => window.f401view.held() > 0), 10000);
      if (!parts.has('page')) await configure('100', '#mode-table', 'table');  // where the page part leaves it
      // ---- out-of-range and malformed values are refused, in the page and by the server ----
      mark = wire.sent.length;
      for (const bad of ['501', '0', 'abc', '50Hz', '-5', '12.5']) {
        await fill('#rate', bad);
        await page.click('#rate-set');
        const msg = await text('#message');
        check(msg.includes('1 to 500') && (await page.$eval('#rate', (e) => e.getAttribute('aria-invalid'))) === 'true',
          `the page refuses rate "${bad}" with the allowed range`, msg);
      }
      await fill('#fper', '11');
      await page.click('#fper-set');
      check((await text('#message')).includes('1 to 10'), 'the page refuses table frequency 11', await text('#message'));
      const refusals = await page.evaluate(async () => {
        const out = [];
        const bodies = [{ command: 'fvz', value: '501' }, { command: 'fvz', value: '50Hz' }, { command: 'fvz', value: ' 50' },
          { command: 'fvz', value: 12.5 }, { command: 'fvz' }, { command: 'fper', value: '11' }, { command: 'adc 5' },
          { command: 'stop', value: '1' }, { command: 'fvz', value: '100', extra: 1 }];
        for (const b of bodies) {
          const r = await fetch('/api/command', { method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(b) });
          out.push({ body: b, status: r.status, error: (await r.json()).error });
        }
        const form = await fetch('/api/command', { method: 'POST', body: 'command=stop',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
        out.push({ body: 'form', status: form.status, error: (await form.json()).error });
        return out;
      });
      for (const r of refusals) {
        check(r.status >= 400 && r.status < 500 && r.error, `the server refuses ${JSON.stringify(r.body)}`,
          `${r.status} ${r.error}`);
      }
      check(refusals[0].error.includes('1 to 500'), 'the server names the allowed range', refusals[0].error);
      await sleep(300);
      check(wire.sentSince(mark).length === 0, 'nothing refused reached the board', JSON.stringify(wire.sentSince(mark)));

      // ---- record: the CSV of capture, FILE.partial until stopped, then a download ----
      await page.click('#record');
      const recPath = await until(async () => {
        const m = /recording to (\S+\.csv) /.exec(await text('#record-path'));
        return m && m[1];
      }, 3000);
      check(recPath && recPath.startsWith(tmp), 'the page shows the file being recorded', await text('#record-path'));
      await sleep(1000);
      check(fs.existsSync(`${recPath}.partial`) && !fs.existsSync(recPath), 'while recording the rows go to FILE.partial');
      await page.click('#record');
      const saved = await until(async () => (await text('#record-path')).startsWith('saved'), 3000);
      check(saved, 'the page says where the recording was saved', await text('#record-path'));
      check(fs.existsSync(recPath) && !fs.existsSync(`${recPath}.partial`), 'stopped: FILE.partial renamed to FILE');
      const csv = fs.readFileSync(recPath, 'utf8').trim().split('\n');
      check(csv[0] === 'device_time_s,value,host_time_s', 'the CSV has capture\'s columns (table mode)', csv[0]);
      const rows = csv.slice(1).map((l) => l.split(','));
      // Device time in the CSV runs on from before "tim_rst", the board's own restarted at 0: the
      // rows are the board's records shifted by one constant.
      const byTicks = new Map(wire.records.map((r) => [r.ticks, r.value]));
      const rowTicks = rows.map((r) => Math.round(Number(r[0]) * 10000));
      let matching = 0;
      for (const cand of wire.records.filter((r) => r.value === Number(rows[0][1]))) {
        const shift = rowTicks[0] - cand.ticks;
        const n = rows.filter((r, i) => byTicks.get(rowTicks[i] - shift) === Number(r[1])).length;
        matching = Math.max(matching, n);
      }
      check(rows.length >= 80 && matching === rows.length, 'every recorded row is a record the board sent',
        `${matching} of ${rows.length}`);
      const spacingOk = rows.slice(1).every((r, i) => Math.round((Number(r[0]) - Number(rows[i][0])) * 10000) === 100);
      check(spacingOk, 'the recording has no hole (every 10 ms)');
      check(!(await page.$eval('#download', (e) => e.hidden)), 'a download of the recorded CSV is offered');
      const downloaded = await page.evaluate(() => fetch('/api/recording.csv').then((r) => r.text()));
      check(downloaded === fs.readFileSync(recPath, 'utf8'), 'the download is the recorded file');

      // ---- the screenshot for the README: table mode, 100 per second ----
      await fill('#rate', '100');
      await page.click('#rate-set');
      await fill('#fper', '1');
      await page.click('#fper-set');
      await page.select('#window', '2');
      await sleep(2500);
      await page.setViewport({ width: 1400, height: 700 });
      await page.screenshot({ path: SCREENSHOT, fullPage: true });
      await page.setViewport({ width: 1400, height: 1000 });
      check(fs.statSync(SCREENSHOT).size > 10000, `screenshot saved to ${SCREENSHOT}`);

      // ---- "Stop": "stop" goes out and the board's stream ends ----
      mark = wire.sent.length;
      await page.click('#stop');
      const sentStop = await until(() => wire.sentSince(mark).includes('stop'), 3000);
      check(sentStop, 'Stop sends "stop"');
      await sleep(300);
      const n0 = wire.records.length;
      await sleep(700);
      check(wire.records.length === n0, 'the board sends nothing after "stop"', `${n0} -> ${wire.records.length}`);
      check((await status()).mode === 'off' && (await text('#state')) === 'connected', 'the page shows the board stopped');

    }
    if (parts.has('cost')) {
      await until(() => page.evaluate(() => window.f401view.held() > 0), 10000);
      // ---- cost at 500 records per second, ADC mode, a 10 s window ----
      await fill('#rate', '500');
      await page.click('#rate-set');
      await page.select('#window', '10');
      await page.click('#mode-adc');
      await until(async () => Math.abs(Number(await text('#ro-rate')) - 500) < 15, 5000);
      await sleep(2000);
      const p0 = await page.evaluate(() => window.f401view.perf());
      const c0 = cpuSeconds(daq.pid);
      const t0 = Date.now();
      await sleep(5000);
      const c1 = cpuSeconds(daq.pid);
      const p1 = await page.evaluate(() => window.f401view.perf());
      const wall = (Date.now() - t0) / 1000;
      const cpu = (100 * (c1 - c0)) / wall;
      const updates = p1.updates - p0.updates;
      const perUpdate = updates ? (p1.meanUpdateMs * p1.updates - p0.meanUpdateMs * p0.updates) / updates : 0;
      const rateNow = Number(await text('#ro-rate'));
      console.log(`cost at ${rateNow} records/s: f401daq view ${cpu.toFixed(1)} % of one core (one page watching); ` +
        `page ${p1.fps.toFixed(0)} frames/s, ${(updates / wall).toFixed(0)} chart updates/s, ` +
        `${perUpdate.toFixed(2)} ms per chart update; ${await text('#drawing')}`);
      check(updates > 0 && Math.abs(rateNow - 500) < 15, 'the chart keeps up at 500 records per second',
        `${updates} updates, ${rateNow}/s`);

    }
    if (parts.has('tabs')) {
      await until(() => page.evaluate(() => window.f401view.held() > 0), 10000);
      if (!parts.has('cost')) await configure('500', '#mode-adc', 'adc');  // where the cost part leaves it
      // ---- many tabs: one stream for the tabs of one browser; separate browsers each one ----
      const tabs = [];
      for (let i = 0; i < 10; i++) tabs.push(await browser.newPage());
      await Promise.all(tabs.map((t) => t.goto(url, { waitUntil: 'load' })));
      const allFed = await until(async () => {
        const h = await Promise.all(tabs.map((t) => t.evaluate(() => window.f401view.held())));
        return h.every((n) => n > 100);
      }, 10000);
      check(allFed, '10 more tabs all get the records');
      check((await status()).streams === 1, 'the tabs of one browser share one stream', `${(await status()).streams} streams`);
      await Promise.all(tabs.map((t) => t.close()));
      // The tab that reads the stream for the others closes: another one takes over.
      const ctxA = await browser.createBrowserContext();
      const first = await ctxA.newPage();
      await first.goto(url, { waitUntil: 'load' });
      await until(() => first.evaluate(() => window.f401view.held() > 0), 5000);
      const second = await ctxA.newPage();
      await second.goto(url, { waitUntil: 'load' });
      await until(() => second.evaluate(() => window.f401view.held() > 0), 5000);
      await first.close();
      const newestThen = await second.evaluate(() => window.f401view.newest());
      const tookOver = await until(() => second.evaluate((t) => window.f401view.newest() > t + 1, newestThen), 8000);
      check(tookOver, 'when the tab that reads the stream closes, another tab takes it over');
      await ctxA.close();
      const contexts = [];
      for (let i = 0; i < 6; i++) {
        const ctx = await browser.createBrowserContext();
        const p = await ctx.newPage();
        await p.goto(url, { waitUntil: 'load' });
        contexts.push(ctx);
      }
      const six = await until(async () => (await status()).streams === 7, 5000);
      check(six, 'six separate browsers get six streams more', `${(await status()).streams}`);
      await Promise.all(contexts.map((c) => c.close()));
      const back = await until(async () => (await status()).streams === 1, 8000);
      check(back, 'their streams end when they close', `${(await status()).streams}`);
      const still = await until(() => page.evaluate(() => window.f401view.held() > 0), 2000);
      check(still && (await text('#state')) === 'connected', 'the first tab still watches');

      // ---- unknown paths and malformed requests ----
      const notFound = await page.evaluate(() => Promise.all(['/nope', '/assets/nope.js', '/api/nope', '/events/x']
        .map((p) => fetch(p).then((r) => r.status))));
      check(notFound.every((c) => c === 404), 'unknown paths: 404', JSON.stringify(notFound));
      const raw = (request) => new Promise((resolve) => {
        const sock = net.connect(Number(new URL(url).port), '127.0.0.1');
        let got = '';
        sock.on('data', (d) => { got += d; });
        sock.on('close', () => resolve(got));
        sock.on('error', () => resolve(got));
        sock.write(request);
        setTimeout(() => sock.destroy(), 3000);
      });
      const garbage = await raw('THIS IS NOT HTTP\r\n\r\n');
      check(/^HTTP\/1\.1 4\d\d/.test(garbage), 'a malformed request gets a 4xx answer', garbage.slice(0, 40));
      // A page of another site whose name was pointed at 127.0.0.1 sends its own Host.
      const rebound = await raw('POST /api/command HTTP/1.1\r\nHost: attacker.example:80\r\nContent-Type: application/json\r\n' +
        'Content-Length: 17\r\nConnection: close\r\n\r\n{"command":"adc"}');
      check(/^HTTP\/1\.1 403/.test(rebound), 'a request for another host name is refused', rebound.slice(0, 40));
      const crossSite = await raw(`POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:${new URL(url).port}\r\n` +
        'Origin: http://attacker.example\r\nContent-Type: application/json\r\nContent-Length: 18\r\nConnection: close\r\n\r\n' +
        '{"command":"stop"}');
      check(/^HTTP\/1\.1 403/.test(crossSite), 'a command from another site\'s page is refused', crossSite.slice(0, 40));
      check((await status()).state === 'connected', 'and the view serves on');

    }
    if (parts.has('limits')) {
      await until(() => page.evaluate(() => window.f401view.held() > 0), 10000);
      if (!parts.has('cost')) await configure('500', '#mode-adc', 'adc');  // what the reconnect sends again
      // ---- streams beyond the limit are refused; a reader that stops reading is dropped ----
      const viewPort = Number(new URL(url).port);
      const openEvents = (port, read = true) => new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1');
        sock.got = '';
        sock.on('data', (d) => { if (sock.got.length < 4096) sock.got += d; });
        sock.on('error', () => {});
        sock.on('connect', () => {
          sock.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
          if (!read) sock.pause();
          resolve(sock);
        });
      });
      const crowd = [];
      for (let i = 0; i < 40; i++) crowd.push(await openEvents(viewPort));
      await until(() => crowd.every((c) => c.got.startsWith('HTTP/1.1')), 5000);
      const refused = crowd.filter((c) => c.got.startsWith('HTTP/1.1 503'));
      check(refused.length === 40 - 31 && refused[0].got.includes('too many pages'),
        'streams beyond 32 get 503 with the reason', `${refused.length} refused`);
      for (const c of crowd) c.destroy();
      check(await until(async () => (await status()).streams === 1, 8000), 'and end when their clients go');

      // A board streaming flat out (the emulator as fast as it runs) and a reader that never
      // reads: its socket fills and f401daq drops it within a few seconds.
      const fast = start(F401EMU, ['--serial', 'tcp:0', '--speed', 'max', '--quiet', FIRMWARE]);
      children.push(fast);
      const fastPort = Number((await fast.said(/tcp 127\.0\.0\.1:(\d+)/))[1]);
      const daq2 = start(F401DAQ, ['view', '--port', `tcp:127.0.0.1:${fastPort}`, '--listen', '127.0.0.1:0', '--rate', '500',
        '--record-dir', tmp]);
      children.push(daq2);
      const url2 = (await daq2.said(/(http:\/\/127\.0\.0\.1:\d+\/)/))[1];
      const status2 = () => fetch(`${url2}api/status`).then((r) => r.json());
      const stalled = await openEvents(Number(new URL(url2).port), false);
      let closed = false;
      stalled.on('close', () => { closed = true; });
      check(await until(async () => (await status2()).streams === 1, 3000), 'the stalled reader is connected');
      const dropped = await until(async () => (await status2()).streams === 0, 20000, 200);
      check(dropped, 'a reader that stops reading is dropped', `records ${(await status2()).records}`);
      stalled.resume();
      check(await until(() => closed, 3000), 'its connection is closed');
      const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${daq2.pid}/status`, 'utf8'))[1]);
      check(rss < 100000, 'f401daq holds no backlog for it', `${rss} kB resident`);
      daq2.kill('SIGTERM');
      await until(() => daq2.exitCode !== null, 5000);
      check(daq2.exitCode === 0, 'Ctrl-C (SIGTERM) ends f401daq view cleanly', daq2.err.slice(-300));

      // --open hands the URL to the desktop's xdg-open (here a stand-in that notes it).
      const bin = fs.mkdtempSync(path.join(tmp, 'bin-'));
      fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" > ${bin}/opened\n`, { mode: 0o755 });
      const daq3 = spawn(F401DAQ, ['view', '--port', `tcp:127.0.0.1:${fastPort}`, '--listen', '127.0.0.1:0', '--mode', 'off',
        '--open', '--record-dir', tmp], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...env, PATH: `${bin}:${env.PATH}` } });
      children.push(daq3);
      let out3 = '';
      daq3.stdout.on('data', (d) => { out3 += d; });
      const opened = await until(() => fs.existsSync(path.join(bin, 'opened')) &&
        fs.readFileSync(path.join(bin, 'opened'), 'utf8').trim(), 10000);
      const url3 = (/(http:\/\/127\.0\.0\.1:\d+\/)/.exec(out3) || [])[1];
      check(opened && opened === url3, '--open starts xdg-open on the printed URL', `${opened} / ${out3}`);
      daq3.kill('SIGTERM');
      fast.kill('SIGTERM');

      // ---- the board goes away: reconnecting, then lost; back with Reconnect ----
      await wire.cut();
      const reconnecting = await until(async () => (await text('#state')) === 'reconnecting', 5000);
      check(reconnecting, 'board gone: the page shows "reconnecting"', await text('#state'));
      const lost = await until(async () => (await text('#state')) === 'lost', 8000);
      check(lost, 'not back within --reconnect-timeout: the page shows "lost"', await text('#detail'));
      check(!(await page.$eval('#reconnect', (e) => e.hidden)), 'a Reconnect button is offered');
      await wire.listen(wire.port);
      mark = wire.sent.length;
      await page.click('#reconnect');
      const again = await until(async () => (await text('#state')) === 'connected', 8000);
      check(again, 'after Reconnect the board is connected again', await text('#detail'));
      check(wire.sentSince(mark).includes('fvz=500') && wire.sentSince(mark).includes('adc'),
        'the same configuration is sent again', JSON.stringify(wire.sentSince(mark)));
      const flowing = (await status()).records;
      await sleep(500);
      check((await status()).records > flowing, 'and the records flow again');
    }
    check(pageErrors.length === 0, 'no script error in the page', pageErrors.join('; '));
  } finally {
    await cleanup();
  }
}

const watchdog = setTimeout(() => { console.log('FAIL  the browser test did not end within 240 s'); process.exit(1); }, 240000);
main().then(
  () => {
    clearTimeout(watchdog);
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed ? 1 : 0);
  },
  (e) => {
    clearTimeout(watchdog);
    console.log(`FAIL  ${e.stack || e}`);
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
  },
);
