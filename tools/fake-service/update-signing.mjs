// The test build's update-signing key and minisign signatures made with it.
//
// The key pair comes from a fixed seed, so the public half is a constant that the test build
// carries as CORVANE_UPDATE_PUBKEY (TEST_SETTINGS in ./dev); it is never the product's key.
//
//   node tools/fake-service/update-signing.mjs     prints the public key (base64 of the key file)
//
// Signature file (what the manifest's "signature" holds, base64 of the whole text):
//   untrusted comment: <text>
//   base64(algorithm "ED" | key id (8) | Ed25519 signature (64))   "ED": over BLAKE2b-512 of the
//                                                                    package; legacy "Ed": over it
//   trusted comment: <text>
//   base64(Ed25519 signature over signature (64) | trusted comment text)
import { createHash, createPrivateKey, createPublicKey, sign } from "node:crypto";
import { pathToFileURL } from "node:url";

export const TEST_KEY_SEED = createHash("sha256").update("corvane desktop test update key, not for releases").digest();
// minisign prints key ids most significant byte first; the files carry them least significant first.
export const TEST_KEY_ID = Buffer.from("31c4d2a95b7e0f68", "hex");

const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

/** An Ed25519 key pair from a 32-byte seed: {privateKey (KeyObject), publicKey (32 bytes)}. */
export function keyPairFromSeed(seed) {
  const privateKey = createPrivateKey({ key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]), format: "der", type: "pkcs8" });
  const publicKey = createPublicKey(privateKey).export({ format: "der", type: "spki" }).subarray(-32);
  return { privateKey, publicKey };
}

export const TEST_KEY = { ...keyPairFromSeed(TEST_KEY_SEED), keyId: TEST_KEY_ID };

/** A key id as minisign prints it. */
export const keyIdText = (keyId) => Buffer.from(keyId).reverse().toString("hex").toUpperCase();

/** base64 of the minisign public-key file of `key`. */
export function publicKeyText(key = TEST_KEY) {
  const line = Buffer.concat([Buffer.from("Ed"), key.keyId, key.publicKey]).toString("base64");
  return Buffer.from(`untrusted comment: minisign public key ${keyIdText(key.keyId)}\n${line}\n`).toString("base64");
}

/**
 * base64 of a minisign signature file for `bytes`. Options: algorithm "ED" (default) or "Ed",
 * trustedComment (default names the file and `version`), keyId (the id written into the
 * signature, default the key's own), and tamperTrustedComment (a comment put in after signing).
 */
export function signPackage(bytes, { version, file = "corvane-desktop", algorithm = "ED", trustedComment, keyId, tamperTrustedComment, key = TEST_KEY } = {}) {
  const message = algorithm === "ED" ? createHash("blake2b512").update(bytes).digest() : Buffer.from(bytes);
  const signature = sign(null, message, key.privateKey);
  const comment = trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${file}\tversion:${version}`;
  const global = sign(null, Buffer.concat([signature, Buffer.from(comment)]), key.privateKey);
  const line = Buffer.concat([Buffer.from(algorithm), keyId ?? key.keyId, signature]).toString("base64");
  const text =
    "untrusted comment: signature from the corvane test key\n" +
    `${line}\ntrusted comment: ${tamperTrustedComment ?? comment}\n${global.toString("base64")}\n`;
  return Buffer.from(text).toString("base64");
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  process.stdout.write(`${publicKeyText()}\n`);
}
