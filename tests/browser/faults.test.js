// The station card under faults, in Debian's chromium against the real
// program: when the state folder stops taking writes the card says so in a
// warning tone (never "Imprimiendo pedidos" in green), at most the job whose
// printed mark could not be saved has printed, and once the folder is back
// the held jobs print, each once. The card says how the printer confirms a
// ticket, and warns of paper near its end. Usage: netns.sh node faults.test.js --bin BUILD/bin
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
const STORAGE = 'No se pudo guardar el estado en esta PC. Los pedidos nuevos esperan hasta poder guardar.';
const T = { timeout: h.WAIT_MS };

test('the station card under faults', { timeout: 600_000 }, async (t) => {
  const { work, service, printer, browser, problems, stop } = await h.pairedStation(opt.bin, {
    name: 'faults', storeName: STORE, code: 'K7QM4XPA', listen: LISTEN, stateFolder: 'state',
  });
  const stateDir = path.join(work, 'state');
  const page = browser.context.pages()[0] || (await browser.context.newPage());
  const orders = async (...codes) => {
    for (const shortCode of codes) await service.control('POST', 'jobs', { shortCode });
  };
  const printed = (code) => printer.tickets().filter((x) => x.includes(`Pedido ${code}\n`)).length;
  const status = (tone, text) => page.locator(`.status.tone-${tone}`, { hasText: text }).waitFor(T);
  let nearEnd = null;

  try {
    await page.goto(PAGE);
    await orders('A1');
    await status('ok', 'Imprimiendo pedidos');
    await h.waitFor('A1 printed', () => printed('A1') === 1);

    await t.test('state folder unwritable: at most one job at risk, the rest held, the card warns', async () => {
      // A plain file where the folder was: every save fails, even for root
      // (the folder cannot be made again over it). The state waits aside.
      fs.renameSync(stateDir, `${stateDir}.away`);
      fs.writeFileSync(`${stateDir}.file`, 'not a folder');
      await h.waitFor('the file in the folder\'s place', () => {
        try {
          fs.renameSync(`${stateDir}.file`, stateDir);
          return true;
        } catch (e) {
          fs.rmSync(stateDir, { recursive: true, force: true }); // made again meanwhile by a save
          return false;
        }
      });
      const before = printer.tickets().length;
      await orders('B1', 'B2', 'B3');
      await status('warn', STORAGE);
      assert.equal((await h.apiState(LISTEN)).data.line, 'storage');
      await h.sleep(2000); // a few polls: nothing more starts
      // At most the job whose printed mark failed to save (none when an
      // earlier write already failed): the rest wait.
      assert.ok(printer.tickets().length <= before + 1, `${printer.tickets().length - before} jobs printed`);
      assert.equal(await page.locator('.status.tone-ok').count(), 0);
      await h.shot(page, opt.shots, 'station-storage.png');
    });

    await t.test('folder back: the held jobs print, each once', async () => {
      fs.rmSync(stateDir, { force: true });
      fs.renameSync(`${stateDir}.away`, stateDir);
      await service.control('POST', 'expire-leases', {});
      await status('ok', 'Imprimiendo pedidos');
      await h.waitFor('B1 to B3 printed', () => ['B1', 'B2', 'B3'].every((c) => printed(c) > 0));
      await h.sleep(1000);
      for (const c of ['A1', 'B1', 'B2', 'B3']) assert.equal(printed(c), 1, `${c} printed once`);
      assert.ok(fs.readFileSync(path.join(stateDir, 'config.json'), 'utf8').includes('"stationId"'));
    });

    await t.test('the card says how the printer confirms; paper near its end warns and marks each ticket', async () => {
      // Paired through a test print, on which the printer showed it answers a process ID.
      await page.locator('.facts li', { hasText: 'Confirmación: Confirma cada ticket impreso' }).waitFor(T);
      assert.equal((await h.apiState(LISTEN)).data.printer.confirms, 'printed');
      await printer.stop();
      nearEnd = await h.startPrinter(opt.bin, h.PRINTER_A, path.join(work, 'printer-near-end'), ['--paper-near-end']);
      await page.locator('.notice.tone-warn', { hasText: 'Queda poco papel' }).waitFor(T);
      assert.equal(await page.locator('.status.tone-ok').count(), 1, 'a warning beside the line, printing goes on');
      await orders('C1');
      const c1 = await h.waitFor('C1 printed', () => nearEnd.tickets().find((x) => x.includes('Pedido C1\n')));
      assert.match(c1, /^Queda poco papel: cambiá el rollo pronto\n/);
      await h.shot(page, opt.shots, 'station-paper-low.png');
    });

    await t.test('no console error during the run', async () => {
      assert.deepEqual(problems, []);
    });
  } finally {
    if (nearEnd) await nearEnd.stop();
    await stop();
  }
});
