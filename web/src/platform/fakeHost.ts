// An in-memory desktop host for tests: installs a `window.__CVN_HOST__` that keeps the bridge
// contract (string rejections, JSON round trip of arguments, indexed in-order channel
// delivery, events only after the host accepted the listen, platform commands refused outside
// "main") and lets a test program answers, push channel messages, emit events and read a
// call log. Used by the unit tests and, bundled as an init script, by the browser tests.
import type { CvnHost, HostChannelObject } from "./host";

export interface FakeCall {
  name: string;
  /** The arguments as the host receives them (after JSON), or null for a bytes payload. */
  args: unknown;
  /** The bytes payload, when one was sent. */
  bytes: Uint8Array | null;
  label: string;
}

export interface FakeCallContext {
  name: string;
  label: string;
  bytes: Uint8Array | null;
}

/** Answers a command: return (or resolve) the answer; throw (or reject) a string to fail. */
export type FakeHandler = (args: any, call: FakeCallContext) => unknown;

export interface FakeHostOptions {
  label?: string;
  handlers?: Record<string, FakeHandler>;
  /** Asked for every command that has no handler here (the browser harness forwards to Node). */
  fallback?: (name: string, args: unknown, call: FakeCallContext) => Promise<unknown>;
}

export interface FakeHost {
  readonly host: CvnHost;
  readonly calls: FakeCall[];
  readonly label: string;
  handle(name: string, handler: FakeHandler): void;
  /** The calls of one command, in order. */
  callsOf(name: string): FakeCall[];
  /** Sends a message on a channel with the channel's next index. */
  push(channelId: number, message: unknown): void;
  /** Delivers a message with an explicit index, as the wire does (any order). */
  deliver(channelId: number, index: number, message: unknown): void;
  /** Ids of the channels the page created, oldest first. */
  channelIds(): number[];
  /** Ids of the channels the page has not released, oldest first. */
  liveChannelIds(): number[];
  /** Sends an event to the page when it listens to it. */
  emit(event: string, payload?: unknown): void;
  isListening(event: string): boolean;
  uninstall(): void;
}

const PLATFORM_PREFIX = "plugin:";

// What a host without further programming answers: event bookkeeping and the window
// operations that only change the window.
function defaultHandlers(): Record<string, FakeHandler> {
  const nothing = () => null;
  const handlers: Record<string, FakeHandler> = {
    "plugin:event|listen": nothing,
    "plugin:event|unlisten": nothing,
  };
  for (const command of [
    "show",
    "hide",
    "set_focus",
    "start_dragging",
    "internal_toggle_maximize",
    "set_always_on_top",
    "set_decorations",
    "set_ignore_cursor_events",
    "set_position",
    "set_size",
  ]) {
    handlers[`plugin:window|${command}`] = nothing;
  }
  return handlers;
}

function copyBytes(value: ArrayBuffer | ArrayBufferView): Uint8Array {
  const view =
    value instanceof ArrayBuffer ? new Uint8Array(value) : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return new Uint8Array(view);
}

function isBytes(value: unknown): value is ArrayBuffer | ArrayBufferView {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

const released = (state: ChannelState) => state.onMessage === null;

interface ChannelState {
  /** Null once the page released the channel. */
  onMessage: ((message: unknown) => void) | null;
  next: number;
  pushed: number;
  waiting: Map<number, unknown>;
}

export function createFakeHost(options: FakeHostOptions = {}): FakeHost {
  const label = options.label ?? "main";
  const handlers: Record<string, FakeHandler> = { ...defaultHandlers(), ...options.handlers };
  const calls: FakeCall[] = [];
  const channels = new Map<number, ChannelState>();
  let lastChannelId = 0;
  const pageListeners = new Map<string, Set<(payload: unknown) => void>>();
  const hostListening = new Set<string>();

  async function answer(name: string, args: unknown, context: FakeCallContext): Promise<unknown> {
    if (name.startsWith(PLATFORM_PREFIX) && label !== "main") {
      throw `${name} not allowed on window "${label}"`;
    }
    const handler = handlers[name];
    if (handler) return handler(args, context);
    if (options.fallback) return options.fallback(name, args, context);
    throw `Command ${name} not found`;
  }

  function invoke(name: string, args?: object | ArrayBuffer | Uint8Array): Promise<unknown> {
    let jsonArgs: unknown = null;
    let bytes: Uint8Array | null = null;
    try {
      if (isBytes(args)) {
        bytes = copyBytes(args);
      } else {
        // Exactly what crosses the wire: channels become {"__cvnChannel": id}.
        jsonArgs = JSON.parse(JSON.stringify(args ?? {}));
        if (jsonArgs === null || typeof jsonArgs !== "object" || Array.isArray(jsonArgs)) {
          return Promise.reject("invalid arguments: expected a JSON object");
        }
      }
    } catch (error) {
      return Promise.reject(`invalid arguments: ${failureText(error)}`);
    }
    calls.push({ name, args: jsonArgs, bytes, label });
    const context = { name, label, bytes };
    return (async () => {
      try {
        const value = await answer(name, jsonArgs, context);
        if (isBytes(value)) return copyBytes(value).buffer;
        return value === undefined ? null : JSON.parse(JSON.stringify(value));
      } catch (reason) {
        throw failureText(reason);
      }
    })();
  }

  function channel(onMessage: (message: unknown) => void): HostChannelObject {
    const id = ++lastChannelId;
    const state: ChannelState = { onMessage, next: 0, pushed: 0, waiting: new Map() };
    channels.set(id, state);
    return Object.freeze({
      toJSON: () => ({ __cvnChannel: id }),
      release: () => {
        state.onMessage = null;
        state.waiting.clear();
      },
    });
  }

  function deliver(channelId: number, index: number, message: unknown): void {
    const state = channels.get(channelId);
    if (!state) throw new Error(`no channel ${channelId}`);
    if (index < state.next || state.waiting.has(index)) return; // a repeat
    if (released(state)) return; // dropped, as the bridge drops it
    state.waiting.set(index, JSON.parse(JSON.stringify(message ?? null)));
    // A handler may release its own channel.
    while (!released(state) && state.waiting.has(state.next)) {
      const ready = state.waiting.get(state.next);
      state.waiting.delete(state.next);
      state.next += 1;
      state.onMessage?.(ready);
    }
  }

  function listen(event: string, handler: (payload: unknown) => void): () => void {
    let set = pageListeners.get(event);
    if (!set) {
      set = new Set();
      pageListeners.set(event, set);
      invoke("plugin:event|listen", { event }).then(
        () => {
          if (pageListeners.has(event)) hostListening.add(event);
        },
        () => {},
      );
    }
    const entry = (payload: unknown) => handler(payload);
    set.add(entry);
    return () => {
      const current = pageListeners.get(event);
      if (!current?.delete(entry) || current.size > 0) return;
      pageListeners.delete(event);
      hostListening.delete(event);
      invoke("plugin:event|unlisten", { event }).catch(() => {});
    };
  }

  const host: CvnHost = Object.freeze({ invoke, channel, listen, label });

  return {
    host,
    calls,
    label,
    handle(name, handler) {
      handlers[name] = handler;
    },
    callsOf(name) {
      return calls.filter((entry) => entry.name === name);
    },
    push(channelId, message) {
      const state = channels.get(channelId);
      if (!state) throw new Error(`no channel ${channelId}`);
      deliver(channelId, state.pushed++, message);
    },
    deliver,
    channelIds() {
      return Array.from(channels.keys());
    },
    liveChannelIds() {
      return Array.from(channels.entries())
        .filter(([, state]) => !released(state))
        .map(([id]) => id);
    },
    emit(event, payload = null) {
      if (!hostListening.has(event)) return;
      const json = JSON.parse(JSON.stringify(payload));
      for (const handler of Array.from(pageListeners.get(event) ?? [])) handler(json);
    },
    isListening(event) {
      return hostListening.has(event);
    },
    uninstall() {
      if (typeof window !== "undefined" && window.__CVN_HOST__ === host) delete window.__CVN_HOST__;
    },
  };
}

/** Creates a fake host and installs it as `window.__CVN_HOST__`. */
export function installFakeHost(options: FakeHostOptions = {}): FakeHost {
  const fake = createFakeHost(options);
  Object.defineProperty(window, "__CVN_HOST__", { value: fake.host, configurable: true, writable: false });
  return fake;
}
