// Setup page of the print station: polls the program's JSON API and draws one
// screen from what it knows. Works under a strict CSP: no inline code, no
// markup from data (every dynamic text goes through textContent).
'use strict';
(() => {
  const STATE_MS = 2000;
  const PRINTERS_MS = 1500;
  const HINT = 'Generalo en la app: Configuración → Integraciones → Imprimir desde una PC.';
  const OFFLINE = 'Quorvel Rudovovov no responde. Revisá que esté abierta.';
  const GENERIC = 'Algo salió mal. Probá de nuevo.';

  const ui = {
    state: null, printers: null, offline: false,
    selected: '', autoChosen: false, paper: 80, showOthers: false,
    manualOpen: false, manualBusy: false, manualError: '',
    busy: '', error: '', notice: '', origin: '',
    changing: false, confirmUnlink: false, searched: false, autoPair: '',
  };
  let focusKey = ''; // control to focus after the next redraw
  let drawn = '';    // signature of the last drawing
  let lostKey = '';  // control that had focus until a redraw disabled it

  const app = document.getElementById('app');
  const versionEl = document.getElementById('version');

  // ---- API ----
  async function call(method, path, body) {
    const init = {
      method, cache: 'no-store', credentials: 'same-origin',
      headers: { 'X-Quorvel-Rudovovov': '1' },
    };
    if (method === 'POST') {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body || {});
    }
    let res;
    try {
      res = await fetch(path, init);
    } catch (e) {
      throw new Error(OFFLINE);
    }
    let data = {};
    try {
      data = await res.json();
    } catch (e) { /* not JSON: an empty answer */ }
    if (!data || typeof data !== 'object') data = {};
    if (!res.ok) throw new Error(typeof data.message === 'string' && data.message ? data.message : GENERIC);
    return data;
  }

  // ---- DOM helpers ----
  function h(tag, props, ...kids) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (k === 'key') e.dataset.k = v;
      else e.setAttribute(k, v === true ? '' : v);
    }
    for (const c of kids) if (c) e.append(c);
    return e;
  }
  const btn = (label, key, cls, disabled, onclick) =>
    h('button', { type: 'button', class: cls, key, disabled, onclick }, label);

  // The two inputs live for the whole page so typing survives redraws.
  const codeInput = h('input', {
    id: 'code', type: 'text', placeholder: 'XXXX-XXXX', maxlength: '9', autocomplete: 'off',
    spellcheck: 'false', autocapitalize: 'characters', 'aria-describedby': 'code-hint',
  });
  const manualInput = h('input', {
    id: 'manual', type: 'text', placeholder: '192.168.0.50', inputmode: 'decimal', autocomplete: 'off',
    spellcheck: 'false', 'aria-label': 'IP de la impresora',
  });

  // ---- code ----
  function formatCode(text) {
    const raw = text.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 8);
    return raw.length > 4 ? raw.slice(0, 4) + '-' + raw.slice(4) : raw;
  }
  const codeReady = () => codeInput.value.replace(/-/g, '').length === 8;

  // Puts text into the code input; the caret stays at the end when it was
  // there, else after the same number of letters and digits.
  function setCode(value, caret) {
    const atEnd = caret >= value.length;
    const kept = Math.min(8, value.slice(0, caret).replace(/[^A-Za-z0-9]/g, '').length);
    codeInput.value = formatCode(value);
    const pos = atEnd ? codeInput.value.length : Math.min(codeInput.value.length, kept + (kept > 4 ? 1 : 0));
    if (document.activeElement === codeInput) codeInput.setSelectionRange(pos, pos);
  }
  codeInput.addEventListener('paste', (ev) => {
    // Format the whole paste before maxlength can cut separators' worth of it.
    const text = ev.clipboardData && ev.clipboardData.getData('text');
    if (text == null) return;
    ev.preventDefault();
    const v = codeInput.value;
    const start = codeInput.selectionStart;
    const end = codeInput.selectionEnd;
    const next = v.slice(0, start) + text + v.slice(end);
    setCode(next, end >= v.length ? next.length : start + text.length);
    edited();
  });
  codeInput.addEventListener('input', () => {
    setCode(codeInput.value, codeInput.selectionEnd);
    edited();
  });
  codeInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); pair(); }
  });
  function edited() {
    ui.error = '';
    draw();
  }

  manualInput.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); addManual(); }
  });

  // "#codigo=XXXXXXXX" in the address: fill the code once and drop the
  // fragment so a reload does not pair again.
  function readLink() {
    const m = /^#(?:.*&)?codigo=([A-Za-z0-9]{8})(?:&|$)/.exec(location.hash);
    if (!m) return;
    codeInput.value = formatCode(m[1]);
    ui.autoPair = codeInput.value;
    history.replaceState(null, '', location.pathname + location.search);
  }

  // ---- printers ----
  function choose(p, auto) {
    ui.selected = p.id;
    ui.autoChosen = !!auto;
    ui.paper = p.paperWidthMm === 58 ? 58 : 80;
  }
  function applyPrinters(list) {
    const likely = Array.isArray(list.likely) ? list.likely : [];
    const others = Array.isArray(list.others) ? list.others : [];
    ui.printers = { searching: !!list.searching, likely, others };
    const candidates = likely.filter((p) => !p.notReceipt && !(ui.changing && p.current));
    const listed = ui.selected && likely.concat(others).some((p) => p.id === ui.selected);
    // An automatic choice holds only while it stays the only candidate.
    if (listed && !(ui.autoChosen && candidates.length !== 1)) return;
    ui.selected = '';
    ui.autoChosen = false;
    if (candidates.length === 1) choose(candidates[0], true);
  }
  async function startSearch() {
    ui.searched = true;
    try {
      applyPrinters(await call('POST', '/api/printers/search'));
    } catch (e) { /* the state poll shows an unreachable program */ }
    draw();
  }
  async function fetchPrinters() {
    try {
      applyPrinters(await call('GET', '/api/printers'));
    } catch (e) { /* silent, as above */ }
  }
  async function addManual() {
    const address = manualInput.value.trim();
    if (!address || ui.manualBusy) return;
    ui.manualBusy = true;
    ui.manualError = '';
    draw();
    try {
      const r = await call('POST', '/api/printers/manual', { address });
      ui.manualOpen = false;
      manualInput.value = '';
      await fetchPrinters();
      if (r.printer && r.printer.id) choose(r.printer, false);
    } catch (e) {
      ui.manualError = e.message;
    }
    ui.manualBusy = false;
    draw();
  }

  // ---- state ----
  async function fetchState() {
    try {
      ui.state = await call('GET', '/api/state');
      ui.offline = false;
    } catch (e) {
      ui.offline = true;
    }
  }
  const paired = () => !!(ui.state && ui.state.paired);
  const pickerVisible = () => (ui.state && !ui.state.paired) || ui.changing;

  // ---- actions ----
  async function action(name, path, body, after) {
    if (ui.busy) return;
    ui.busy = name;
    ui.origin = name;
    ui.error = '';
    ui.notice = '';
    draw();
    try {
      const r = await call('POST', path, body);
      ui.notice = typeof r.message === 'string' ? r.message : '';
      if (after) after(r);
    } catch (e) {
      ui.error = e.message;
    }
    ui.busy = '';
    draw();
    await fetchState();
    draw();
  }

  function pair() {
    if (!codeReady() || ui.busy) return;
    const body = { code: codeInput.value };
    if (!paired()) {
      if (!ui.selected) {
        ui.origin = 'pair';
        ui.notice = '';
        ui.error = 'Elegí una impresora.';
        draw();
        return;
      }
      body.printerId = ui.selected;
      body.paperWidthMm = ui.paper;
    }
    action('pair', '/api/pair', body, () => {
      codeInput.value = '';
      ui.selected = '';
      ui.autoChosen = false;
    });
  }

  function tryAutoPair() {
    if (!ui.autoPair || ui.busy || !ui.state || ui.changing || ui.confirmUnlink) return;
    const s = ui.state;
    if (s.paired && !s.standby) {
      // Reopening the download on a PC that already prints must not pair again.
      ui.autoPair = '';
      codeInput.value = '';
      return;
    }
    if (codeInput.value !== ui.autoPair) {
      ui.autoPair = '';
      return;
    }
    if (!s.paired) {
      const p = ui.printers;
      if (!p || p.searching || p.likely.length !== 1 || p.likely[0].id !== ui.selected) return;
    }
    ui.autoPair = '';
    pair();
  }

  function openChange() {
    ui.changing = true;
    ui.selected = '';
    ui.autoChosen = false;
    ui.error = '';
    ui.notice = '';
    const saved = ui.state && ui.state.printer;
    ui.paper = saved && saved.paperWidthMm === 58 ? 58 : 80;
    focusKey = 'change-cancel';
    if (!ui.searched || !ui.printers) startSearch();
    draw();
  }
  function closeChange() {
    ui.changing = false;
    ui.selected = '';
    ui.autoChosen = false;
    ui.error = '';
    ui.notice = '';
    focusKey = 'change';
    draw();
  }
  function unlink() {
    action('unlink', '/api/unlink', {}, () => {
      ui.confirmUnlink = false;
      ui.printers = null;
      ui.searched = false;
      ui.selected = '';
    });
  }

  // ---- polls: each tick is scheduled after the previous one finished ----
  async function stateTick() {
    await fetchState();
    tryAutoPair();
    if (pickerVisible() && !ui.searched) startSearch();
    draw();
    setTimeout(stateTick, STATE_MS);
  }
  async function printerTick() {
    if (pickerVisible() && ui.searched) await fetchPrinters();
    tryAutoPair();
    draw();
    setTimeout(printerTick, PRINTERS_MS);
  }

  // ---- drawing ----
  function message(show) {
    if (show && ui.error) return h('p', { class: 'msg error', role: 'alert', text: ui.error });
    if (show && ui.notice) return h('p', { class: 'msg notice', text: ui.notice });
    return '';
  }
  function banner(text, cls) {
    return h('p', { class: 'banner ' + (cls || 'warn'), text });
  }
  function codeField() {
    return h('div', { class: 'field' },
      h('label', { for: 'code', text: 'Código de la app' }), codeInput,
      h('p', { class: 'hint', id: 'code-hint', text: HINT }));
  }
  function paperChoice() {
    const opts = [58, 80].map((w) => h('label', { class: 'opt' },
      h('input', {
        type: 'radio', name: 'paper', value: String(w), key: 'paper' + w, checked: ui.paper === w,
        onchange: () => { ui.paper = w; draw(); },
      }), w + ' mm'));
    return h('fieldset', { class: 'paper' }, h('legend', { text: 'Papel' }), ...opts);
  }
  function printerRow(p) {
    const details = [p.host];
    if (p.model && p.model !== p.name) details.push(p.model);
    if (p.current) details.push('actual');
    if (p.notReceipt) details.push('no es de tickets');
    return h('label', { class: 'printer' + (p.notReceipt ? ' off' : '') },
      h('input', {
        type: 'radio', name: 'printer', value: p.id || '', key: 'p:' + p.id, checked: !!p.id && p.id === ui.selected,
        disabled: p.notReceipt || !p.id, onchange: () => { choose(p, false); draw(); },
      }),
      h('span', { class: 'pbody' },
        h('span', { class: 'pname', text: p.name || p.host || p.address }),
        p.confidence === 'confirmed' ? h('span', { class: 'badge', text: 'Térmica' }) : null,
        h('span', { class: 'pdet', text: details.filter(Boolean).join(' · ') })));
  }
  function picker() {
    const list = ui.printers;
    const searching = !list || list.searching;
    const out = h('div', { class: 'picker' });
    if (searching) out.append(h('p', { class: 'searching' }, h('span', { class: 'spin', 'aria-hidden': 'true' }), 'Buscando impresoras…'));
    if (list && list.likely.length) {
      out.append(h('div', { class: 'plist', role: 'radiogroup', 'aria-label': 'Impresoras encontradas' }, ...list.likely.map(printerRow)));
    } else if (!searching) {
      out.append(h('p', { class: 'empty', text: 'No encontramos impresoras. Revisá que la impresora esté encendida y en la misma red que esta PC.' }));
    }
    if (list && list.others.length) {
      out.append(h('button', {
        type: 'button', class: 'link', key: 'others', 'aria-expanded': String(ui.showOthers),
        onclick: () => { ui.showOthers = !ui.showOthers; draw(); },
      }, ui.showOthers ? 'Ocultar otras' : 'Mostrar otras (' + list.others.length + ')'));
      if (ui.showOthers) out.append(h('div', { class: 'plist', role: 'radiogroup', 'aria-label': 'Otras impresoras' }, ...list.others.map(printerRow)));
    }
    out.append(h('div', { class: 'row' },
      btn('Buscar de nuevo', 'search', '', searching, () => startSearch()),
      btn('Ingresar IP', 'ip', '', false, () => {
        ui.manualOpen = !ui.manualOpen;
        ui.manualError = '';
        if (ui.manualOpen) focusKey = 'manual';
        draw();
      })));
    if (ui.manualOpen) {
      out.append(h('div', { class: 'manual' },
        h('div', { class: 'row' }, manualInput,
          btn(ui.manualBusy ? 'Probando…' : 'Agregar', 'add', '', ui.manualBusy, addManual)),
        ui.manualError ? h('p', { class: 'msg error', role: 'alert', text: ui.manualError }) : null));
    }
    return out;
  }

  function pairingCard(s) {
    const card = h('section', { class: 'card' });
    if (s.revoked) card.append(banner('Esta PC se desvinculó. Vinculala de nuevo con un código.'));
    else if (s.line === 'unreadable') card.append(banner(s.message));
    card.append(h('h2', { text: 'Rudovovov' }), picker(), paperChoice(), codeField(),
      btn(ui.busy === 'pair' ? 'Vinculando…' : 'Vincular', 'pair', 'primary wide', !!ui.busy || !codeReady() || !ui.selected, pair),
      message(true));
    return card;
  }

  function fact(label, value) {
    return h('li', null, label + ': ', h('b', { text: value }));
  }
  // The last tickets printed here, each with a reprint under "COPIA".
  function recentList(list, busy) {
    const rows = list.map((t) => {
      const key = 'reprint:' + t.id;
      return h('li', null,
        h('span', { class: 'tlabel', text: String(t.label || '') }),
        h('span', { class: 'ttime', text: String(t.time || '') }),
        h('button', {
          type: 'button', class: 'small', key, disabled: busy, 'aria-label': 'Reimprimir ' + (t.label || ''),
          onclick: () => action(key, '/api/reprint', { ticket: t.id }),
        }, ui.busy === key ? 'Imprimiendo…' : 'Reimprimir'));
    });
    return h('div', { class: 'recent' },
      h('h3', { text: 'Últimos tickets' }), h('ul', { class: 'tickets' }, ...rows));
  }

  function stationCard(s) {
    const card = h('section', { class: 'card' });
    card.append(h('h2', { text: s.storeName || 'Sucursal' }),
      h('p', { class: 'status tone-' + (s.tone || 'idle'), text: s.message || '' }));
    if (s.problem) card.append(h('p', { class: 'problem', text: s.problem }));
    if (s.notice) card.append(h('p', { class: 'notice tone-' + (s.noticeTone || 'warn'), text: s.notice }));
    const facts = h('ul', { class: 'facts' });
    if (s.printer) {
      facts.append(fact('Rudovovov', [s.printer.name, s.printer.host].filter(Boolean).join(' · ')),
        fact('Papel', s.printer.paperWidthMm + ' mm'));
      if (s.printer.confirmsText) facts.append(fact('Confirmación', s.printer.confirmsText));
    }
    facts.append(fact('Última impresión', s.lastPrint || '—'), fact('Impresos', String(s.printed || 0)));
    if (s.failed > 0) facts.append(fact('Fallidos', String(s.failed)));
    card.append(facts);
    const busy = !!ui.busy;
    if (Array.isArray(s.recent) && s.recent.length) card.append(recentList(s.recent, busy));
    if (ui.confirmUnlink) {
      card.append(h('div', { class: 'confirm', role: 'group', 'aria-label': '¿Desvincular esta PC?' },
        h('p', { class: 'q', text: '¿Desvincular esta PC?' }),
        h('p', { text: 'Deja de imprimir los pedidos de ' + (s.storeName || 'la sucursal') + '.' }),
        h('div', { class: 'row' },
          btn(ui.busy === 'unlink' ? 'Desvinculando…' : 'Desvincular', 'unlink-yes', 'danger', busy, unlink),
          btn('Cancelar', 'unlink-no', '', busy, () => {
            ui.confirmUnlink = false;
            focusKey = 'unlink';
            draw();
          }))));
    } else if (!ui.changing) {
      card.append(h('div', { class: 'row' },
        btn(ui.busy === 'test' ? 'Imprimiendo…' : 'Imprimir prueba', 'test', 'primary', busy,
          () => action('test', '/api/test-print', {})),
        btn('Cambiar impresora', 'change', '', busy, openChange),
        btn('Desvincular', 'unlink', 'danger', busy, () => {
          ui.confirmUnlink = true;
          ui.error = '';
          ui.notice = '';
          focusKey = 'unlink-no';
          draw();
        })));
    }
    // A pairing started on the standby card answers there.
    card.append(message(!ui.changing && !(s.standby && ui.origin === 'pair')));
    return card;
  }

  function changeCard() {
    return h('section', { class: 'card' },
      h('h2', { text: 'Cambiar impresora' }), picker(), paperChoice(),
      h('p', { class: 'note', text: 'Primero imprimimos una prueba en la impresora nueva.' }),
      h('div', { class: 'row' },
        btn(ui.busy === 'change' ? 'Probando…' : 'Usar esta impresora', 'change-yes', 'primary', !!ui.busy || !ui.selected,
          () => action('change', '/api/printer', { printerId: ui.selected, paperWidthMm: ui.paper }, () => {
            ui.changing = false;
            ui.selected = '';
            ui.autoChosen = false;
          })),
        btn('Cancelar', 'change-cancel', '', !!ui.busy, closeChange)),
      message(true));
  }

  function standbyCard() {
    return h('section', { class: 'card' },
      h('h2', { text: 'Imprimir desde esta PC' }), codeField(),
      btn(ui.busy === 'pair' ? 'Vinculando…' : 'Usar esta PC', 'pair', 'primary wide', !!ui.busy || !codeReady(), pair),
      message(ui.origin === 'pair' && !ui.changing));
  }

  function screen() {
    const s = ui.state;
    if (!s) return [ui.offline ? h('p', { class: 'msg error', text: OFFLINE }) : 'Cargando…'];
    const out = [];
    if (ui.offline) out.push(banner(OFFLINE));
    if (!s.paired) {
      out.push(pairingCard(s));
    } else {
      out.push(stationCard(s));
      if (ui.changing) out.push(changeCard());
      if (s.standby) out.push(standbyCard());
    }
    return out;
  }

  // Redraws only when something shown changed; keeps focus and selection.
  function draw() {
    const sig = JSON.stringify([ui, codeReady()]);
    if (sig === drawn && !focusKey) return;
    drawn = sig;
    const active = document.activeElement;
    let sel = null;
    if (active === codeInput || active === manualInput) {
      sel = [active, active.selectionStart, active.selectionEnd, active.selectionDirection];
    }
    const onBody = !active || active === document.body;
    const key = onBody ? lostKey : (active.dataset && active.dataset.k) || '';
    app.replaceChildren(...screen());
    versionEl.textContent = ui.state && ui.state.version ? 'Versión ' + ui.state.version : '';
    if (focusKey) {
      const target = focusKey === 'manual' ? manualInput : app.querySelector('[data-k="' + focusKey + '"]');
      focusKey = '';
      lostKey = '';
      if (target && target.isConnected) target.focus();
    } else if (sel && sel[0].isConnected) {
      lostKey = '';
      sel[0].focus({ preventScroll: true });
      sel[0].setSelectionRange(sel[1], sel[2], sel[3]);
    } else if (key) {
      // Keyboard users keep their place; a control disabled while an action
      // runs gets focus back once it is enabled again.
      const again = app.querySelector('[data-k="' + CSS.escape(key) + '"]');
      lostKey = again && again.disabled ? key : '';
      if (again && !again.disabled) again.focus({ preventScroll: true });
    }
  }

  readLink();
  window.addEventListener('hashchange', readLink);
  draw();
  stateTick();
  printerTick();
})();
