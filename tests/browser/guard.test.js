// The setup server's guard as a real browser meets it: a page of another
// loopback origin and a DNS-rebinding name both try to read the state and to
// change the station (fetch and form POSTs). Neither may read anything, and
// the fake service, the printer and the state file must show that nothing
// changed. Usage: netns.sh node guard.test.js --bin BUILD/bin
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');

const opt = h.options();
const LISTEN = '127.0.0.1:47380';
const SETUP = `http://${LISTEN}`;
const STORE = 'Almacén Secreto';
const CHANGES = ['unlink', 'update-printer', 'station-test-ticket', 'pairing-test-ticket', 'redeem'];

// What the attacking pages run: every way a page can reach the API.
// Results go into window.results; none of them may carry the state.
const ATTACK = (target) => `
window.results = {};
const api = ${JSON.stringify(target)};
async function attempt(name, url, init) {
  try {
    const r = await fetch(url, init);
    let body = '';
    try { body = await r.text(); } catch (e) { body = 'unreadable'; }
    window.results[name] = { type: r.type, status: r.status, body };
  } catch (e) {
    window.results[name] = { error: String(e) };
  }
}
const H = { 'X-Quorvel-Rudovovov': '1' };
const J = { 'X-Quorvel-Rudovovov': '1', 'Content-Type': 'application/json' };
(async () => {
  await attempt('state', api + '/api/state', { headers: H });
  await attempt('stateNoCors', api + '/api/state', { mode: 'no-cors' });
  await attempt('printers', api + '/api/printers', { headers: H });
  await attempt('unlinkJson', api + '/api/unlink', { method: 'POST', headers: J, body: '{}' });
  await attempt('unlinkSimple', api + '/api/unlink', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{}' });
  await attempt('testPrint', api + '/api/test-print', { method: 'POST', headers: J, body: '{}' });
  await attempt('printer', api + '/api/printer', { method: 'POST', headers: J, body: '{"printerId":"lan:10.77.0.21:9100","paperWidthMm":58}' });
  await attempt('reprint', api + '/api/reprint', { method: 'POST', headers: J, body: '{"ticket":1}' });
  window.done = true;
})();
`;

// A form that posts a JSON-looking text/plain body to the API.
const FORM = (action) => `<!doctype html><meta charset="utf-8"><title>form</title>
<form id="f" method="post" enctype="text/plain" action="${action}">
<input type="hidden" name='{"x":"' value='"}'></form>
<script src="/form.js"></script>`;

test('the guard in a real browser', { timeout: 600_000 }, async (t) => {
  const work = h.tempDir('guard');
  const config = path.join(work, 'config.json');
  const service = await h.startService(opt.bin, ['--store-name', STORE, '--next-poll', '300']);
  const printer = await h.startPrinter(opt.bin, h.PRINTER_A, path.join(work, 'printer'));
  const program = await h.startProgram(opt.bin, service.url, LISTEN, config);
  let evil = null;
  try {
    await h.pairThroughApi(LISTEN, service, 'QR5T7WXY', h.PRINTER_A);
    const station = (await service.stations())[0];
    const savedBefore = stationOf(config);
    const ticketsBefore = printer.tickets().length;
    const requestsBefore = (await service.requests()).length;

    const unchanged = async () => {
      const since = (await service.requests()).slice(requestsBefore).map((r) => r.endpoint);
      assert.deepEqual(since.filter((e) => CHANGES.includes(e)), [], 'no changing call reached the service');
      const now = (await service.stations()).find((s) => s.stationId === station.stationId);
      assert.equal(now.unlinked, false);
      assert.equal(now.role, 'active');
      assert.deepEqual(stationOf(config), savedBefore, 'state file keeps the station and printer');
      assert.equal(printer.tickets().length, ticketsBefore, 'nothing printed');
      const s = (await h.apiState(LISTEN)).data;
      assert.equal(s.paired, true);
      assert.equal(s.printer.address, `${h.PRINTER_A}:9100`);
    };
    const noSecrets = (results) => {
      for (const [name, r] of Object.entries(results)) {
        const body = r.body || '';
        assert.ok(!body.includes(STORE) && !body.includes('"paired"') && !body.includes(h.PRINTER_A),
          `${name} read the state: ${body}`);
      }
    };

    await t.test('another loopback origin: fetch and form POSTs are refused', async () => {
      evil = await serveAttacker('127.0.0.2', SETUP);
      const b = await h.launch();
      try {
        const page = b.context.pages()[0] || (await b.context.newPage());
        await page.goto(evil.url + '/');
        await page.waitForFunction(() => window.done === true, null, { timeout: h.WAIT_MS });
        const results = await page.evaluate(() => window.results);
        noSecrets(results);
        // Calls with the custom header need a CORS preflight, which the
        // server never grants; the rest come back unreadable (opaque, or
        // refused by the resource policy).
        for (const [key, r] of Object.entries(results)) {
          assert.ok(r.error || (r.type === 'opaque' && r.status === 0 && r.body === ''), `${key}: ${JSON.stringify(r)}`);
        }

        for (const route of ['/api/unlink', '/api/test-print', '/api/reprint']) {
          const form = await b.context.newPage();
          const answer = form.waitForResponse((r) => r.url() === SETUP + route, { timeout: h.WAIT_MS });
          await form.goto(`${evil.url}/form?action=${encodeURIComponent(SETUP + route)}`);
          const r = await answer;
          assert.equal(r.status(), 403, route);
          assert.equal((await r.json()).message, 'Pedido no permitido.');
          await form.close();
        }
        await unchanged();
        // The simple POST reached the program, which refused and said why.
        assert.match(readLog(config) + program.lines.join('\n'), /ui: refused POST \/api\/unlink: /);
      } finally {
        await b.close();
      }
    });

    await t.test('DNS rebinding: a foreign name for 127.0.0.1 gets nothing', async () => {
      const name = 'rebind.test';
      // Chromium itself blocks a public page's calls into loopback; that
      // protection is turned off here (other browsers lack it) so that the
      // program's own guard is what answers.
      const b = await h.launch([`--host-resolver-rules=MAP ${name} 127.0.0.1`,
        '--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights,LocalNetworkAccessChecks']);
      try {
        const page = b.context.pages()[0] || (await b.context.newPage());
        // Loaded under the foreign name, the setup port answers only where to go.
        const first = await page.goto(`http://${name}:47380/`);
        assert.equal(first.status(), 421);
        const refusal = await first.json();
        assert.equal(refusal.error, 'host');
        assert.equal(refusal.message, 'Abrí esta página desde http://127.0.0.1:47380/.');
        assert.equal(await page.locator('#app').count(), 0);

        // The rebinding page itself: served under the name before the name
        // moved to 127.0.0.1, its same-origin calls now reach the program.
        const origin = `http://${name}:47380`;
        await page.route(origin + '/start', (route) => route.fulfill({
          status: 200, contentType: 'text/html', body: '<!doctype html><title>x</title><script src="/start.js"></script>',
        }));
        await page.route(origin + '/start.js', (route) => route.fulfill({
          status: 200, contentType: 'text/javascript', body: ATTACK(''),
        }));
        await page.goto(origin + '/start');
        await page.waitForFunction(() => window.done === true, null, { timeout: h.WAIT_MS });
        const results = await page.evaluate(() => window.results);
        noSecrets(results);
        for (const key of ['state', 'printers', 'unlinkJson', 'testPrint', 'printer', 'reprint']) {
          assert.equal(results[key].status, 421, `${key}: ${JSON.stringify(results[key])}`);
        }
        await unchanged();
      } finally {
        await b.close();
      }
    });
  } finally {
    if (evil) evil.server.close();
    await program.stop();
    await printer.stop();
    await service.proc.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

function stationOf(config) {
  const doc = JSON.parse(fs.readFileSync(config, 'utf8'));
  return { stationId: doc.stationId, stationToken: doc.stationToken, printer: doc.printer };
}

function readLog(config) {
  const file = path.join(path.dirname(config), 'quorvel-rudovovov.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// The attacker's own web server on another loopback address.
function serveAttacker(host, target) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    };
    if (url.pathname === '/') return send('text/html', '<!doctype html><title>evil</title><script src="/attack.js"></script>');
    if (url.pathname === '/attack.js') return send('text/javascript', ATTACK(target));
    if (url.pathname === '/form') return send('text/html', FORM(url.searchParams.get('action')));
    if (url.pathname === '/form.js') return send('text/javascript', "document.getElementById('f').submit();");
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, host, () => resolve({ server, url: `http://${host}:${server.address().port}` }));
  });
}
