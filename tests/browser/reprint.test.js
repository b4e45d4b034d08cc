// Reprinting a ticket from the setup page in Debian's chromium against the
// real program: an order prints, the station card lists it, "Reimprimir"
// prints it again under the "COPIA" banner on the same printer, and the
// service hears nothing of the copy. Usage: netns.sh node reprint.test.js
// --bin BUILD/bin [--shots DIR]
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const opt = h.options();
const LISTEN = '127.0.0.1:47380';
const T = { timeout: h.WAIT_MS };
// The banner as the program sends it: ESC @, centred, bold, double width
// and height, the text, normal size, a blank line, ESC @.
const COPY = Buffer.from('\x1b@\x1ba\x01\x1bE\x01\x1d!\x11*** COPIA ***\n\x1d!\x00\n\x1b@', 'latin1');

test('reprint from the station card', { timeout: 600_000 }, async () => {
  const { service, printer, browser, problems, stop } = await h.pairedStation(opt.bin, {
    name: 'reprint', storeName: 'Bodegón Reimpreso', code: 'R3PR4NT5', listen: LISTEN,
  });
  try {
    await service.control('POST', 'jobs', { shortCode: 'B12', customer: 'Mesa 4', items: [{ qty: 1, name: 'Provoleta' }] });
    const bins = () => fs.readdirSync(printer.dir).filter((f) => f.endsWith('.bin')).sort()
      .map((f) => fs.readFileSync(path.join(printer.dir, f)));
    const orders = () => bins().filter((b) => b.includes('Pedido B12'));
    await h.waitFor('the order on paper', () => orders().length === 1);

    const page = browser.context.pages()[0] || (await browser.context.newPage());
    await page.goto(`http://${LISTEN}/`);
    await page.getByText('Últimos tickets', { exact: true }).waitFor(T);
    const reprint = page.getByRole('button', { name: 'Reimprimir B12', exact: true });
    await reprint.waitFor(T);
    await h.shot(page, opt.shots, 'setup-recent.png');
    await reprint.click();
    await page.getByText('Copia impresa. Podés imprimir 2 copias más de este ticket.', { exact: true }).waitFor(T);

    await h.waitFor('the copy on paper', () => orders().length === 2);
    const [original, copy] = orders();
    assert.ok(copy.subarray(0, COPY.length).equals(COPY), 'the copy starts with the banner');
    assert.ok(copy.subarray(COPY.length).equals(original), 'then the service\'s bytes, unchanged');
    assert.match(printer.tickets().at(-1), /\*\*\* COPIA \*\*\*/);
    const reports = (await service.requests()).filter((r) => r.endpoint === 'report');
    assert.equal(reports.length, 1, 'the copy is not reported');
    assert.deepEqual(problems, []);
  } finally {
    await stop();
  }
});
