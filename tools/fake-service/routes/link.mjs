// Signalling of the phone link, and a phone page. The desktop's side: POST /api/desktop/link
// with "prepare" {id, token}, "publish" {id, offer}, "poll" {id} and "close" {id}, over a store
// of id -> token, expiry, offer and answer. The phone's side: POST
// /api/desktop/link/<id>/offer {token} gives the offer (403 for a wrong token) and POST
// /api/desktop/link/<id>/answer {token, answer} hands the answer over. GET
// /<language>/desktop/link is a phone page that reads id and token from its fragment,
// answers the offer and keeps what arrives on the channel in `window.phone` for tests.
import { timingSafeEqual } from "node:crypto";
import { requireToken } from "../support.mjs";

export function initialState() {
  return { link: { records: new Map(), ttlMs: 5 * 60 * 1000 } };
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const TOKEN = /^[0-9a-f]{64}$/;
const bad = (error) => ({ status: 400, body: { error } });

function sameToken(given, expected) {
  if (typeof given !== "string" || given.length !== expected.length) return false;
  return timingSafeEqual(Buffer.from(given), Buffer.from(expected));
}

// A record the phone may reach: known, not expired; else the status to answer.
function phoneRecord(request, state) {
  const record = state.link.records.get(request.params.id);
  if (!record || record.expiresAt <= Date.now()) return { answer: { status: 404, body: { error: "no such link" } } };
  if (!sameToken(request.json?.token, record.token)) return { answer: { status: 403, body: { error: "wrong token" } } };
  return { record };
}

function signal(request, state, service) {
  const denied = requireToken(request, service);
  if (denied) return denied;
  const json = request.json;
  if (!json || typeof json !== "object" || typeof json.id !== "string") return bad("id is required");
  const { records, ttlMs } = state.link;
  const record = records.get(json.id);
  switch (json.action) {
    case "prepare": {
      if (!UUID.test(json.id) || typeof json.token !== "string" || !TOKEN.test(json.token)) return bad("a UUID id and a 64-digit token are required");
      if (record) return { status: 409, body: { error: "id in use" } };
      const expiresAt = Date.now() + ttlMs;
      records.set(json.id, { token: json.token, expiresAt, offer: "", answer: "" });
      return { status: 200, body: { expiresAt: new Date(expiresAt).toISOString() } };
    }
    case "publish":
      if (!record) return { status: 404, body: { error: "no such link" } };
      if (typeof json.offer !== "string" || !json.offer.startsWith("v=0")) return bad("offer must be an SDP text");
      record.offer = json.offer;
      return { status: 200, body: { ok: true } };
    case "poll":
      if (!record) return { status: 404, body: { error: "no such link" } };
      return { status: 200, body: { answer: record.answer } };
    case "close":
      records.delete(json.id);
      return { status: 200, body: { ok: true } };
    default:
      return bad("unknown action");
  }
}

export const routes = [
  { method: "POST", path: "/api/desktop/link", handle: signal },
  {
    method: "POST",
    path: "/api/desktop/link/:id/offer",
    handle: (request, state) => {
      const { record, answer } = phoneRecord(request, state);
      return answer ?? { status: 200, body: { offer: record.offer } };
    },
  },
  {
    method: "POST",
    path: "/api/desktop/link/:id/answer",
    handle: (request, state) => {
      const { record, answer } = phoneRecord(request, state);
      if (answer) return answer;
      if (typeof request.json?.answer !== "string" || request.json.answer === "") return bad("answer must be an SDP text");
      if (record.answer) return { status: 409, body: { error: "already answered" } };
      record.answer = request.json.answer;
      return { status: 200, body: { ok: true } };
    },
  },
  {
    method: "GET",
    path: "/:language/desktop/link",
    handle: () => ({ status: 200, headers: { "content-type": "text/html; charset=utf-8" }, body: PHONE_PAGE }),
  },
];

// The phone's page. `window.phone`: state ("loading", "answered", "open", "closed",
// "offer-<status>", "error"), snapshots (each {revision, snapshot}, reassembled from their
// parts), receipts, scrolls, label, and send(text), command(sequence, command), disconnect(),
// drop() (closes the peer connection without a word).
const PHONE_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Phone</title></head><body><p id="state">loading</p>
<script>
(() => {
  const params = new URLSearchParams(location.hash.slice(1));
  const id = params.get("id");
  const token = params.get("token");
  const phone = { id, token, state: "loading", error: "", label: "", snapshots: [], receipts: [], scrolls: [], others: [], channel: null, pc: null };
  window.phone = phone;
  const show = (state) => { phone.state = state; document.getElementById("state").textContent = state; };
  const post = (path, body) => fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const parts = new Map();
  function receive(data) {
    const message = JSON.parse(data);
    if (message.type === "snapshot-part") {
      const entry = parts.get(message.revision) ?? { total: message.total, texts: [] };
      entry.texts[message.part] = message.text;
      parts.set(message.revision, entry);
      if (entry.texts.filter((text) => typeof text === "string").length === entry.total) {
        parts.delete(message.revision);
        phone.snapshots.push({ revision: message.revision, snapshot: JSON.parse(entry.texts.join("")) });
      }
    } else if (message.type === "command-receipt") phone.receipts.push(message);
    else if (message.type === "reader-scroll") phone.scrolls.push(message);
    else phone.others.push(message);
  }
  async function connect() {
    let offer = "";
    for (;;) {
      const reply = await post("/api/desktop/link/" + encodeURIComponent(id) + "/offer", { token });
      if (!reply.ok) return show("offer-" + reply.status);
      offer = (await reply.json()).offer;
      if (offer) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    const pc = new RTCPeerConnection({ iceServers: [] });
    phone.pc = pc;
    pc.ondatachannel = (event) => {
      const channel = event.channel;
      phone.channel = channel;
      phone.label = channel.label;
      channel.onopen = () => show("open");
      channel.onclose = () => show("closed");
      channel.onmessage = (message) => receive(message.data);
    };
    await pc.setRemoteDescription({ type: "offer", sdp: offer });
    await pc.setLocalDescription(await pc.createAnswer());
    if (pc.iceGatheringState !== "complete") {
      await new Promise((resolve) => {
        pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
        setTimeout(resolve, 3000);
      });
    }
    const answered = await post("/api/desktop/link/" + encodeURIComponent(id) + "/answer", { token, answer: pc.localDescription.sdp });
    show(answered.ok ? "answered" : "answer-" + answered.status);
  }
  phone.send = (text) => phone.channel.send(text);
  phone.command = (sequence, command) => phone.send(JSON.stringify({ type: "command", sequence, command }));
  phone.disconnect = () => phone.send('{"type":"disconnect"}');
  phone.drop = () => phone.pc.close();
  phone.latest = () => phone.snapshots.at(-1)?.snapshot ?? null;
  connect().catch((error) => { phone.error = String(error); show("error"); });
})();
</script></body></html>`;
