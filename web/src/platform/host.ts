// The page's end of the host bridge. The desktop host injects `window.__CVN_HOST__` into the
// main frame before any page script runs; everything here is a thin, typed layer over it.
// This folder is the only page code that touches the host: command calls, message channels
// and events here; the window (window.ts), the app, process and opener services
// (services.ts) and the host's HTTP fetch (http.ts) beside it. Outside the desktop shell
// `isDesktopShell()` is false and every call rejects with `NO_HOST_ERROR`.

/** A channel object as the host creates it; serialises to {"__cvnChannel": id}. */
export interface HostChannelObject {
  toJSON(): { __cvnChannel: number };
  /** Drops the handler; the channel's later messages are dropped too. */
  release(): void;
}

/** The object the host injects, exactly as the bridge script defines it. */
export interface CvnHost {
  invoke(name: string, args?: object | ArrayBuffer | Uint8Array): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): HostChannelObject;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  readonly label: string;
}

declare global {
  interface Window {
    __CVN_HOST__?: CvnHost;
  }
}

/** Rejection text of every call made outside the desktop shell. */
export const NO_HOST_ERROR = "desktop host unavailable";

function host(): CvnHost | undefined {
  return typeof window === "undefined" ? undefined : window.__CVN_HOST__;
}

/** True when the page runs inside the desktop shell (the host bridge is present). */
export function isDesktopShell(): boolean {
  return host() !== undefined;
}

/** The label of the window this page runs in ("main", "capture-region"); null outside the shell. */
export function windowLabel(): string | null {
  return host()?.label ?? null;
}

/** The text of a rejection: hosts reject with strings, anything else is flattened to one. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

/**
 * Calls a host command. Resolves with its JSON answer (an ArrayBuffer for a bytes answer);
 * rejects with the host's error string — never with an Error object.
 */
export function invoke<T = unknown>(name: string, args?: object | ArrayBuffer | Uint8Array): Promise<T> {
  const bridge = host();
  if (!bridge) return Promise.reject(NO_HOST_ERROR);
  let pending: Promise<unknown>;
  try {
    pending = args === undefined ? bridge.invoke(name) : bridge.invoke(name, args);
  } catch (error) {
    // A bridge that throws synchronously (bad arguments it cannot serialise) still answers once.
    return Promise.reject(errorText(error));
  }
  return Promise.resolve(pending).then(
    (value) => value as T,
    (reason: unknown) => Promise.reject(errorText(reason)),
  );
}

/**
 * An ordered message channel from the host. Put the instance anywhere inside a command's
 * arguments; messages arrive at `onMessage` one by one, in send order, until `release`.
 * The bridge holds the handler (and all it holds) until then: release a channel once the
 * connection or session behind it has ended.
 */
export class Channel<T = unknown> {
  readonly id: number;
  readonly #hostChannel: HostChannelObject;

  constructor(onMessage: (message: T) => void) {
    const bridge = host();
    if (!bridge) throw new Error(NO_HOST_ERROR);
    // A faulty handler must not stop the messages behind it.
    this.#hostChannel = bridge.channel(isolated((message) => onMessage(message as T)));
    this.id = this.#hostChannel.toJSON().__cvnChannel;
  }

  toJSON(): { __cvnChannel: number } {
    return { __cvnChannel: this.id };
  }

  /** Drops the handler; later messages are dropped. Calling it again does nothing. */
  release(): void {
    this.#hostChannel.release();
  }
}

/** Runs a handler so that its fault is reported but never reaches the host's delivery loop. */
function isolated<A>(handler: (value: A) => void): (value: A) => void {
  return (value) => {
    try {
      handler(value);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  };
}

export type UnlistenFn = () => void;

/**
 * Listens to a host event. The handler is registered at once; the returned function removes
 * it (calling it twice is harmless). Outside the shell nothing ever arrives.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): UnlistenFn {
  const bridge = host();
  if (!bridge) return () => {};
  let unlisten: (() => void) | null = bridge.listen(event, isolated((payload) => handler(payload as T)));
  return () => {
    const remove = unlisten;
    unlisten = null;
    remove?.();
  };
}
