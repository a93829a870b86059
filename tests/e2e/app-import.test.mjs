// Document import with the real dialog: the page asks for a folder, Qt's
// own file dialog opens over "main" (no desktop portal on this display's
// bus), the user types the folder's path, and each picked document is then
// read once as raw bytes. And quitting while a dialog is still open.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { APP, ROOT, findWindow, launch, quit, sh, waitFor, windowInfo } from './harness.mjs';

// The mapped windows of `pid` other than `except`, larger than a tray icon.
async function otherWindows(pid, except) {
  const ids = (await sh('xdotool', 'search', '--pid', String(pid)).catch(() => '')).split('\n').filter(Boolean);
  const found = [];
  for (const id of ids) {
    if (id === except) continue;
    const info = await windowInfo(id).catch(() => null);
    if (info?.mapped && info.width > 100 && info.height > 100) found.push(id);
  }
  return found;
}

// Starts a pick from the page (its outcome lands in window.__pick) and
// waits for the one dialog window that opens for it.
async function startPick(app, main, folder) {
  await app.evaluate(`window.__pick = window.__CVN_HOST__.invoke('pick_import_documents', { folder: ${folder} }).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error })); true`);
  const [dialog] = await waitFor('the dialog', async () => {
    const found = await otherWindows(app.child.pid, main);
    return found.length === 1 && found;
  });
  return dialog;
}

describe('document import', () => {
  let app;
  let main;
  let dir;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'cvn-import-e2e-'));
    mkdirSync(path.join(dir, 'picked/sub'), { recursive: true });
    writeFileSync(path.join(dir, 'picked/resume.pdf'), '%PDF-1.4 resume');
    writeFileSync(path.join(dir, 'picked/sub/Notes.MD'), '# notes');
    writeFileSync(path.join(dir, 'picked/skipped.exe'), 'MZ');
    writeFileSync(path.join(dir, 'outside.txt'), 'outside');
    symlinkSync(path.join(dir, 'outside.txt'), path.join(dir, 'picked/link.txt'));
    app = await launch(APP);
    main = await findWindow(app.child.pid);
  });
  after(async () => {
    await app?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('a folder picked in the dialog, each document read once', async () => {
    const dialog = await startPick(app, main, true);
    assert.match(await sh('xprop', '-id', dialog, 'WM_TRANSIENT_FOR'), new RegExp(`0x${Number(main).toString(16)}\\b`),
      'the dialog belongs to "main"');

    await sh('xdotool', 'windowactivate', '--sync', dialog);
    await sh('xdotool', 'type', '--delay', '5', path.join(dir, 'picked'));
    // The first Return may only close the path completer's popup.
    const picked = await waitFor('the picked folder', async () => {
      await sh('xdotool', 'key', 'Return');
      return app.evaluate(`Promise.race([window.__pick, new Promise((r) => setTimeout(() => r(null), 500))])`);
    }, 15000, 0);
    assert.equal(picked.ok, true, JSON.stringify(picked));
    assert.deepEqual(picked.value.map((d) => d.name).sort(), ['Notes.MD', 'resume.pdf'], JSON.stringify(picked.value));
    assert.deepEqual(picked.value.map((d) => Object.keys(d)), [['id', 'name'], ['id', 'name']]);

    const text = (bytes) => Buffer.from(bytes).toString('utf8');
    const contents = [];
    for (const { id } of picked.value) {
      const read = await app.invoke('read_import_document', `{ id: ${JSON.stringify(id)} }`);
      assert.equal(read.ok, true, JSON.stringify(read));
      contents.push(text(read.value.bytes));
      assert.deepEqual(await app.invoke('read_import_document', `{ id: ${JSON.stringify(id)} }`),
        { ok: false, error: 'import_selection_expired', type: 'string' });
    }
    assert.deepEqual(contents.sort(), ['# notes', '%PDF-1.4 resume']);
    assert.deepEqual(await otherWindows(app.child.pid, main), [], 'the dialog is gone');
  });
});

describe('quitting while a file dialog is open', () => {
  // The waiting pick ends with its dialog, before shutdown stops waiting for
  // blocking work; with AddressSanitizer (./dev test builds it) a pick thread
  // that outlived what it uses shows as a report.
  const asan = process.env.CVN_E2E_ASAN_APP || path.join(ROOT, 'build-asan/corvane-desktop');
  const runs = [APP, ...(process.env.CVN_E2E_ASAN_APP || existsSync(asan) ? [asan] : [])];
  for (const binary of runs) {
    test(`ends with 0${binary === asan ? ' (AddressSanitizer)' : ''}`, async () => {
      const app = await launch(binary, {
        env: binary === asan ? { ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0' } : {},
      });
      try {
        await startPick(app, await findWindow(app.child.pid), false);
        assert.deepEqual(await quit(app), { code: 0, signal: null }, app.output.slice(-3000));
        assert.doesNotMatch(app.output, /blocking work still runs at shutdown/, 'the pick ended with its dialog');
        assert.doesNotMatch(app.output, /AddressSanitizer/);
      } finally {
        await app.close();
      }
    });
  }
});
