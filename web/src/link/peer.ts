// The WebRTC side of the phone link: the peer connection (its only ICE servers are the
// build's STUN servers, none in test builds) and the complete offer, candidates inside, as
// the phone receives it in one piece (no trickling).
import { STUN_URLS } from "../build/buildConfig";

export const ICE_GATHERING_LIMIT_MS = 6000;

export function createPeerConnection(): RTCPeerConnection {
  if (typeof RTCPeerConnection !== "function") throw new Error("This device does not support direct connections.");
  return new RTCPeerConnection({ iceServers: STUN_URLS.length > 0 ? [{ urls: [...STUN_URLS] }] : [] });
}

/** Sets a new local offer and gives its SDP once ICE gathering is complete or the limit passed. */
export async function createCompleteOffer(peer: RTCPeerConnection, signal: AbortSignal, limitMs = ICE_GATHERING_LIMIT_MS): Promise<string> {
  const cancelled = () => new DOMException("Cancelled", "AbortError");
  if (signal.aborted) throw cancelled();
  await peer.setLocalDescription(await peer.createOffer());
  if (peer.iceGatheringState !== "complete") {
    await new Promise<void>((resolve, reject) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const finish = (error?: unknown) => {
        clearTimeout(timer);
        peer.removeEventListener("icegatheringstatechange", onChange);
        signal.removeEventListener("abort", onAbort);
        if (error === undefined) resolve();
        else reject(error);
      };
      const onChange = () => {
        if (peer.iceGatheringState === "complete") finish();
      };
      const onAbort = () => finish(cancelled());
      peer.addEventListener("icegatheringstatechange", onChange);
      signal.addEventListener("abort", onAbort);
      // Past the limit the offer goes with the candidates gathered so far.
      timer = setTimeout(() => finish(), limitMs);
    });
  }
  if (signal.aborted) throw cancelled();
  const sdp = peer.localDescription?.sdp ?? "";
  if (sdp === "") throw new Error("Unable to prepare this connection.");
  return sdp;
}
