#!/usr/bin/env node
// Embeds the page's build output into the executable.
//
//   node embed-assets.mjs --dist <dir> --qrc <out.qrc> --cpp <out.cpp> [--prefix corvane-web] [--name corvane_web]
//     [--function embedded_assets]   the C++ function in cvn::config that returns the record
//
// Lists every file under the dist folder (sorted by path), writes a Qt
// resource collection that maps each one to ":/<prefix>/<path>", and a C++
// file with the asset record: path from the page's root, resource path, MIME
// type, the CSP hash of every script file, and the hashes of the inline
// scripts of every HTML document. Outputs are rewritten only when their
// content changes, so an unchanged page compiles nothing again.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const MIME = {
  html: 'text/html', htm: 'text/html', js: 'text/javascript', mjs: 'text/javascript',
  css: 'text/css', json: 'application/json', map: 'application/json', svg: 'image/svg+xml',
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  ico: 'image/x-icon', avif: 'image/avif', woff: 'font/woff', woff2: 'font/woff2', ttf: 'font/ttf',
  otf: 'font/otf', wasm: 'application/wasm', txt: 'text/plain', xml: 'application/xml',
  webmanifest: 'application/manifest+json', mp3: 'audio/mpeg', wav: 'audio/wav', pdf: 'application/pdf',
};
const SCRIPT_EXTENSIONS = new Set(['js', 'mjs']);

function parseArgs(argv) {
  const args = { prefix: 'corvane-web', name: 'corvane_web', function: 'embedded_assets' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (!key.startsWith('--') || value === undefined) throw new Error(`bad argument: ${key}`);
    args[key.slice(2)] = value;
  }
  for (const required of ['dist', 'qrc', 'cpp']) {
    if (!args[required]) throw new Error(`missing --${required}`);
  }
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(args.name)) throw new Error(`bad resource name: ${args.name}`);
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(args.function)) throw new Error(`bad function name: ${args.function}`);
  if (!/^[A-Za-z0-9_-]+$/.test(args.prefix)) throw new Error(`bad resource prefix: ${args.prefix}`);
  return args;
}

function listFiles(root) {
  const out = [];
  const walk = (dir, rel) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const relPath = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(join(dir, entry.name), relPath);
      else if (entry.isFile()) out.push(relPath);
    }
  };
  if (existsSync(root)) walk(root, '');
  return out.sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
}

const cspHash = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// Inline scripts: <script> elements without a src attribute, hashed over
// their exact text as the browser does.
function inlineScriptHashes(html) {
  const hashes = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi;
  for (const match of html.matchAll(re)) {
    if (/(^|\s)src\s*=/i.test(match[1])) continue;
    hashes.push(cspHash(Buffer.from(match[2], 'utf8')));
  }
  return hashes;
}

const extension = (path) => {
  const base = path.slice(path.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
};

const xml = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// A C++ string literal of the UTF-8 bytes of s.
function cpp(s) {
  let out = '"';
  for (const byte of Buffer.from(s, 'utf8')) {
    if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f) out += String.fromCharCode(byte);
    else out += `\\${byte.toString(8).padStart(3, '0')}`;
  }
  return `${out}"`;
}

function writeIfChanged(path, text) {
  if (existsSync(path) && readFileSync(path, 'utf8') === text) return;
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const dist = resolve(args.dist);
  const files = listFiles(dist).map((rel) => {
    const bytes = readFileSync(join(dist, rel));
    const ext = extension(rel);
    return {
      rel,
      path: `/${rel}`,
      resource: `:/${args.prefix}/${rel}`,
      mime: MIME[ext] ?? 'application/octet-stream',
      hash: SCRIPT_EXTENSIONS.has(ext) ? cspHash(bytes) : null,
      inline: ext === 'html' || ext === 'htm' ? inlineScriptHashes(bytes.toString('utf8')) : [],
    };
  });

  const qrc = [
    '<!DOCTYPE RCC>',
    '<RCC version="1.0">',
    `<qresource prefix="/${args.prefix}">`,
    ...files.map((f) => `  <file alias="${xml(f.rel)}">${xml(join(dist, f.rel))}</file>`),
    '</qresource>',
    '</RCC>',
    '',
  ].join('\n');

  const entries = files.map((f) => {
    const inline = f.inline.map(cpp).join(', ');
    return `        {${cpp(f.path)}, ${cpp(f.resource)}, ${cpp(f.mime)}, {${inline}}},`;
  });
  const hashes = files.filter((f) => f.hash).map((f) => `        ${cpp(f.hash)},`);
  const source = [
    '// Generated by config/embed-assets.mjs from the page\'s build output. Do not edit.',
    '#include "config/config.h"',
    '',
    `// Defined by the resource compiler's output for "${args.name}"; calling it`,
    '// also makes the linker keep the resources of a static library.',
    `int qInitResources_${args.name}();`,
    '',
    'namespace cvn::config {',
    '',
    `const platform::AssetRecord& ${args.function}() {`,
    '    static const platform::AssetRecord record = [] {',
    `        qInitResources_${args.name}();`,
    '        platform::AssetRecord r;',
    '        r.files = {',
    ...entries.map((e) => `    ${e}`),
    '        };',
    '        r.script_hashes = {',
    ...hashes.map((h) => `    ${h}`),
    '        };',
    '        return r;',
    '    }();',
    '    return record;',
    '}',
    '',
    '}  // namespace cvn::config',
    '',
  ].join('\n');

  writeIfChanged(resolve(args.qrc), qrc);
  writeIfChanged(resolve(args.cpp), source);
}

try {
  main();
} catch (error) {
  console.error(`embed-assets: ${error.message}`);
  process.exit(1);
}
