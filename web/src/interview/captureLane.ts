// The order of one page's device starts and stops. The host starts one capture at a time and
// answers a second start with "audio_device_initializing" while the first has not answered; a
// stop cancels a start under way, which then answers at once. So a start asks for the device
// only once every earlier stop has asked and every earlier start has answered, and a stop asks
// only once every earlier stop has asked and its recording's end is with the host. Touches the
// host only through the capture bridge.
import { startNativeCapture, stopNativeCapture, type AudioEvent } from "./nativeCapture";

export class CaptureLane {
  // Settles once the newest stop has asked the host.
  private stopsAsked: Promise<void> = Promise.resolve();
  // Settles once the newest start has had its answer.
  private startsAnswered: Promise<void> = Promise.resolve();

  /** Settles once a new start may ask for the device. */
  ready(): Promise<void> {
    const starts = this.startsAnswered;
    return this.stopsAsked.then(() => starts);
  }

  /** Asks for the device; call it once `ready` has settled. */
  start(sessionId: string, onEvent: (event: AudioEvent) => void, ended?: AbortSignal): Promise<void> {
    const answered = startNativeCapture(sessionId, onEvent, ended);
    this.startsAnswered = answered.then(
      () => undefined,
      () => undefined,
    );
    return answered;
  }

  /**
   * Asks the host to stop the device once every earlier stop has asked and `before` has
   * settled (the recording's "audio.done" is with the host); resolves with the host's answer,
   * a failure ignored.
   */
  stop(before: Promise<void>): Promise<void> {
    const earlier = this.stopsAsked;
    let asked!: () => void;
    this.stopsAsked = new Promise<void>((resolve) => {
      asked = resolve;
    });
    return (async () => {
      await earlier;
      await before;
      const answered = stopNativeCapture().catch(() => {});
      asked();
      await answered;
    })();
  }
}
