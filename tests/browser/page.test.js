// The setup page in Debian's chromium against the real program, the fake
// ordering service and printer simulators on the simulated shop LAN of
// netns.sh. One program and one browser go through a shop's life: first
// pairing, test print, printer change, the link reopened, standby, the
// program going away and coming back, unlink, and auto-pairing from the link
// on a new PC. Usage: netns.sh node page.test.js --bin BUILD/bin [--shots DIR]
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const opt = h.options();
const LISTEN = '127.0.0.1:47380';
const PAGE = `http://${LISTEN}/`;
const STORE = 'Parrilla Don Julio';
const T = { timeout: h.WAIT_MS };

test('setup page against the real program', { timeout: 900_000 }, async (t) => {
  const work = h.tempDir('page');
  const service = await h.startService(opt.bin, ['--store-name', STORE, '--next-poll', '300']);
  const printerA = await h.startPrinter(opt.bin, h.PRINTER_A, path.join(work, 'printer-a'));
  let printerB = null;
  let program = await h.startProgram(opt.bin, service.url, LISTEN, path.join(work, 'config.json'));
  const browser = await h.launch();
  const problems = h.watchConsole(browser.context);
  // Console errors the run causes on purpose: {from, to, re}.
  const expected = [];
  const expect = (re) => {
    const e = { from: Date.now(), to: Infinity, re };
    expected.push(e);
    return () => { e.to = Date.now(); };
  };
  let page = browser.context.pages()[0] || (await browser.context.newPage());

  const app = () => page.locator('#app');
  const see = (text) => page.getByText(text, { exact: true }).first().waitFor(T);
  const button = (name) => page.getByRole('button', { name, exact: true });
  const printerRadio = (host) => page.locator(`input[name=printer][value="lan:${host}:9100"]`);
  const calls = async (endpoint) => (await service.requests()).filter((r) => r.endpoint === endpoint);
  const state = async () => (await h.apiState(LISTEN)).data;
  const searchDone = () =>
    page.waitForFunction(() => !document.querySelector('#app .searching'), null, T);

  try {
    await t.test('first pairing: typed code, the only likely printer chosen, test ticket before redeem', async () => {
      await service.code('K7QM4XPA');
      await page.goto(PAGE);
      await see('Rudovovov');
      // The search starts by itself and picks the one receipt printer.
      await printerRadio(h.PRINTER_A).waitFor(T);
      await searchDone();
      await page.waitForFunction((id) => document.querySelector(`input[value="${id}"]`)?.checked,
        `lan:${h.PRINTER_A}:9100`, T);
      assert.equal(await page.isChecked('input[name=paper][value="80"]'), true);
      assert.equal(await button('Vincular').isDisabled(), true, 'no code yet');

      // Pasted in lower case with a space, it shows as the app writes it.
      await page.locator('#code').focus();
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.setData('text/plain', 'k7qm 4xpa');
        document.getElementById('code').dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      });
      assert.equal(await page.inputValue('#code'), 'K7QM-4XPA');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
      assert.equal(await page.evaluate(() => document.getElementById('code').selectionStart), 9, 'caret at the end');
      await page.getByText('Generalo en la app: Configuración → Integraciones → Imprimir desde una PC.').waitFor(T);
      await shot('setup-pairing.png');

      await button('Vincular').click();
      await see('PC vinculada.');
      await see(STORE);
      const tickets = printerA.tickets();
      assert.equal(tickets.length, 1, 'one test ticket on the chosen printer');
      assert.match(tickets[0], /prueba/i);
      const order = (await service.requests()).map((r) => r.endpoint)
        .filter((e) => e === 'pairing-test-ticket' || e === 'redeem');
      assert.deepEqual(order, ['pairing-test-ticket', 'redeem']);
      assert.match((await calls('redeem'))[0].body, /"K7QM4XPA"/);

      // The station card with its status line and facts.
      await page.locator('.status').waitFor(T);
      const text = await app().innerText();
      assert.match(text, new RegExp(`Rudovovov: EPSON TM-T20III · ${h.PRINTER_A.replace(/\./g, '\\.')}`));
      assert.match(text, /Papel: 80 mm/);
      assert.match(text, /Última impresión: —/);
      assert.equal(await page.locator('#code').count(), 0, 'no code input on a printing PC');

      // An order prints and the card counts it.
      await service.control('POST', 'jobs', { shortCode: 'A17', items: [{ qty: 2, name: 'Empanada' }] });
      await see('Impresos: 1');
      assert.match(await app().innerText(), /Última impresión: \d\d:\d\d\n/);
      assert.match(printerA.tickets()[1], /A17/);
      await page.waitForFunction(() => /^Versión \S+/.test(document.getElementById('version').textContent), null, T);
      await shot('setup-station.png');
    });

    await t.test('polls redraw nothing while nothing changes', async () => {
      await page.locator('.status.tone-ok').waitFor(T);
      await h.sleep(2500);
      await page.evaluate(() => {
        window.mutations = 0;
        new MutationObserver((list) => { window.mutations += list.length; })
          .observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      });
      await h.sleep(4500); // two state polls
      assert.equal(await page.evaluate(() => window.mutations), 0);
    });

    await t.test('test print', async () => {
      const before = printerA.tickets().length;
      await button('Imprimir prueba').click();
      await see('Prueba impresa.');
      assert.equal(printerA.tickets().length, before + 1);
      assert.equal((await calls('station-test-ticket')).length, 1);
    });

    await t.test('change printer: the current one is never chosen by itself, the new one prints a test first', async () => {
      await button('Cambiar impresora').click();
      await page.getByRole('heading', { name: 'Cambiar impresora' }).waitFor(T);
      await see('Primero imprimimos una prueba en la impresora nueva.');
      await printerRadio(h.PRINTER_A).waitFor(T);
      await searchDone();
      await h.sleep(1600); // one more printer poll
      assert.equal(await printerRadio(h.PRINTER_A).isChecked(), false, 'the only likely printer is the current one');
      assert.match(await page.locator('label.printer').first().innerText(), /actual/);
      assert.equal(await button('Usar esta impresora').isDisabled(), true);
      // The station card hides its buttons meanwhile.
      assert.equal(await button('Imprimir prueba').count(), 0);

      // Adding by IP while the list redraws: focus and selection stay put.
      await button('Ingresar IP').click();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'manual');
      await page.keyboard.type('10.77.0');
      const refused = expect(/status of 422/);
      await page.keyboard.press('Enter');
      await see('Ingresá una IP como 192.168.0.50.');
      refused();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'manual');
      await page.keyboard.type('.22');
      await page.evaluate(() => document.getElementById('manual').setSelectionRange(3, 7));
      printerB = await h.startPrinter(opt.bin, h.PRINTER_B, path.join(work, 'printer-b'), ['--model', 'TM-m30III']);
      await h.json('POST', PAGE + 'api/printers/search', {}, { ...h.HEADER, Origin: PAGE.slice(0, -1) });
      await printerRadio(h.PRINTER_B).waitFor(T);
      await searchDone();
      assert.deepEqual(await page.evaluate(() => {
        const e = document.activeElement;
        return [e.id, e.value, e.selectionStart, e.selectionEnd];
      }), ['manual', '10.77.0.22', 3, 7]);
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await page.locator('#manual').waitFor({ state: 'detached', timeout: h.WAIT_MS });
      await page.waitForFunction((id) => document.querySelector(`input[value="${id}"]`)?.checked,
        `lan:${h.PRINTER_B}:9100`, T);
      await shot('setup-change-printer.png');

      const beforeA = printerA.tickets().length;
      await button('Usar esta impresora').click();
      await see('Rudovovov cambiada.');
      assert.equal(await page.getByRole('heading', { name: 'Cambiar impresora' }).count(), 0, 'card closed');
      assert.equal(printerB.tickets().length, 1, 'test ticket on the new printer');
      assert.equal(printerA.tickets().length, beforeA, 'nothing more on the old one');
      const update = await calls('update-printer');
      assert.equal(update.length, 1);
      assert.match(update[0].body, new RegExp(h.PRINTER_B.replace(/\./g, '\\.')));
      await page.getByText(`Rudovovov: EPSON TM-m30III · ${h.PRINTER_B}`).waitFor(T);
      assert.match((await state()).printer.address, new RegExp(h.PRINTER_B));
    });

    await t.test('the link reopened on a PC that prints: code dropped, nothing paired, fragment gone', async () => {
      await service.code('HN3T8WRD');
      const before = (await service.requests()).length;
      await newPage();
      await page.goto(PAGE + '#codigo=HN3T8WRD');
      await see(STORE);
      assert.equal(new URL(page.url()).hash, '');
      await h.sleep(2500); // more than one poll of each kind

      // Standby shows the code input again: it must be empty, and the
      // dropped code must not pair now that pairing would be allowed.
      const station = (await service.stations()).find((s) => !s.unlinked);
      await service.control('POST', 'station', { stationId: station.stationId, role: 'standby' });
      await see('Imprimir desde esta PC');
      assert.equal(await page.inputValue('#code'), '');
      assert.equal(await button('Usar esta PC').isDisabled(), true);
      await h.sleep(2500);
      const later = (await service.requests()).slice(before).map((r) => r.endpoint);
      assert.ok(!later.includes('pairing-test-ticket') && !later.includes('redeem'), later.join(','));
      await shot('setup-standby.png');
      await service.control('POST', 'station', { stationId: station.stationId, role: 'active' });
      await page.getByText('Imprimir desde esta PC').waitFor({ state: 'detached', timeout: h.WAIT_MS });
    });

    await t.test('the program stops while the page is open: banner over the last screen, then back', async () => {
      const offline = 'Quorvel Rudovovov no responde. Revisá que esté abierta.';
      const back = expect(/ERR_CONNECTION_REFUSED/);
      await program.stop();
      await see(offline);
      assert.equal(await page.locator('.banner').count(), 1);
      await see(STORE); // the station card stays
      assert.equal(await button('Desvincular').count(), 1);
      program = await h.startProgram(opt.bin, service.url, LISTEN, path.join(work, 'config.json'));
      await page.getByText(offline).waitFor({ state: 'detached', timeout: h.WAIT_MS });
      back();
      await see(STORE);
    });

    await t.test('unlink asks first', async () => {
      await button('Desvincular').click();
      await see('¿Desvincular esta PC?');
      await see(`Deja de imprimir los pedidos de ${STORE}.`);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancelar', 'focus on the safe choice');
      await button('Cancelar').click();
      await page.getByText('¿Desvincular esta PC?').waitFor({ state: 'detached', timeout: h.WAIT_MS });
      assert.equal((await calls('unlink')).length, 0);

      await button('Desvincular').click();
      await page.locator('.confirm').getByRole('button', { name: 'Desvincular', exact: true }).click();
      await see('PC desvinculada.');
      await see('Vincular'); // the pairing card is back
      assert.equal((await calls('unlink')).length, 1);
      const s = await state();
      assert.equal(s.paired, false);
      const saved = JSON.parse(fs.readFileSync(path.join(work, 'config.json'), 'utf8'));
      assert.equal(saved.stationId, undefined);
    });

    await t.test('a new PC: two likely printers choose none; the link pairs once one is left', async () => {
      const back = expect(/ERR_CONNECTION_REFUSED/);
      await program.stop();
      const fresh = path.join(work, 'new-pc.json');
      program = await h.startProgram(opt.bin, service.url, LISTEN, fresh);
      await service.code('ZP6Y2BCE');
      await newPage();
      await page.goto(PAGE + '#codigo=zp6y2bce');
      back();
      assert.equal(new URL(page.url()).hash, '');
      assert.equal(await page.inputValue('#code'), 'ZP6Y-2BCE');
      await printerRadio(h.PRINTER_A).waitFor(T);
      await printerRadio(h.PRINTER_B).waitFor(T);
      await searchDone();
      await h.sleep(1600);
      assert.equal(await page.locator('input[name=printer]:checked').count(), 0, 'two likely printers: none chosen');
      assert.equal((await calls('redeem')).length, 1, 'no pairing without a chosen printer');

      await printerB.stop();
      printerB = null;
      await button('Buscar de nuevo').click();
      await see('PC vinculada.');
      assert.equal(await page.locator('#code').count(), 0, 'code used up, input gone');
      assert.equal(printerA.tickets().filter((x) => /prueba/i.test(x)).length, 3);
      const redeems = await calls('redeem');
      assert.equal(redeems.length, 2);
      assert.match(redeems[1].body, /"ZP6Y2BCE"/);
      assert.ok(fs.readFileSync(fresh, 'utf8').includes('"stationId"'));
      await page.reload();
      await see(STORE);
      assert.equal((await calls('redeem')).length, 2, 'a reload does not pair again');
    });

    await t.test('no CSP violation and no console error during the run', async () => {
      // A second of slack: the console event may trail the moment it was caused.
      const caused = (p) => expected.some((e) => p.at >= e.from && p.at <= e.to + 1000 && e.re.test(p.text));
      const unexpected = problems.filter((p) => !caused(p));
      assert.deepEqual(unexpected, []);
    });
  } finally {
    await browser.close();
    await program.stop();
    await printerA.stop();
    if (printerB) await printerB.stop();
    await service.proc.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }

  async function newPage() {
    const old = page;
    page = await browser.context.newPage();
    await old.close();
  }
  async function shot(name) {
    await h.shot(page, opt.shots, name);
  }
});
