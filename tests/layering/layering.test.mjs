// The one-way layering, checked on the sources (run by ./dev test):
//   - Qt and the window system's headers (Qt*, xcb, X11) only inside
//     src/platform/qt and src/platform/linux;
//   - src/platform includes nothing but its own headers: no Part module
//     (audio/, config/, lib/, ...);
//   - Part modules include the framework's interfaces (platform/*.h) only,
//     never its Qt, Linux or fake implementation (tests may);
//   - the page's API client (web/src/api) imports nothing from web/src/app.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function walk(dir, keep) {
  const out = [];
  let entries = [];
  try {
    entries = readdirSync(path.join(ROOT, dir));
  } catch {
    return out;
  }
  for (const name of entries) {
    const rel = path.posix.join(dir, name);
    if (statSync(path.join(ROOT, rel)).isDirectory()) out.push(...walk(rel, keep));
    else if (keep(rel)) out.push(rel);
  }
  return out;
}

const cppSources = [...walk('src', (f) => /\.(h|cpp)$/.test(f)), ...walk('config', (f) => /\.(h|cpp)$/.test(f))];

// [file, line number, the included path, "<>" or '""'] for every #include.
function includes(file) {
  return readFileSync(path.join(ROOT, file), 'utf8').split('\n').flatMap((line, i) => {
    const m = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/.exec(line);
    return m ? [[file, i + 1, m[2], m[1]]] : [];
  });
}

const inside = (file, ...dirs) => dirs.some((d) => file.startsWith(`${d}/`));
const show = (found) => found.map(([file, line, what]) => `${file}:${line}: ${what}`).join('\n');

test('Qt and window-system headers stay in src/platform/qt and src/platform/linux', () => {
  const found = cppSources
    .filter((f) => !inside(f, 'src/platform/qt', 'src/platform/linux'))
    .flatMap(includes)
    .filter(([, , what, kind]) => kind === '<' && /^(Q[A-Za-z]|Qt[A-Za-z]*\/|xcb\/|X11\/)/.test(what));
  assert.equal(show(found), '', 'Qt or X11 included outside the framework layer');
});

test('src/platform includes no Part module', () => {
  const found = cppSources
    .filter((f) => inside(f, 'src/platform'))
    .flatMap(includes)
    .filter(([, , what, kind]) => kind === '"' && !what.startsWith('platform/'));
  assert.equal(show(found), '', 'the framework layer reaches into a Part module');
});

test('Part modules include the framework interfaces only', () => {
  // The program entry picks the real platform; nothing else may.
  const entry = new Set(['src/main.cpp']);
  const found = cppSources
    .filter((f) => !inside(f, 'src/platform') && !entry.has(f))
    .flatMap(includes)
    .filter(([, , what, kind]) => kind === '"' && /^platform\/(qt|linux|fake|windows)\//.test(what));
  assert.equal(show(found), '', 'a Part module includes an implementation of the framework');
});

test('web/src/api imports nothing from web/src/app', () => {
  const app = path.join(ROOT, 'web/src/app');
  const found = walk('web/src/api', (f) => /\.(ts|tsx|js|mjs)$/.test(f)).flatMap((file) =>
    readFileSync(path.join(ROOT, file), 'utf8').split('\n').flatMap((line, i) => {
      const specifiers = [...line.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)].map((m) => m[1]);
      return specifiers
        .filter((s) => s.startsWith('.') && path.resolve(path.join(ROOT, path.dirname(file)), s).startsWith(app))
        .map((s) => [file, i + 1, s]);
    }));
  assert.equal(show(found), '', 'the API client depends on the app');
});
