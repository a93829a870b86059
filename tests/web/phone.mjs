// The phone's side of the link, played by werift in Node: it reads id and token from the
// link's address, fetches the desktop's offer from the fake service, answers it and keeps
// what arrives on the data channel. Loopback only: the answer's one candidate is 127.0.0.1.
import { RTCPeerConnection } from "werift";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until `check()` gives a truthy value; fails with `what` after `timeoutMs`. */
export async function until(what, check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/**
 * Connects a phone to the link at `linkUrl` through the fake service at `serviceUrl`.
 * Resolves once the answer is posted. The phone: label, opened (a promise), closed(),
 * messages (every text as it came), snapshots ({revision, text, snapshot}, joined from their
 * parts), receipts, scrolls, send(text or bytes), command(sequence, command), disconnect(),
 * close().
 */
export async function connectPhone(serviceUrl, linkUrl) {
  const fragment = new URLSearchParams(new URL(linkUrl).hash.slice(1));
  const id = fragment.get("id");
  const token = fragment.get("token");
  const post = (what, body) =>
    fetch(`${serviceUrl}/api/desktop/link/${encodeURIComponent(id)}/${what}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  const offer = await until("the desktop's offer", async () => {
    const reply = await post("offer", { token });
    if (!reply.ok) throw new Error(`offer: ${reply.status}`);
    return (await reply.json()).offer;
  });

  const peer = new RTCPeerConnection({ iceServers: [], iceUseIpv4: true, iceUseIpv6: false, iceAdditionalHostAddresses: ["127.0.0.1"] });
  const phone = { id, token, label: "", channel: null, messages: [], snapshots: [], receipts: [], scrolls: [], state: "new" };
  const parts = new Map();
  const receive = (text) => {
    phone.messages.push(text);
    const message = JSON.parse(text);
    if (message.type === "snapshot-part") {
      const entry = parts.get(message.revision) ?? { total: message.total, texts: [] };
      entry.texts[message.part] = message.text;
      parts.set(message.revision, entry);
      if (entry.texts.filter((piece) => typeof piece === "string").length === entry.total) {
        parts.delete(message.revision);
        const joined = entry.texts.join("");
        phone.snapshots.push({ revision: message.revision, text: joined, snapshot: JSON.parse(joined) });
      }
    } else if (message.type === "command-receipt") phone.receipts.push(message);
    else if (message.type === "reader-scroll") phone.scrolls.push(message);
  };
  phone.opened = new Promise((resolve) => {
    peer.onDataChannel.subscribe((channel) => {
      phone.channel = channel;
      phone.label = channel.label;
      channel.onMessage.subscribe((data) => receive(typeof data === "string" ? data : data.toString("utf8")));
      channel.stateChanged.subscribe((state) => {
        phone.state = state;
        if (state === "open") resolve();
      });
      if (channel.readyState === "open") {
        phone.state = "open";
        resolve();
      }
    });
  });
  phone.closed = () => phone.state === "closed" || peer.connectionState === "closed" || peer.connectionState === "failed";
  phone.send = (data) => phone.channel.send(data);
  phone.command = (sequence, command) => phone.send(JSON.stringify({ type: "command", sequence, command }));
  phone.disconnect = () => phone.send('{"type":"disconnect"}');
  phone.latest = () => phone.snapshots.at(-1);
  phone.close = () => peer.close();

  await peer.setRemoteDescription({ type: "offer", sdp: offer });
  await peer.setLocalDescription(await peer.createAnswer());
  if (peer.iceGatheringState !== "complete") {
    await until("the phone's candidates", () => peer.iceGatheringState === "complete", 5000);
  }
  const answered = await post("answer", { token, answer: peer.localDescription.sdp });
  if (!answered.ok) throw new Error(`answer: ${answered.status}`);
  return phone;
}
