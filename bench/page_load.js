// Setup page load time in Debian's chromium against the real program on
// loopback: from navigation start to the first drawn station card with its
// status line, median of N loads (default 20), with the browser cache on
// (the page reopened) and off (a first visit). The baseline is the same page
// and the same state document served by a bare node server; loads of the two
// alternate so that both see the same machine load. Also prints the size of
// the four page files. Run through bench/page_load.sh.
'use strict';
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('../tests/browser/harness');

const opt = h.options();
const loads = Number(process.env.LOADS || 20);
const LISTEN = '127.0.0.1:47380';
const BASELINE = '127.0.0.1:47381';
const STATIC = path.join(__dirname, '..', 'src', 'ui', 'static');
const TYPES = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', png: 'image/png' };

// The page's files and a fixed state answer, with nothing else to do.
function serveBaseline(state) {
  const files = {};
  for (const f of ['index.html', 'app.js', 'app.css', 'icon.png']) files[f === 'index.html' ? '/' : '/' + f] = [f, fs.readFileSync(path.join(STATIC, f))];
  const server = http.createServer((req, res) => {
    if (req.url === '/api/state') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      return res.end(state);
    }
    const f = files[req.url];
    if (!f) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': TYPES[f[0].split('.').pop()] });
    res.end(f[1]);
  });
  return new Promise((resolve) => server.listen(47381, '127.0.0.1', () => resolve(server)));
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

(async () => {
  const work = h.tempDir('bench-page');
  const service = await h.startService(opt.bin, ['--store-name', 'Bench', '--next-poll', '5000']);
  const printer = await h.startPrinter(opt.bin, h.PRINTER_A, path.join(work, 'printer'));
  const program = await h.startProgram(opt.bin, service.url, LISTEN, path.join(work, 'config.json'));
  const browser = await h.launch();
  let baseline = null;
  try {
    await h.pairThroughApi(LISTEN, service, 'BNCH2345', h.PRINTER_A);
    const page = browser.context.pages()[0] || (await browser.context.newPage());
    // Stamps the moment the status line is first in the document, on the
    // page's own clock (0 = navigation start).
    await browser.context.addInitScript(() => {
      new MutationObserver((_, obs) => {
        const s = document.querySelector('#app .status');
        if (s && s.textContent) {
          window.__drawnAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const cdp = await browser.context.newCDPSession(page);
    baseline = await serveBaseline((await h.apiState(LISTEN)).text);
    const load = async (where) => {
      await page.goto(`http://${where}/`);
      return (await page.waitForFunction(() => window.__drawnAt, null, { timeout: h.WAIT_MS })).jsonValue();
    };
    const run = async (cache) => {
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: !cache });
      const program = [];
      const bare = [];
      await load(LISTEN); // warms the cache and the connections
      await load(BASELINE);
      for (let i = 0; i < loads; i++) {
        program.push(await load(LISTEN));
        bare.push(await load(BASELINE));
      }
      return { program, bare };
    };
    const warm = await run(true);
    const cold = await run(false);
    const sizes = ['index.html', 'app.js', 'app.css', 'icon.png'].map((f) => [f, fs.statSync(path.join(STATIC, f)).size]);
    const total = sizes.reduce((a, [, n]) => a + n, 0);
    const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
    console.log(`page_load: ${loads} loads, navigation start to the station card's status line`);
    for (const [name, r] of [['cache on', warm], ['cache off', cold]]) {
      console.log(`  ${name}: program ${fmt(r.program)}`);
      console.log(`  ${name}: bare node server ${fmt(r.bare)}; program/bare ${(median(r.program) / median(r.bare)).toFixed(2)}`);
    }
    console.log(`  target: under 50 ms`);
    console.log(`  page files: ${sizes.map(([f, n]) => `${f} ${n}`).join(', ')}; total ${total} bytes (${(total / 1024).toFixed(1)} KiB)`);
  } finally {
    if (baseline) baseline.close();
    await browser.close();
    await program.stop();
    await printer.stop();
    await service.proc.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
