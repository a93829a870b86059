#!/usr/bin/env bash
# Regenerates the bundle icons from brand-mark.svg (run by hand when the mark
# changes; the outputs are committed). Chromium renders the SVG at 1024 x 1024
# with a transparent background, ImageMagick scales it and writes the .ico,
# and node packs the .icns from PNG images.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cp "$here/brand-mark.svg" "$tmp/mark.svg"
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$tmp/profile" --hide-scrollbars \
  --default-background-color=00000000 --window-size=1024,1024 \
  --screenshot="$tmp/1024.png" "file://$tmp/mark.svg" >/dev/null 2>&1

scale() { convert "$tmp/1024.png" -filter Lanczos -resize "$1x$1" -strip "PNG32:$2"; }
for size in 16 24 32 48 64 128 256 512; do scale "$size" "$tmp/$size.png"; done
cp "$tmp/32.png" "$here/32x32.png"
cp "$tmp/128.png" "$here/128x128.png"
cp "$tmp/256.png" "$here/128x128@2x.png"
convert "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" "$here/icon.ico"

# .icns: "icns", total length, then one chunk per image (type, length, PNG).
node - "$tmp" "$here/icon.icns" <<'JS'
const fs = require('node:fs');
const [dir, out] = process.argv.slice(2);
const types = [['ic11', 32], ['ic12', 64], ['ic07', 128], ['ic13', 256], ['ic08', 256], ['ic14', 512], ['ic09', 512], ['ic10', 1024]];
const chunks = types.map(([type, size]) => {
  const png = fs.readFileSync(`${dir}/${size}.png`);
  const head = Buffer.alloc(8);
  head.write(type, 0, 'ascii');
  head.writeUInt32BE(png.length + 8, 4);
  return Buffer.concat([head, png]);
});
const head = Buffer.alloc(8);
head.write('icns', 0, 'ascii');
head.writeUInt32BE(8 + chunks.reduce((n, c) => n + c.length, 0), 4);
fs.writeFileSync(out, Buffer.concat([head, ...chunks]));
JS
