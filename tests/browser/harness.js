// Shared pieces of the browser tests: the real program, the fake ordering
// service and printer simulators as child processes, Debian's chromium
// through playwright-core, and a watch on console errors and CSP reports.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

// The simulated shop LAN of netns.sh.
const PRINTER_A = '10.77.0.21';
const PRINTER_B = '10.77.0.22';
const HEADER = { 'X-Quorvel-Rudovovov': '1' };
// Generous: the suite also runs against ASan and TSan builds on a loaded machine.
const WAIT_MS = 60_000;

function options() {
  const o = { bin: '', shots: '' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--bin') o.bin = argv[++i];
    else if (argv[i] === '--shots') o.shots = argv[++i];
  }
  if (!o.bin) throw new Error('usage: node <test> --bin BUILD/bin [--shots DIR]');
  if (process.env.QR_IN_NETNS !== '1') throw new Error('run me through tests/browser/netns.sh');
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it returns a truthy value; fails with what after ms.
async function waitFor(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(50);
  }
}

const children = new Set();
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// A child process whose output lines are kept (and echoed on failure).
class Proc {
  constructor(name, file, args) {
    this.name = name;
    this.lines = [];
    this.child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(this.child);
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        children.delete(this.child);
        resolve({ code, signal });
      });
    });
    const keep = (stream) => {
      let buf = '';
      stream.setEncoding('utf8');
      stream.on('data', (d) => {
        buf += d;
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          this.lines.push(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
    };
    keep(this.child.stdout);
    keep(this.child.stderr);
  }
  async line(re) {
    return waitFor(`${this.name}: a line matching ${re}`, () => {
      for (const l of this.lines) {
        const m = re.exec(l);
        if (m) return m;
      }
      if (this.child.exitCode !== null) throw new Error(`exited: ${this.lines.join('\n')}`);
      return null;
    });
  }
  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 30_000);
    const r = await this.exited;
    clearTimeout(t);
    return r;
  }
}

async function json(method, url, body, headers = {}) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  const text = await res.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (e) { /* not JSON */ }
  return { status: res.status, data, text };
}

// The fake ordering service with its control interface.
async function startService(bin, args = []) {
  const p = new Proc('fake-ordering-service', path.join(bin, 'fake-ordering-service'),
    ['--listen', '127.0.0.1:0', ...args]);
  const [, url] = await p.line(/^listening on (\S+)/);
  const control = async (method, route, body) => {
    const r = await json(method, url + '/_control/' + route, body);
    if (r.status !== 200) throw new Error(`control ${route}: ${r.status} ${r.text}`);
    return r.data;
  };
  return {
    proc: p, url, control,
    code: async (code) => (await control('POST', 'codes', { code })).code,
    requests: async () => control('GET', 'requests'),
    stations: async () => control('GET', 'stations'),
  };
}

// One escpos-printer-sim writing its tickets into a folder of its own.
async function startPrinter(bin, host, dir, args = []) {
  fs.mkdirSync(dir, { recursive: true });
  const p = new Proc(`printer ${host}`, path.join(bin, 'escpos-printer-sim'),
    ['--listen', `${host}:9100`, '--tickets', dir, ...args]);
  await p.line(/^listening /);
  p.dir = dir;
  p.tickets = () => fs.readdirSync(dir).filter((f) => f.endsWith('.txt')).sort()
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  return p;
}

// The program in the foreground, serving the setup page on listen.
async function startProgram(bin, api, listen, config) {
  const p = new Proc('QuorvelRudovovov', path.join(bin, 'QuorvelRudovovov'),
    ['run', '--api', api, '--listen', listen, '--config', config]);
  p.listen = listen;
  await waitFor('the setup page to answer', async () => {
    if (p.child.exitCode !== null) throw new Error(`program exited: ${p.lines.join('\n')}`);
    return (await apiState(listen)).status === 200;
  });
  return p;
}

const apiState = (listen) => json('GET', `http://${listen}/api/state`, undefined, HEADER);

// Pairs the program as the page does (search, then pair with the printer
// found at host), for suites that start from a printing PC.
async function pairThroughApi(listen, service, code, host) {
  await service.code(code);
  const base = `http://${listen}`;
  const post = (route, body) => json('POST', base + route, body, { ...HEADER, Origin: base });
  await post('/api/printers/search', {});
  const id = `lan:${host}:9100`;
  await waitFor('the printer to be found', async () => {
    const r = await json('GET', base + '/api/printers', undefined, HEADER);
    return !r.data.searching && r.data.likely.some((p) => p.id === id);
  });
  const r = await post('/api/pair', { code, printerId: id, paperWidthMm: 0 });
  if (r.status !== 200) throw new Error(`pair: ${r.status} ${r.text}`);
}

// A printing PC as the station-card suites start from: the fake ordering
// service (storeName, polled every 300 ms), the printer simulator at
// PRINTER_A, the program on listen with its state file at work/config.json
// (or work/<stateFolder>/config.json), a browser whose console is watched,
// and the station paired through the API with code. stop() ends them all
// and removes work; a failed pairing stops them before it throws.
async function pairedStation(bin, { name, storeName, code, listen, stateFolder = '' }) {
  const work = tempDir(name);
  const service = await startService(bin, ['--store-name', storeName, '--next-poll', '300']);
  const printer = await startPrinter(bin, PRINTER_A, path.join(work, 'printer'));
  const program = await startProgram(bin, service.url, listen, path.join(work, stateFolder, 'config.json'));
  const browser = await launch();
  const problems = watchConsole(browser.context);
  const stop = async () => {
    await browser.close();
    await program.stop();
    await printer.stop();
    await service.proc.stop();
    fs.rmSync(work, { recursive: true, force: true });
  };
  try {
    await pairThroughApi(listen, service, code, PRINTER_A);
  } catch (e) {
    await stop();
    throw e;
  }
  return { work, service, printer, program, browser, problems, stop };
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qr-${name}-`));
}

// Debian's chromium with a fresh profile.
async function launch(extraArgs = []) {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 560, height: 760 },
    locale: 'es-AR',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  // CSP violations also reach the console as errors, whatever the page does.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Collects console errors, warnings and page errors of every page of a context.
function watchConsole(context) {
  const problems = [];
  const watch = (page) => {
    page.on('console', (m) => {
      if (m.type() === 'error' || m.type() === 'warning') {
        problems.push({ at: Date.now(), type: m.type(), text: m.text(), url: page.url() });
      }
    });
    page.on('pageerror', (e) => problems.push({ at: Date.now(), type: 'pageerror', text: String(e), url: page.url() }));
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return problems;
}

async function shot(page, dir, name) {
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, name), fullPage: true });
}

module.exports = {
  PRINTER_A, PRINTER_B, HEADER, WAIT_MS,
  options, sleep, waitFor, Proc, json, startService, startPrinter, startProgram, apiState, pairThroughApi, pairedStation,
  tempDir, launch,
  watchConsole, shot,
};
