// The complete offer over a scripted peer connection: it waits for the end of ICE gathering,
// goes with what it has after the limit, and gives up on an abort or an empty description.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ICE_GATHERING_LIMIT_MS, createCompleteOffer } from "./peer";

class GatheringPeer extends EventTarget {
  iceGatheringState: RTCIceGathererState = "new";
  localDescription: { sdp: string } | null = null;
  constructor(readonly sdp: string) {
    super();
  }
  async createOffer() {
    return { type: "offer" as const, sdp: this.sdp };
  }
  async setLocalDescription(description: { sdp: string }) {
    this.localDescription = description;
    this.iceGatheringState = "gathering";
  }
  complete() {
    this.iceGatheringState = "complete";
    this.dispatchEvent(new Event("icegatheringstatechange"));
  }
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const offerOf = (peer: GatheringPeer, signal = new AbortController().signal) =>
  createCompleteOffer(peer as unknown as RTCPeerConnection, signal);

describe("the complete offer", () => {
  it("waits for gathering to complete, or goes with what it has after 6 s", async () => {
    const peer = new GatheringPeer("v=0 gathered");
    let done = false;
    const offer = offerOf(peer).then((sdp) => ((done = true), sdp));
    await vi.advanceTimersByTimeAsync(1000);
    expect(done).toBe(false);
    peer.complete();
    await expect(offer).resolves.toBe("v=0 gathered");

    const slow = new GatheringPeer("v=0 partial");
    const late = offerOf(slow).then((sdp) => ((done = false), sdp));
    await vi.advanceTimersByTimeAsync(ICE_GATHERING_LIMIT_MS - 1);
    expect(done).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await expect(late).resolves.toBe("v=0 partial");
  });

  it("fails with Cancelled on an abort and on an empty description", async () => {
    const abort = new AbortController();
    const cancelled = expect(offerOf(new GatheringPeer("v=0"), abort.signal)).rejects.toMatchObject({ name: "AbortError", message: "Cancelled" });
    await vi.advanceTimersByTimeAsync(10);
    abort.abort();
    await cancelled;

    const empty = expect(offerOf(new GatheringPeer(""))).rejects.toThrow("Unable to prepare this connection.");
    await vi.advanceTimersByTimeAsync(ICE_GATHERING_LIMIT_MS);
    await empty;
  });
});
