// What the headless Wayland session's tests share (tests/support/with-sway.sh
// with the stand-in portal backend cvn_portal_stand_in): programs run as the
// session's user, from copies in the session's shared folder (that user cannot
// reach a build below a private folder), the framework's shell host launched
// so, the URLs it opens, the stand-in's test door, the real screen through
// grim, and the mean colour of a picture or of a part of it.
import { execFile } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { SHELL_HOST, attach, launch, waitFor } from './harness.mjs';

const run = promisify(execFile);

export const RED = [255, 0, 0];
export const GREEN = [0, 255, 0];

// The session's user's command prefix: [runuser, ...its arguments].
export function sessionPrefix() {
  const [runuser, ...prefix] = process.env.WITH_SWAY_RUN.split(' ');
  return [`/usr/sbin/${runuser}`, prefix];
}

// A copy of `file` that the session's user may run.
function staged(file) {
  const copy = path.join(process.env.WITH_SWAY_SHARE, path.basename(file));
  copyFileSync(file, copy);
  chmodSync(copy, 0o755);
  return copy;
}

// The session user's stand-in for the desktop's URL handler: each URL it is
// asked to open, after the QT_QPA_PLATFORM it was given ("unset" for none).
const OPENER_DIR = () => path.join(process.env.WITH_SWAY_SHARE, 'bin');
const OPENED = () => path.join(process.env.WITH_SWAY_SHARE, 'opened.txt');
function stageOpener() {
  if (existsSync(OPENED())) return;
  mkdirSync(OPENER_DIR(), { recursive: true });
  writeFileSync(path.join(OPENER_DIR(), 'xdg-open'),
    '#!/bin/sh\nprintf \'%s %s\\n\' "${QT_QPA_PLATFORM-unset}" "$*" >> "$CVN_E2E_OPENED"\n');
  chmodSync(path.join(OPENER_DIR(), 'xdg-open'), 0o755);
  writeFileSync(OPENED(), '');
  chmodSync(OPENED(), 0o666);
}

// What the application launched in the session opened, one line a URL.
export function openedInSession() {
  return readFileSync(OPENED(), 'utf8').split('\n').filter(Boolean);
}

// XWayland takes only its user's clients: the application (the shell host,
// or `binary`) runs as that user, with `env` (NAME=value words) on top.
export function launchInSession({ binary = SHELL_HOST, env = [] } = {}) {
  const [runuser, prefix] = sessionPrefix();
  stageOpener();
  return launch(runuser, {
    args: [...prefix, 'QTWEBENGINE_DISABLE_SANDBOX=1', `PATH=${OPENER_DIR()}:${process.env.PATH}`,
      `CVN_E2E_OPENED=${OPENED()}`, ...env, staged(binary)],
  });
}

// A region capture of the display `id`, up to its overlay page: `finish`
// hands the overlay's selection (CSS pixels) over and answers the capture's
// outcome, {ok, value} or {ok: false, error}.
export async function regionCapture(app, id) {
  await app.evaluate(`(window.__r = null, window.__CVN_HOST__.invoke('capture_screenshot', { displayId: ${id}, region: true })
    .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
    .then((result) => { window.__r = result; }), true)`);
  const overlay = await attach(app, '#capture-region');
  return {
    overlay,
    async finish(selection) {
      await overlay.client.Runtime.evaluate({
        expression: `window.__CVN_HOST__.invoke('finish_region_capture', { selection: ${JSON.stringify(selection)} }); true`,
      }).catch(() => {});
      return waitFor('the capture', () => app.evaluate('window.__r'), 30000);
    },
  };
}

function scratchFile(name) {
  return path.join(mkdtempSync(path.join(os.tmpdir(), 'cvn-wayland-')), name);
}

// The mean colour of a PNG file, or of `crop` (WxH+X+Y) of it, and its size.
export async function pictureFile(file, crop) {
  const { stdout } = await run('convert', [file, ...(crop ? ['-crop', crop, '+repage'] : []),
    '-format', '%w %h ', '-write', 'info:', '-resize', '1x1!',
    '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]', 'info:']);
  const [width, height, mean] = stdout.trim().split(/\s+/);
  return { width: Number(width), height: Number(height), mean: mean.split(',').map(Number) };
}

// The same for a data URL's picture.
export async function picture(url, crop) {
  const file = scratchFile('shot.png');
  writeFileSync(file, Buffer.from(url.slice(url.indexOf(',') + 1), 'base64'));
  return pictureFile(file, crop);
}

// What the session's output shows now, in its own pixels, as a PNG file.
export async function screenFile() {
  const [runuser, prefix] = sessionPrefix();
  const { stdout } = await run(runuser, [...prefix, 'grim', '-t', 'png', '-'],
    { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
  const file = scratchFile('screen.png');
  writeFileSync(file, stdout);
  return file;
}

// The stand-in backend's test door (stand_in_portal.h): a method's string,
// number or boolean answer.
export async function standIn(method, ...args) {
  const [runuser, prefix] = sessionPrefix();
  const { stdout } = await run(runuser, [...prefix, 'dbus-send', '--session', '--print-reply',
    '--dest=org.freedesktop.impl.portal.desktop.cvntest', '/org/freedesktop/portal/desktop',
    `org.cvntest.Control.${method}`, ...args]);
  const text = /string "([^"]*)"/.exec(stdout);
  if (text) return text[1];
  const number = /int32 (-?\d+)/.exec(stdout);
  if (number) return Number(number[1]);
  const flag = /boolean (true|false)/.exec(stdout);
  return flag ? flag[1] === 'true' : '';
}
