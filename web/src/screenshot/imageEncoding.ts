// Images of the screenshot queue made in the page: a canvas encoded within the size bound
// (PNG, else JPEG at falling quality), an imported PNG or JPEG flattened onto white, and a
// crop copied one to one. Encoding runs through toBlob so that a large image is not encoded
// in one long task on the page's thread.
import { localize } from "../i18n/uiLanguage";
import { SCREENSHOT_MAX_BYTES, cropPixels, estimateDataUrlBytes, type FractionRect } from "./screenshotRules";

export const JPEG_QUALITIES = [0.95, 0.9, 0.85] as const;
export const MAX_IMPORT_BYTES = 20_000_000;
export const MAX_IMPORT_PIXELS = 40_000_000;
/** Longest canvas side the app's engine (Chromium 102) can draw and encode. */
export const MAX_CANVAS_SIDE = 32_767;
export const IMPORT_TYPES = ["image/png", "image/jpeg"] as const;

const PREFIXES: Readonly<Record<string, string>> = Object.freeze({
  "image/png": "data:image/png;base64,",
  "image/jpeg": "data:image/jpeg;base64,",
});

function toBlob(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob(resolve, type, quality);
    } catch {
      resolve(null);
    }
  });
}

function blobToDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === "string" ? reader.result : "");
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(blob);
  });
}

/**
 * One encoding of the canvas as a data URL of exactly the asked type, or null when the engine
 * gave something else (a canvas it cannot encode answers nothing or an empty "data:,") or the
 * result is over the bound.
 */
async function encodeWithin(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<string | null> {
  const blob = await toBlob(canvas, type, quality);
  // The decoded estimate of a data URL is never below the file's own size.
  if (!blob || blob.type !== type || blob.size === 0 || blob.size > SCREENSHOT_MAX_BYTES) return null;
  const url = await blobToDataUrl(blob);
  const prefix = PREFIXES[type];
  if (!url.startsWith(prefix) || url.length === prefix.length) return null;
  return estimateDataUrlBytes(url) <= SCREENSHOT_MAX_BYTES ? url : null;
}

/** The canvas as a PNG, else a JPEG at 0.95, 0.9 or 0.85, within 2,000,000 bytes; else null. */
export async function encodeCanvasImage(canvas: HTMLCanvasElement): Promise<string | null> {
  if (canvas.width === 0 || canvas.height === 0) return null;
  const png = await encodeWithin(canvas, "image/png");
  if (png) return png;
  for (const quality of JPEG_QUALITIES) {
    const jpeg = await encodeWithin(canvas, "image/jpeg", quality);
    if (jpeg) return jpeg;
  }
  return null;
}

/** Frees a canvas's pixels now rather than at the next collection. */
function release(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}

/** Whether a chosen file may be imported at all (type and size). */
export function isImportableFile(file: { type: string; size: number }): boolean {
  return (IMPORT_TYPES as readonly string[]).includes(file.type) && file.size <= MAX_IMPORT_BYTES;
}

// The load event brings the natural size without decoding the pixels; a file the engine
// cannot read answers with the engine's own decoding error.
function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = "async";
    image.onload = () => resolve(image);
    image.onerror = () => {
      image.decode().then(
        () => reject(new Error(localize("无法读取图片。"))),
        (failure: unknown) => reject(failure instanceof Error ? failure : new Error(localize("无法读取图片。"))),
      );
    };
    image.src = url;
  });
}

/** Decodes off the page's thread where the engine can; drawing then does not decode. */
async function predecode(image: HTMLImageElement): Promise<void> {
  try {
    await image.decode();
  } catch {
    // Drawing decodes it then, or fails with its own error.
  }
}

/**
 * An imported PNG or JPEG as a queue image: refused above 40,000,000 pixels (or a side longer
 * than a canvas can be) before any pixel is decoded, transparent parts flattened onto white, encoded within the bound. Fails with an
 * error whose message is the text to show (or the engine's own decoding error).
 */
export async function importImageFile(file: Blob): Promise<string> {
  const url = URL.createObjectURL(file);
  try {
    const image = await loadImage(url);
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (width * height > MAX_IMPORT_PIXELS || width > MAX_CANVAS_SIDE || height > MAX_CANVAS_SIDE) {
      throw new Error(localize("图片分辨率过大。"));
    }
    if (width === 0 || height === 0) throw new Error(localize("无法读取图片。"));
    await predecode(image);
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    try {
      const context = canvas.getContext("2d");
      if (!context) throw new Error(localize("无法读取图片。"));
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, width, height);
      context.drawImage(image, 0, 0);
      const encoded = await encodeCanvasImage(canvas);
      if (!encoded) throw new Error(localize("图片内容过大，请先裁剪。"));
      return encoded;
    } finally {
      release(canvas);
    }
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** The selected part of a loaded image, pixel for pixel, without a fill; null when it cannot be encoded. */
export async function cropImage(image: HTMLImageElement, rect: FractionRect): Promise<string | null> {
  const pixels = cropPixels(rect, image.naturalWidth, image.naturalHeight);
  await predecode(image);
  const canvas = document.createElement("canvas");
  canvas.width = pixels.width;
  canvas.height = pixels.height;
  try {
    const context = canvas.getContext("2d");
    if (!context) return null;
    context.drawImage(image, pixels.sx, pixels.sy, pixels.width, pixels.height, 0, 0, pixels.width, pixels.height);
    return await encodeCanvasImage(canvas);
  } finally {
    release(canvas);
  }
}
