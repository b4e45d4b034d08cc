// Setup page load time in Debian's chromium against the real program on
// loopback: from navigation start to the first drawn station card with its
// status line, median of N loads (default 20), with the browser cache on
// (the page reopened) and off (a first visit). Also prints the size of the
// four page files. Run through bench/page_load.sh.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('../tests/browser/harness');

const opt = h.options();
const loads = Number(process.env.LOADS || 20);
const LISTEN = '127.0.0.1:47380';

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
    const run = async (cache) => {
      await cdp.send('Network.setCacheDisabled', { cacheDisabled: !cache });
      const times = [];
      for (let i = 0; i <= loads; i++) {
        await page.goto(`http://${LISTEN}/`);
        const t = await page.waitForFunction(() => window.__drawnAt, null, { timeout: h.WAIT_MS });
        if (i > 0) times.push(await t.jsonValue()); // the first load warms the cache
      }
      return times;
    };
    const warm = await run(true);
    const cold = await run(false);
    const dir = path.join(__dirname, '..', 'src', 'ui', 'static');
    const sizes = ['index.html', 'app.js', 'app.css', 'icon.png'].map((f) => [f, fs.statSync(path.join(dir, f)).size]);
    const total = sizes.reduce((a, [, n]) => a + n, 0);
    const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;
    console.log(`page_load: ${loads} loads, navigation start to the station card's status line`);
    console.log(`  cache on:  ${fmt(warm)}`);
    console.log(`  cache off: ${fmt(cold)}`);
    console.log(`  target: under 50 ms`);
    console.log(`  page files: ${sizes.map(([f, n]) => `${f} ${n}`).join(', ')}; total ${total} bytes (${(total / 1024).toFixed(1)} KiB)`);
  } finally {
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
