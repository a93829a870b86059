// PNG files for the page tests, written here so each test shows the image it feeds: any size,
// RGB or RGBA, from a pixel function or as raw noise; and a file that only declares its size.
import { randomBytes } from "node:crypto";
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function header(width, height, alpha) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = alpha ? 6 : 2; // RGBA or RGB
  return chunk("IHDR", ihdr);
}

/** Rows of raw pixels (`channels` bytes each) as a PNG; `rows(y)` returns one row's bytes. */
function encode(width, height, alpha, rows, level = 1) {
  const stride = width * (alpha ? 4 : 3);
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) rows(y).copy(raw, y * (stride + 1) + 1);
  return Buffer.concat([PNG_SIGNATURE, header(width, height, alpha), chunk("IDAT", deflateSync(raw, { level })), chunk("IEND", Buffer.alloc(0))]);
}

/** A PNG whose pixel (x, y) is `pixel(x, y)` = [r, g, b] or [r, g, b, a]. */
export function pngOf(width, height, pixel, { alpha = false } = {}) {
  const channels = alpha ? 4 : 3;
  return encode(width, height, alpha, (y) => {
    const row = Buffer.alloc(width * channels);
    for (let x = 0; x < width; x += 1) row.set(pixel(x, y).slice(0, channels), x * channels);
    return row;
  });
}

/** A PNG of one colour, cheap at any size. */
export function flatPng(width, height, rgb = [40, 120, 200]) {
  const row = Buffer.alloc(width * 3);
  for (let x = 0; x < width; x += 1) row.set(rgb, x * 3);
  return encode(width, height, false, () => row);
}

/** RGB noise: every byte random, so neither PNG nor JPEG can shrink it much. */
export function noisePng(width, height) {
  // Stored, not compressed: deflate would only spend time on it.
  return encode(width, height, false, () => randomBytes(width * 3), 0);
}

/** A PNG that declares width × height and carries almost no pixel data (a decompression bomb's header). */
export function declaredPng(width, height) {
  return Buffer.concat([PNG_SIGNATURE, header(width, height, false), chunk("IDAT", deflateSync(Buffer.alloc(1024))), chunk("IEND", Buffer.alloc(0))]);
}

/** A data URL of `bytes` bytes that begins like a PNG (or JPEG): what the service checks. */
export function imageDataUrl(bytes, format = "png") {
  const magic = format === "png" ? PNG_SIGNATURE : Buffer.from([0xff, 0xd8, 0xff]);
  const body = Buffer.alloc(bytes, 7);
  magic.copy(body);
  return `data:image/${format};base64,${body.toString("base64")}`;
}
