// The data channel's formats: the phone's commands and their receipts, the desktop state as
// the phone may see it, the snapshot's bound and its parts, the token and the address.
import { describe, expect, it } from "vitest";
import {
  BUSY_RECEIPT_MESSAGE,
  PhoneCommandReceiver,
  buildLinkSnapshot,
  createLinkToken,
  parsePhoneCommand,
  phoneLinkUrl,
  sanitizeDesktopState,
  splitSnapshot,
  splitSnapshotText,
  type LinkSnapshot,
} from "./linkProtocol";

const command = (sequence: unknown, body: unknown) => JSON.stringify({ type: "command", sequence, command: body });

describe("phone commands", () => {
  it("accept exactly the listed actions and values and keep only their keys", () => {
    const accepted: [string, unknown][] = [
      [command(1, { action: "record-start" }), { action: "record-start" }],
      [command(2, { action: "concise", value: false }), { action: "concise", value: false }],
      [command(3, { action: "language", value: "vi" }), { action: "language", value: "vi" }],
      [command(4, { action: "programming-language", value: "C++" }), { action: "programming-language", value: "C++" }],
      [command(5, { action: "screenshot-model", value: "openai/gpt-5.6-terra" }), { action: "screenshot-model", value: "openai/gpt-5.6-terra" }],
      [JSON.stringify({ type: "command", sequence: Number.MAX_SAFE_INTEGER, command: { action: "solve" }, extra: 1 }), { action: "solve" }],
    ];
    for (const [text, expected] of accepted) expect(parsePhoneCommand(text)?.command, text).toEqual(expected);
    expect(parsePhoneCommand(command(9, { action: "mode", value: "acm" }))).toEqual({ type: "command", sequence: 9, command: { action: "mode", value: "acm" } });

    const refused = [
      command(5, { action: "capture", value: true }),
      command(6, { action: "concise", value: "true" }),
      command(7, { action: "concise" }),
      command(8, { action: "concise", value: true, extra: 1 }),
      '{"type":"command","sequence":9,"command":{"action":"concise","value":true,"__proto__":{"x":1}}}',
      '{"type":"command","sequence":9,"command":{"__proto__":{"action":"solve"}}}',
      command(0, { action: "solve" }),
      command(1.5, { action: "solve" }),
      command("2", { action: "solve" }),
      command(Number.MAX_SAFE_INTEGER + 1, { action: "solve" }),
      command(3, null),
      command(3, ["solve"]),
      command(3, { action: "shutdown" }),
      command(3, { action: "language", value: "xx" }),
      JSON.stringify({ type: "receipt", sequence: 3, command: { action: "solve" } }),
      "not json",
      "null",
      `${command(3, { action: "solve" })}${" ".repeat(1025 - command(3, { action: "solve" }).length)}`,
    ];
    for (const text of refused) expect(parsePhoneCommand(text), text).toBeNull();
    expect(parsePhoneCommand(new ArrayBuffer(4))).toBeNull();
    const longest = `${command(3, { action: "solve" })}${" ".repeat(1024 - command(3, { action: "solve" }).length)}`;
    expect(parsePhoneCommand(longest)?.sequence).toBe(3);
  });

  it("run once each, refuse others while one runs (record-stop excepted), and report failures", async () => {
    const receiver = new PhoneCommandReceiver();
    const current = () => true;
    let release!: () => void;
    const ran: unknown[] = [];
    const run = async (action: unknown) => {
      ran.push(action);
      if ((action as { action: string }).action === "record-start") await new Promise<void>((resolve) => (release = resolve));
    };
    const starting = receiver.receive(command(10, { action: "record-start" }), run, current);
    expect(await receiver.receive(command(11, { action: "capture" }), run, current)).toEqual({
      type: "command-receipt", sequence: 11, status: "rejected", message: BUSY_RECEIPT_MESSAGE,
    });
    expect(await receiver.receive(command(12, { action: "record-stop" }), run, current)).toMatchObject({ sequence: 12, status: "dispatched" });
    expect(await receiver.receive(command(11, { action: "capture" }), run, current)).toBeNull();
    release();
    expect(await starting).toEqual({ type: "command-receipt", sequence: 10, status: "dispatched", message: "" });
    expect(ran).toEqual([{ action: "record-start" }, { action: "record-stop" }]);

    const failing = async () => {
      throw new Error("x".repeat(600));
    };
    const refused = await receiver.receive(command(13, { action: "solve" }), failing, current);
    expect([refused?.status, refused?.message.length]).toEqual(["rejected", 500]);
    const thrown = await receiver.receive(command(14, { action: "solve" }), () => Promise.reject("plain text"), current);
    expect(thrown?.message).toBe("plain text");

    let live = true;
    const late = receiver.receive(command(15, { action: "solve" }), async () => {
      live = false;
    }, () => live);
    expect(await late).toBeNull();
    expect(await receiver.receive(command(16, { action: "solve" }), run, () => false)).toBeNull();
  });
});

const RAW_STATE = {
  recording: true,
  busy: false,
  screenshotCount: 2,
  concise: true,
  knowledge: false,
  language: "en",
  mode: "leetcode",
  programmingLanguage: "Go",
  voiceModel: "auto",
  screenshotChoice: "auto",
  screenshotModel: "m".repeat(150),
  screenshotOptions: [
    { value: "auto", label: "Auto", credits: 10 },
    { value: "unknown/model", label: "Gone" },
    { value: "openai/gpt-5.6-terra", label: 5 },
    { value: "google/gemini-3.5-flash-lite", label: "L".repeat(120) },
    { value: "openai/gpt-5.6-terra", label: "Terra" },
    { value: "auto", label: "fourth" },
  ],
  voiceOptions: Array.from({ length: 12 }, () => ({ value: "default", label: "Default" })),
};

describe("the desktop state", () => {
  it("keeps the listed keys in their order, cut and filtered", () => {
    const state = sanitizeDesktopState({ ...RAW_STATE, error: "e".repeat(1200), extra: "dropped" })!;
    expect(Object.keys(state)).toEqual([
      "screenshotModel", "screenshotChoice", "screenshotOptions", "voiceOptions", "recording", "busy", "screenshotCount",
      "error", "concise", "knowledge", "language", "mode", "programmingLanguage", "voiceModel",
    ]);
    expect(state.screenshotModel).toHaveLength(100);
    expect(state.error).toHaveLength(1000);
    expect(state.screenshotOptions).toEqual([
      { value: "auto", label: "Auto" },
      { value: "google/gemini-3.5-flash-lite", label: "L".repeat(100) },
      { value: "openai/gpt-5.6-terra", label: "Terra" },
    ]);
    expect(state.voiceOptions).toHaveLength(9);
  });

  it("passes a state without an error with the empty one, and drops a malformed state whole", () => {
    expect(sanitizeDesktopState(RAW_STATE)?.error).toBe("");
    const { screenshotModel: _model, screenshotOptions: _options, ...plain } = RAW_STATE;
    expect(Object.keys(sanitizeDesktopState({ ...plain, screenshotChoice: "retired/model" })!)).not.toContain("screenshotChoice");
    for (const patch of [
      { recording: "yes" }, { screenshotCount: 6 }, { screenshotCount: 1.5 }, { error: 5 }, { language: "xx" },
      { mode: "debug" }, { programmingLanguage: "COBOL" }, { voiceModel: "other" },
    ]) {
      expect(sanitizeDesktopState({ ...RAW_STATE, ...patch }), JSON.stringify(patch)).toBeUndefined();
    }
    expect(sanitizeDesktopState(null)).toBeUndefined();
    expect(sanitizeDesktopState(JSON.parse('{"__proto__": {"recording": true}}'))).toBeUndefined();
  });
});

describe("snapshots", () => {
  const segments = Array.from({ length: 45 }, (_, n) => ({ source: n % 2 ? "system" : "microphone", text: `${n}:${"t".repeat(1200)}` }));

  it("hold 40 lines of the transcript when it is synced, oldest first, each cut to 1,000", () => {
    const snapshot = buildLinkSnapshot({ answer: "A", source: "screenshot", syncTranscript: true, segments, desktopState: RAW_STATE });
    expect(Object.keys(snapshot)).toEqual(["desktop", "answer", "source", "syncTranscript", "transcript"]);
    expect(snapshot.transcript).toHaveLength(40);
    expect(snapshot.transcript[0].text.startsWith("5:")).toBe(true);
    expect(snapshot.transcript[0].text).toHaveLength(1000);
    const hidden = buildLinkSnapshot({ answer: "A", source: "live", syncTranscript: false, segments, desktopState: {} });
    expect(hidden).toEqual({ answer: "A", source: "live", syncTranscript: false, transcript: [] });
  });

  it("lose their oldest lines first and only then three quarters of the answer, again and again", () => {
    // Each escaped newline takes two characters, so this answer's JSON is 120,000 long.
    const answer = "\n".repeat(70_000);
    const snapshot = buildLinkSnapshot({ answer, source: "live", syncTranscript: true, segments, desktopState: RAW_STATE });
    expect(JSON.stringify(snapshot).length).toBeLessThanOrEqual(140_000);
    expect(snapshot.answer).toHaveLength(60_000);
    expect(snapshot.transcript.length).toBeGreaterThan(0);
    expect(snapshot.transcript.at(-1)!.text.startsWith("44:")).toBe(true);
    const heavier = buildLinkSnapshot({ answer: "\u0001".repeat(60_000), source: "live", syncTranscript: true, segments, desktopState: RAW_STATE });
    // 60,000 control characters are 360,000 in JSON: no line left, the answer cut four times.
    expect(heavier.transcript).toEqual([]);
    expect(heavier.answer).toHaveLength(Math.floor(0.75 * Math.floor(0.75 * Math.floor(0.75 * Math.floor(0.75 * 60_000)))));
  });

  it("go out in parts of 3,000 characters that join to the JSON text, a split emoji included", () => {
    const text = `${"a".repeat(2999)}😀${"b".repeat(3000)}`;
    const parts = splitSnapshotText(text, 7).map((part) => JSON.parse(part));
    expect(parts.map(({ revision, part, total, text: piece }) => [revision, part, total, piece.length])).toEqual([
      [7, 0, 3, 3000], [7, 1, 3, 3000], [7, 2, 3, 1],
    ]);
    expect(parts.map((part) => part.text).join("")).toBe(text);
    const snapshot: LinkSnapshot = { answer: "x".repeat(3001 - 68), source: "live", syncTranscript: false, transcript: [] };
    expect(JSON.stringify(snapshot)).toHaveLength(3001);
    expect(splitSnapshot(snapshot, 1).map((part) => JSON.parse(part).text.length)).toEqual([3000, 1]);
    expect(() => splitSnapshotText("x".repeat(150_001), 1)).toThrow("Snapshot too large");
  });
});

describe("the link token and address", () => {
  it("are 64 fresh hexadecimal digits, carried in the fragment", () => {
    const token = createLinkToken();
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(createLinkToken()).not.toBe(token);
    expect(phoneLinkUrl("https://apps.example", "zh", "a b", token)).toBe(`https://apps.example/zh/desktop/link#id=a+b&token=${token}`);
  });
});
