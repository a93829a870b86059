// The harness's fake host as the page sees it: Node handlers answer, fail with strings and
// return bytes; events and channel messages reach the page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

test("commands, events and channels cross between the test and the page", async () => {
  const view = await harness.openPage({
    host: {
      echo: (args, call) => ({ args, label: call.label }),
      fail: () => {
        throw "capture_cancelled";
      },
      bytes: () => Buffer.from([0, 255, 7]),
      upload: (_args, call) => call.bytes.length,
    },
  });
  const results = await view.page.evaluate(async () => {
    const host = window.__CVN_HOST__;
    const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
    return {
      echo: await settle(host.invoke("echo", { a: 1 })),
      fail: await settle(host.invoke("fail")),
      missing: await settle(host.invoke("missing")),
      bytes: await settle(host.invoke("bytes").then((buffer) => Array.from(new Uint8Array(buffer)))),
      upload: await settle(host.invoke("upload", new Uint8Array([1, 2, 3, 4]))),
    };
  });
  assert.deepEqual(results, {
    echo: { value: { args: { a: 1 }, label: "main" } },
    fail: { error: "capture_cancelled" },
    missing: { error: "Command missing not found" },
    bytes: { value: [0, 255, 7] },
    upload: { value: 4 },
  });

  await view.page.evaluate(() => {
    window.seen = [];
    window.__CVN_HOST__.listen("mouse-passthrough-reset", (payload) => window.seen.push(["event", payload]));
    const channel = window.__CVN_HOST__.channel((message) => window.seen.push(["channel", message]));
    window.channelId = channel.toJSON().__cvnChannel;
  });
  await view.page.waitForFunction(() => window.__CVN_FAKE__.isListening("mouse-passthrough-reset"));
  const [channelId] = (await view.channelIds()).slice(-1);
  await view.emit("mouse-passthrough-reset", null);
  await view.push(channelId, { kind: "ready" });
  await view.push(channelId, { kind: "stopped" });
  assert.deepEqual(await view.page.evaluate(() => window.seen), [
    ["event", null],
    ["channel", { kind: "ready" }],
    ["channel", { kind: "stopped" }],
  ]);
  assert.deepEqual(view.errors, []);
  await view.close();
});
