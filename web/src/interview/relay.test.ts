import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { buildRelayUrl, relayAddressAllowed, type RelayAddressRule } from "./relayAddress";
import {
  decodePcm16,
  interleaveStereo,
  parseRelayMessage,
  relayErrorText,
  segmentText,
  sendFailureText,
} from "./relayProtocol";

beforeEach(() => setUiLanguage("zh"));

const PRODUCT: RelayAddressRule = { serviceDomain: "corvane.com", allowLocal: false };
const LOCAL: RelayAddressRule = { serviceDomain: "corvane.com", allowLocal: true };

describe("the relay host rule", () => {
  it.each([
    ["wss://corvane.com/v1/listen", true, true],
    ["wss://asr-edge.corvane.com/v1/listen", true, true],
    ["wss://ASR.Corvane.COM:8443/x?y=1", true, true],
    ["ws://asr-edge.corvane.com/v1/listen", false, false],
    ["wss://evilcorvane.com/", false, false],
    ["wss://corvane.com.evil.net/", false, false],
    ["https://asr-edge.corvane.com/", false, false],
    ["wss://127.0.0.1:3001/", false, true],
    ["ws://127.0.0.1:3001/v1/listen", false, true],
    ["ws://localhost:3001/", false, true],
    ["ws://[::1]:3001/", false, true],
    ["ws://127.0.0.2:3001/", false, false],
    ["ws://10.0.0.1/", false, false],
    ["not a url", false, false],
  ])("%s: product %s, local build %s", (address, product, local) => {
    expect(relayAddressAllowed(address, PRODUCT)).toBe(product);
    expect(relayAddressAllowed(address, LOCAL)).toBe(local);
  });
});

describe("buildRelayUrl", () => {
  const session = { websocketUrl: "wss://asr.corvane.com/v1/listen?region=eu&token=old", sessionToken: "tok en" };

  it("sets the token in place, the language and channels, and one key term per normalized hotword", () => {
    const url = new URL(buildRelayUrl(session, ["  kafka ", "kafka", "", "gRPC"], "auto", PRODUCT));
    expect(Array.from(url.searchParams)).toEqual([
      ["region", "eu"],
      ["token", "tok en"],
      ["language", "auto"],
      ["multichannel", "true"],
      ["channels", "2"],
      ["keyterm", "kafka"],
      ["keyterm", "gRPC"],
    ]);
    // Form encoding: a space is "+".
    expect(url.search).toContain("token=tok+en");
    expect(new URL(buildRelayUrl(session, [], "ja", PRODUCT)).searchParams.get("language")).toBe("ja");
  });

  it("fails on an address outside the rule and on an unknown language", () => {
    expect(() => buildRelayUrl({ ...session, websocketUrl: "wss://elsewhere.net/" }, [], "auto", PRODUCT)).toThrow(
      /^实时服务地址未通过安全校验$/,
    );
    expect(() => buildRelayUrl(session, [], "xx", PRODUCT)).toThrow("不支持的识别语言");
  });
});

describe("relay messages and failure texts", () => {
  it.each([
    ['{"type":"Results"}', { type: "Results" }],
    ["[1,2]", null],
    ["42", null],
    ["null", null],
    ["not json", null],
  ])("parseRelayMessage(%j)", (text, parsed) => {
    expect(parseRelayMessage(text)).toEqual(parsed);
  });

  it("gives bytes null and reads the error texts in order", () => {
    expect(parseRelayMessage(new Uint8Array([123, 125]))).toBeNull();
    expect(relayErrorText({ message: "quota", error: "x" })).toBe("quota");
    expect(relayErrorText({ message: "", error: "bad token" })).toBe("bad token");
    expect(relayErrorText({ error: { message: "deep" } })).toBe("deep");
    expect(relayErrorText({ error: { code: 1 } })).toBe("实时服务暂时不可用");
  });

  it("words send failures", () => {
    expect(sendFailureText(new Error("实时转写连接已关闭"))).toBe("实时转写连接已关闭");
    expect(sendFailureText("buffer full")).toBe("实时服务发送失败：buffer full");
    expect(sendFailureText("  ")).toBe("实时服务网络发送失败，正在自动重连。");
    expect(sendFailureText(undefined)).toBe("实时服务网络发送失败，正在自动重连。");
  });

  it("uses a text only when it is a string, trimmed and cut to 8,000 code units", () => {
    expect(segmentText(42)).toBe("");
    expect(segmentText(undefined)).toBe("");
    expect(segmentText("  hi  ")).toBe("hi");
    expect(segmentText("a".repeat(3_000_000))).toHaveLength(8_000);
    // A cut inside a surrogate pair drops the lone half.
    expect(segmentText(`${"a".repeat(7_999)}😀`)).toBe("a".repeat(7_999));
  });
});

describe("pcm frames", () => {
  it("decodes little-endian samples and interleaves microphone first", () => {
    const samples = decodePcm16(btoa(String.fromCharCode(0xff, 0x7f, 0x01, 0x80, 0x00, 0x00)));
    expect(Array.from(samples)).toEqual([32767, -32767, 0]);
    const bytes = interleaveStereo(Int16Array.from([1, -2]), Int16Array.from([3, 256]));
    expect(Array.from(bytes)).toEqual([1, 0, 3, 0, 0xfe, 0xff, 0, 1]);
  });

  it.each([["not base64!"], ["QUJD"], ["QQ"], ["QQ=="]])("refuses malformed sample text %j", (text) => {
    expect(() => decodePcm16(text)).toThrow();
  });

  it("refuses frames of unequal length", () => {
    expect(() => interleaveStereo(new Int16Array(320), new Int16Array(319))).toThrow("双通道音频帧长度不一致");
  });
});
