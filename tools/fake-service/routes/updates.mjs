// The update host: the manifest at /desktop/latest-<target>.json and the packages it names,
// signed with the test build's key (../update-signing.mjs).
//
// Nothing is published at the start: the manifest answers 204 (no update). A test publishes
// with the control endpoint "updates/publish":
//   {version, package: base64 bytes, notes?, pub_date?, target? ("linux"), algorithm? ("ED"|"Ed"),
//    signedVersion? (the version the trusted comment names; default `version`),
//    keyId? (hex of 8 bytes written into the signature), tamperTrustedComment? (text put in after
//    signing), flipByte? (offset of a byte changed after signing),
//    contentLength? ("omit": chunked, no Content-Length; a number: declared instead of the size),
//    truncateAt? (bytes sent before the connection is reset), stallAt? (bytes sent before the
//    transfer stops for good), chunkBytes? (size of the pieces sent, default 64 KiB),
//    depth? (the manifest nested this many levels deep, through arrays in a member "nested")}
// and drops it with "updates/clear". Status codes, delays and broken JSON of the manifest are
// the generic overrides of /__control/routes. Downloads are logged like every request.
import { signPackage } from "../update-signing.mjs";

// Path parameters are whole segments: "latest-<target>.json" is matched here.
const MANIFEST_PATH = "/desktop/:manifest";
const MANIFEST_NAME = /^latest-([a-z0-9_-]+)\.json$/;
const PACKAGE_PATH = "/desktop/packages/:name";

export function initialState() {
  return { updates: { release: null } };
}

function packageUrl(request, name) {
  const host = request.headers.host ?? "127.0.0.1";
  return `http://${host}/desktop/packages/${encodeURIComponent(name)}`;
}

function manifestOf(release, request) {
  const name = `corvane-desktop-${release.version}`;
  return {
    version: release.version,
    notes: release.notes,
    pub_date: release.pub_date,
    platforms: { [release.target]: { url: packageUrl(request, name), signature: release.signature } },
  };
}

function piecesOf(bytes, size) {
  const pieces = [];
  for (let at = 0; at < bytes.length; at += size) pieces.push(bytes.subarray(at, at + size));
  return pieces;
}

function packageAnswer(release) {
  const { bytes, faults } = release;
  const size = faults.chunkBytes ?? 64 * 1024;
  const headers = { "content-type": "application/octet-stream" };
  if (typeof faults.contentLength === "number") headers["content-length"] = String(faults.contentLength);
  else if (faults.contentLength !== "omit") headers["content-length"] = String(bytes.length);
  if (typeof faults.truncateAt === "number") {
    return { status: 200, headers, chunks: piecesOf(bytes.subarray(0, faults.truncateAt), size), destroy: true };
  }
  if (typeof faults.stallAt === "number") {
    return { status: 200, headers, chunks: piecesOf(bytes.subarray(0, faults.stallAt), size), stall: true };
  }
  // Chunks keep Node from adding a Content-Length of its own when it is to be left out.
  return { status: 200, headers, chunks: piecesOf(bytes, size) };
}

export const routes = [
  {
    method: "GET",
    path: MANIFEST_PATH,
    handle: (request, state) => {
      if (!MANIFEST_NAME.test(request.params.manifest)) return { status: 404, body: "not found" };
      const release = state.updates.release;
      if (!release) return { status: 204 };
      const manifest = manifestOf(release, request);
      if (typeof release.depth !== "number") return { status: 200, body: manifest };
      // Written as text: JSON.stringify itself recurses once per level.
      const arrays = release.depth - 1;
      const text = JSON.stringify(manifest).replace(/}$/, `,"nested":${"[".repeat(arrays)}${"]".repeat(arrays)}}`);
      return { status: 200, headers: { "content-type": "application/json" }, body: text };
    },
  },
  {
    method: "GET",
    path: PACKAGE_PATH,
    handle: (request, state) => {
      const release = state.updates.release;
      if (!release || request.params.name !== `corvane-desktop-${release.version}`) {
        return { status: 404, body: "no such package" };
      }
      return packageAnswer(release);
    },
  },
];

export const control = {
  "updates/publish": (json, service) => {
    if (typeof json.version !== "string" || typeof json.package !== "string") {
      throw new Error("version and package (base64) are required");
    }
    const signedBytes = Buffer.from(json.package, "base64");
    const signature = signPackage(signedBytes, {
      version: json.signedVersion ?? json.version,
      algorithm: json.algorithm ?? "ED",
      keyId: typeof json.keyId === "string" ? Buffer.from(json.keyId, "hex") : undefined,
      tamperTrustedComment: json.tamperTrustedComment,
    });
    const bytes = Buffer.from(signedBytes);
    if (typeof json.flipByte === "number") bytes[json.flipByte] ^= 0x01;
    service.state.updates.release = {
      version: json.version,
      notes: json.notes ?? `Release ${json.version}`,
      pub_date: json.pub_date ?? "2026-01-02T03:04:05Z",
      target: json.target ?? "linux",
      signature,
      bytes,
      depth: json.depth,
      faults: {
        contentLength: json.contentLength,
        truncateAt: json.truncateAt,
        stallAt: json.stallAt,
        chunkBytes: json.chunkBytes,
      },
    };
    return { ok: true, size: bytes.length };
  },
  "updates/clear": (_json, service) => {
    service.state.updates.release = null;
    return { ok: true };
  },
};
