import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, type FakeHost } from "./fakeHost";
import { Channel, NO_HOST_ERROR, invoke, isDesktopShell, listen, windowLabel } from "./host";
import { FETCH_CANCELLED, hostFetch } from "./http";
import { exitApp, openUrl } from "./services";
import { HostWebSocket } from "./websocket";
import { hostWindow } from "./window";

let fake: FakeHost | null = null;
function install(options?: Parameters<typeof installFakeHost>[0]): FakeHost {
  fake = installFakeHost(options);
  return fake;
}
afterEach(() => {
  fake?.uninstall();
  fake = null;
});

async function rejection(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (reason) {
    return reason;
  }
  throw new Error("expected a rejection");
}

describe("outside the desktop shell", () => {
  it("reports no shell, rejects calls with a string and never delivers events", async () => {
    expect(isDesktopShell()).toBe(false);
    expect(windowLabel()).toBeNull();
    expect(await rejection(invoke("start_capture"))).toBe(NO_HOST_ERROR);
    expect(await rejection(hostWindow.show())).toBe(NO_HOST_ERROR);
    expect(() => listen("mouse-passthrough-reset", () => {})()).not.toThrow();
    expect(() => new Channel(() => {})).toThrow(NO_HOST_ERROR);
  });
});

describe("invoke", () => {
  it("resolves with the answer and rejects with the host's string", async () => {
    const host = install({
      handlers: {
        echo: (args) => args,
        failString: () => {
          throw "capture state is unavailable";
        },
        failError: async () => {
          throw new Error("audio_device_start_timeout");
        },
        bytes: () => new Uint8Array([1, 2, 3]),
      },
    });
    expect(isDesktopShell()).toBe(true);
    expect(windowLabel()).toBe("main");
    expect(await invoke("echo", { sessionId: "s-1", n: 2 })).toEqual({ sessionId: "s-1", n: 2 });
    expect(await invoke("echo")).toEqual({});

    const cases: [string, string][] = [
      ["failString", "capture state is unavailable"],
      ["failError", "audio_device_start_timeout"],
      ["no_such_command", "Command no_such_command not found"],
    ];
    for (const [name, text] of cases) {
      const reason = await rejection(invoke(name));
      expect(typeof reason).toBe("string");
      expect(reason).toBe(text);
    }

    const answer = await invoke<ArrayBuffer>("bytes");
    expect(Array.from(new Uint8Array(answer))).toEqual([1, 2, 3]);
    await invoke("echo", new Uint8Array([9, 8]));
    expect(host.calls.at(-1)).toMatchObject({ name: "echo", args: null, bytes: new Uint8Array([9, 8]) });
  });

  it("refuses platform commands outside the main window but still reaches app commands", async () => {
    install({ label: "capture-region", handlers: { finish_region_capture: () => null } });
    expect(await invoke("finish_region_capture", { selection: null })).toBeNull();
    expect(await rejection(hostWindow.setFocus())).toBe('plugin:window|set_focus not allowed on window "capture-region"');
  });

  it("sends the platform commands with the contract's names and arguments", async () => {
    const host = install({
      handlers: { "plugin:window|monitor_from_point": () => null, "plugin:process|exit": () => null, "plugin:opener|open_url": () => null },
    });
    const cases: [() => Promise<unknown>, string, unknown][] = [
      [() => hostWindow.setPosition(10, -20, "physical"), "plugin:window|set_position", { x: 10, y: -20, unit: "physical" }],
      [() => hostWindow.setSize(352, 82, "logical"), "plugin:window|set_size", { width: 352, height: 82, unit: "logical" }],
      [() => hostWindow.setIgnoreCursorEvents(true), "plugin:window|set_ignore_cursor_events", { value: true }],
      [() => hostWindow.monitorFromPoint(5, 6), "plugin:window|monitor_from_point", { x: 5, y: 6 }],
      [() => exitApp(0), "plugin:process|exit", { code: 0 }],
      [() => openUrl("https://example.test/a"), "plugin:opener|open_url", { url: "https://example.test/a" }],
    ];
    for (const [run, name, args] of cases) {
      await run();
      expect(host.calls.at(-1)).toMatchObject({ name, args });
    }
  });
});

describe("Channel", () => {
  it("serialises inside arguments and delivers messages in send order", async () => {
    const host = install({ handlers: { start_capture: () => null } });
    const received: unknown[] = [];
    const channel = new Channel<{ seq: number }>((message) => received.push(message.seq));
    await invoke("start_capture", { sessionId: "s", onEvent: channel });
    expect(host.calls.at(-1)?.args).toEqual({ sessionId: "s", onEvent: { __cvnChannel: channel.id } });

    host.deliver(channel.id, 2, { seq: 2 });
    host.deliver(channel.id, 0, { seq: 0 });
    expect(received).toEqual([0]);
    host.deliver(channel.id, 1, { seq: 1 });
    host.deliver(channel.id, 1, { seq: 1 });
    expect(received).toEqual([0, 1, 2]);
  });

  it("keeps delivering after a handler throws and reports the fault", () => {
    const host = install();
    const faults: (() => void)[] = [];
    vi.stubGlobal("queueMicrotask", (task: () => void) => faults.push(task));
    const received: number[] = [];
    const channel = new Channel<number>((n) => {
      if (n === 0) throw new Error("bad message");
      received.push(n);
    });
    host.push(channel.id, 0);
    host.push(channel.id, 1);
    expect(received).toEqual([1]);
    expect(faults).toHaveLength(1);
    expect(() => faults[0]()).toThrow("bad message");
  });

  it("drops a released channel's later messages", () => {
    const host = install();
    const received: number[] = [];
    const channel = new Channel<number>((n) => received.push(n));
    host.push(channel.id, 1);
    channel.release();
    channel.release();
    host.push(channel.id, 2);
    expect([received, host.liveChannelIds()]).toEqual([[1], []]);
  });

  it("gives every channel of a page its own id", () => {
    install();
    const ids = [new Channel(() => {}), new Channel(() => {})].map((c) => c.id);
    expect(new Set(ids).size).toBe(2);
    expect(ids.every((id) => Number.isInteger(id) && id > 0)).toBe(true);
  });
});

describe("HostWebSocket", () => {
  // The host's connect: answers the id, or refuses; the connection's channel is the test's.
  function socketHost(refuse = false) {
    return install({
      handlers: {
        "plugin:websocket|connect": () => {
          if (refuse) throw "the websocket connection failed";
          return 7;
        },
        "plugin:websocket|send": () => null,
      },
    });
  }
  const channelOf = (host: FakeHost) => (host.callsOf("plugin:websocket|connect")[0].args as { onMessage: { __cvnChannel: number } }).onMessage.__cvnChannel;

  it.each([
    ["the host's Close", async (socket: HostWebSocket, host: FakeHost) => host.push(channelOf(host), { type: "Close", data: { code: 1006, reason: "" } })],
    ["a disconnect", async (socket: HostWebSocket) => socket.disconnect(1000, "bye")],
  ])("releases the connection's channel after %s", async (_case, end) => {
    const host = socketHost();
    const socket = await HostWebSocket.connect("ws://127.0.0.1:1/");
    const seen: string[] = [];
    socket.addListener((message) => seen.push(message.type));
    expect(host.liveChannelIds()).toEqual([channelOf(host)]);
    await end(socket, host);
    expect(host.liveChannelIds()).toEqual([]);
    host.push(channelOf(host), { type: "Text", data: "late" });
    expect(seen.includes("Text")).toBe(false);
  });

  it("releases the channel of an open that fails", async () => {
    const host = socketHost(true);
    await expect(HostWebSocket.connect("ws://127.0.0.1:1/")).rejects.toBe("the websocket connection failed");
    expect(host.liveChannelIds()).toEqual([]);
  });
});

describe("listen", () => {
  it("delivers events while listening and tells the host on listen and unlisten", async () => {
    const host = install();
    const seen: unknown[] = [];
    const unlisten = listen("mouse-passthrough-reset", (payload) => seen.push(payload));
    await vi.waitFor(() => expect(host.isListening("mouse-passthrough-reset")).toBe(true));
    host.emit("mouse-passthrough-reset", null);
    host.emit("other-event", 1);
    expect(seen).toEqual([null]);

    unlisten();
    unlisten();
    host.emit("mouse-passthrough-reset", null);
    expect(seen).toEqual([null]);
    expect(host.callsOf("plugin:event|listen").map((c) => c.args)).toEqual([{ event: "mouse-passthrough-reset" }]);
    expect(host.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("gets nothing in a window the host refuses events to", async () => {
    const host = install({ label: "capture-region" });
    const seen: unknown[] = [];
    listen("mouse-passthrough-reset", (payload) => seen.push(payload));
    await Promise.resolve();
    await Promise.resolve();
    host.emit("mouse-passthrough-reset", null);
    expect(seen).toEqual([]);
  });
});

describe("hostFetch", () => {
  /** A body part, or a read that fails with the host's text. */
  type Part = string | { fail: string };
  function httpService(host: FakeHost, status: number, chunks: Part[]) {
    const body: Part[] = [...chunks, ""];
    host.handle("plugin:http|fetch", () => 7);
    host.handle("plugin:http|fetch_send", () => ({ status, statusText: "OK", headers: [["content-type", "text/plain"]], rid: 8 }));
    host.handle("plugin:http|fetch_read_body", () => {
      const part = body.shift() ?? "";
      if (typeof part !== "string") throw part.fail;
      return new TextEncoder().encode(part);
    });
    host.handle("plugin:http|fetch_cancel", () => null);
    host.handle("plugin:http|fetch_cancel_body", () => null);
  }

  it("sends the request through the host and streams the body", async () => {
    const host = install();
    httpService(host, 200, ["he", "llo"]);
    const response = await hostFetch("http://127.0.0.1:3000/api/x", { method: "post", headers: { a: "1" }, body: "{}" });
    expect(host.callsOf("plugin:http|fetch")[0].args).toEqual({
      method: "POST",
      url: "http://127.0.0.1:3000/api/x",
      headers: [["a", "1"]],
      body: "{}",
    });
    expect(response.status).toBe(200);
    expect(response.headers.get("content-type")).toBe("text/plain");
    expect(await response.text()).toBe("hello");
    expect(host.callsOf("plugin:http|fetch_read_body")).toHaveLength(3);
  });

  it("rejects with the cancellation text when aborted and releases the body", async () => {
    const host = install();
    httpService(host, 200, ["a", "b"]);
    const controller = new AbortController();
    const response = await hostFetch("http://127.0.0.1:3000/api/stream", { signal: controller.signal });
    const reader = response.body!.getReader();
    await reader.read();
    controller.abort();
    const reason = await rejection(reader.read());
    expect(reason).toBeInstanceOf(Error);
    expect((reason as Error).message).toBe(FETCH_CANCELLED);
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(1);

    const aborted = new AbortController();
    aborted.abort();
    expect(await rejection(hostFetch("http://127.0.0.1:3000/api/x", { signal: aborted.signal }))).toBe(FETCH_CANCELLED);

    // An abort while the host creates the request must not leave it open there.
    const late = new AbortController();
    host.handle("plugin:http|fetch", () => (late.abort(), 9));
    expect(await rejection(hostFetch("http://127.0.0.1:3000/api/x", { signal: late.signal }))).toBe(FETCH_CANCELLED);
    expect(host.callsOf("plugin:http|fetch_cancel").map((c) => c.args)).toEqual([{ rid: 9 }]);
    expect(host.callsOf("plugin:http|fetch_send")).toHaveLength(1);
  });

  it("fails a body read with an error object carrying the host's text", async () => {
    const host = install();
    httpService(host, 200, ['{"code":', { fail: "connection reset by peer" }]);
    const response = await hostFetch("http://127.0.0.1:3000/api/stream");
    const reason = await rejection(response.json());
    expect(reason).toBeInstanceOf(Error);
    expect((reason as Error).message).toBe("connection reset by peer");
    // The host has dropped a failed body itself; nothing more is asked of it.
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(0);
  });

  // The signal of a long recording serves many responses; none may stay listening on it.
  // The last column counts the releases the host sees: a body that ended by itself needs none.
  it.each<[string, number, Part[], (response: Response) => Promise<unknown>, number]>([
    ["read to the end", 200, ["a", "b"], (response) => response.text(), 0],
    ["failed", 200, ["a", { fail: "reset" }], (response) => response.text().catch(() => ""), 0],
    ["cancelled by the reader", 200, ["a", "b"], (response) => response.body!.cancel(), 1],
    ["without a body", 204, [], async () => {}, 1],
  ])("stops listening to the signal once the body has ended: %s", async (_case, status, chunks, consume, released) => {
    const host = install();
    httpService(host, status, chunks);
    const controller = new AbortController();
    const listening = new Set<unknown>();
    const { signal } = controller;
    const add = signal.addEventListener.bind(signal);
    const remove = signal.removeEventListener.bind(signal);
    signal.addEventListener = ((type: string, listener: EventListener, options?: AddEventListenerOptions) => {
      listening.add(listener);
      add(type, listener, options);
    }) as typeof signal.addEventListener;
    signal.removeEventListener = ((type: string, listener: EventListener, options?: EventListenerOptions) => {
      listening.delete(listener);
      remove(type, listener, options);
    }) as typeof signal.removeEventListener;

    const response = await hostFetch("http://127.0.0.1:3000/api/x", { signal });
    if (status === 200) expect(listening.size).toBe(1);
    await consume(response);
    expect(listening.size).toBe(0);
    // A later abort of the shared signal touches no finished body.
    controller.abort();
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(released);
  });

  it("answers a status without a body with an empty body", async () => {
    const host = install();
    httpService(host, 204, []);
    const response = await hostFetch("http://127.0.0.1:3000/api/none");
    expect(response.status).toBe(204);
    expect(await response.text()).toBe("");
    expect(host.callsOf("plugin:http|fetch_read_body")).toHaveLength(0);
  });

  it("turns an answer no Response can hold into a string rejection", async () => {
    const host = install();
    httpService(host, 99, []);
    expect(await rejection(hostFetch("http://127.0.0.1:3000/api/odd"))).toBe("invalid HTTP response status 99");
    expect(host.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(1);
  });
});
