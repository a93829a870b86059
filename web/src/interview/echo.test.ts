import { describe, expect, it } from "vitest";
import {
  EchoCache,
  buildEchoWindows,
  isEchoMatch,
  lcsLength,
  normalizeEchoText,
  reconcileEchoes,
  removeMicrophoneEchoes,
  type EchoRecord,
} from "./echo";
import { upsertSegment } from "./answerContext";
import { referenceLcsLength, referenceRemoveMicrophoneEchoes } from "./echoReference";
import type { TranscriptSegment } from "./records";

let counter = 0;
function seg(source: "microphone" | "system", text: string, startedAt: number, committed = true, id?: string): TranscriptSegment {
  counter += 1;
  return { id: id ?? `${source[0]}${counter}`, source, text, committed, startedAt };
}
const shownIds = (segments: TranscriptSegment[]) => removeMicrophoneEchoes(segments).map((segment) => segment.id);

describe("normalizeEchoText and lcsLength", () => {
  it.each([
    ["Hello, World!", "helloworld"],
    ["ＡＢＣ　１２３", "abc123"], // full-width forms fold under NFKC
    ["你好，世界。", "你好世界"],
    ["$100 + tax €", "100tax"],
    ["tab\tnew\nline\u0085nel", "tabnewlinenel"],
    ["ΣΊΣΥΦΟΣ", "σίσυφος"], // full lower case with the final sigma
    ["...!!!", ""],
  ])("%j -> %j", (text, normalized) => {
    expect(normalizeEchoText(text)).toBe(normalized);
  });

  it.each([
    ["", "abc", 0],
    ["abcbdab", "bdcaba", 4],
    ["same", "same", 4],
    ["😀a", "a😀", 2], // code units: each emoji is two
  ])("lcs(%j, %j) = %d", (a, b, length) => {
    expect(lcsLength(a, b)).toBe(length);
    expect(referenceLcsLength(a, b)).toBe(length);
  });
});

describe("isEchoMatch", () => {
  const x330 = "x".repeat(330);
  it.each([
    ["shorter than 4 never matches", "abc", "abc", false],
    ["equal texts match at any length", x330, x330, true],
    ["over 320 only equal texts match", x330, `${"x".repeat(329)}y`, false],
    ["a microphone text over 1.2 times as long never matches", "abcdefghij", "abcdefgh", false],
    ["a longer microphone text with 0.9 of it in common", "abcdefghijk", "abcdefghij", true],
    ["a system text up to 1/0.7 as long can hide it", "abcdefg", "abcdefgxyz", true],
    ["beyond 1/0.7 the share is too small", "abcdefg", "abcdefgxyzw", false],
    ["9 of 10 in common", "abcdefghij", "abcdefghiz", true],
    ["8 of 10 is below 0.9 of the microphone text", "abcdefghij", "abcdefghzz", false],
  ])("%s", (_rule, m, s, match) => {
    expect(isEchoMatch(m, s)).toBe(match);
  });
});

describe("buildEchoWindows", () => {
  const record = (id: string, time: number, final = true): EchoRecord => ({
    id,
    source: "microphone",
    text: id,
    time,
    interim: !final,
    final,
  });

  it("emits every fitting size per start, smallest first, stopping at 8 s or 4 records", () => {
    const windows = buildEchoWindows([record("a", 0), record("b", 3000), record("c", 8000), record("d", 8001), record("e", 9000)]);
    expect(windows.map((window) => window.records.map((r) => r.id).join(""))).toEqual([
      "a", "b", "c", "d", "e",
      "ab", "bc", "cd", "de",
      "abc", "bcd", "cde",
      "bcde",
    ]);
    const bcd = windows.find((window) => window.records.length === 3 && window.records[0].id === "b");
    expect(bcd).toMatchObject({ text: "bcd", start: 3000, end: 8001, hasFinal: true, hasInterim: false });
  });
});

describe("removeMicrophoneEchoes", () => {
  it("hides a partial microphone copy 2 s away, but not 9 s away", () => {
    const system = seg("system", "Tell me about your last project.", 10_000);
    const near = seg("microphone", "tell me about your LAST project", 12_000, false);
    const far = seg("microphone", "tell me about your LAST project", 19_001, false);
    expect(shownIds([system, near])).toEqual([system.id]);
    expect(shownIds([system, far])).toEqual([system.id, far.id]);
  });

  it("keeps a final microphone segment while the system text is partial, hides it once final", () => {
    const mic = seg("microphone", "What is a closure?", 1_000);
    const systemPartial = seg("system", "What is a closure?", 0, false, "s-q");
    expect(shownIds([systemPartial, mic])).toEqual(["s-q", mic.id]);
    expect(shownIds([{ ...systemPartial, committed: true }, mic])).toEqual(["s-q"]);
  });

  it("hides a short Han partial inside a nearby system text, never a short Latin one", () => {
    const system = seg("system", "请介绍一下你的项目经验", 0);
    const han = seg("microphone", "项目", 1_000, false);
    const latin = seg("microphone", "abc", 1_000, false);
    const systemLatin = seg("system", "abcdef ghi", 0);
    expect(shownIds([system, han])).toEqual([system.id]);
    expect(shownIds([systemLatin, latin])).toEqual([systemLatin.id, latin.id]);
    expect(shownIds([system, { ...han, committed: true }])).toEqual([system.id, han.id]);
  });

  it("hides two microphone pieces of one system sentence together, unless one is too short", () => {
    const system = seg("system", "Design a rate limiter.", 0);
    const first = seg("microphone", "design a rate", 500);
    // Neither piece alone is similar enough; together they are the system sentence.
    expect(shownIds([system, first])).toEqual([system.id, first.id]);
    const second = seg("microphone", "limiter", 1_500);
    expect(shownIds([system, first, second])).toEqual([system.id]);
    const short = seg("microphone", "lim", 1_500);
    expect(shownIds([system, first, short])).toEqual([system.id, first.id, short.id]);
  });

  it("never removes a system segment or a punctuation-only microphone segment; empty in, empty out", () => {
    const system = seg("system", "...!!!", 0);
    const mic = seg("microphone", "...!!!", 100);
    expect(shownIds([system, mic])).toEqual([system.id, mic.id]);
    expect(removeMicrophoneEchoes([])).toEqual([]);
    const alone = [seg("microphone", "hello there", 0), seg("microphone", "hello there", 10)];
    expect(removeMicrophoneEchoes(alone)).toEqual(alone);
    expect(removeMicrophoneEchoes(alone)[0]).toBe(alone[0]);
  });

  it("reconcileEchoes returns the ids of the hidden microphone records", () => {
    const records: EchoRecord[] = [
      { id: "s", source: "system", text: "design a cache", time: 0, interim: false, final: true },
      { id: "m", source: "microphone", text: "design a cache", time: 100, interim: false, final: true },
    ];
    expect(Array.from(reconcileEchoes(records))).toEqual(["m"]);
  });
});

// Random transcripts with many near-echoes, compared with the literal algorithm.
function rng(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const WORDS = ["design", "a", "cache", "rate", "limiter", "项目", "经验", "介绍", "how", "would", "you", "API", "数据库", "优化", "scale"];
const PUNCTUATION = ["", ",", ".", "?", "！", "，", " - "];

function randomText(next: () => number): string {
  const count = 1 + Math.floor(next() * 7);
  const parts: string[] = [];
  for (let i = 0; i < count; i += 1) parts.push(WORDS[Math.floor(next() * WORDS.length)] + PUNCTUATION[Math.floor(next() * PUNCTUATION.length)]);
  return parts.join(next() < 0.5 ? " " : "");
}

function perturb(text: string, next: () => number): string {
  const r = next();
  if (r < 0.3) return text.toUpperCase();
  if (r < 0.5) return text.slice(0, Math.max(0, text.length - 1 - Math.floor(next() * 3)));
  if (r < 0.65) return text.replace(/ /g, "");
  if (r < 0.8) return `${text} ${WORDS[Math.floor(next() * WORDS.length)]}`;
  if (r < 0.9) {
    const cut = Math.floor(text.length / 2);
    return text.slice(0, cut);
  }
  return text;
}

function randomTranscript(seed: number, length: number): TranscriptSegment[] {
  const next = rng(seed);
  const segments: TranscriptSegment[] = [];
  let time = 0;
  const add = (source: "microphone" | "system", text: string, at: number) =>
    segments.push({ id: `${seed}-${segments.length}`, source, text, committed: next() < 0.7, startedAt: at });
  while (segments.length < length) {
    time += Math.floor(next() * 4_000);
    const source = next() < 0.5 ? "system" : "microphone";
    const text = randomText(next);
    add(source, text, time);
    if (source !== "system" || next() < 0.3) continue;
    // The interviewer's words come back on the microphone: whole, perturbed, or in pieces.
    const words = text.split(" ");
    const parts = words.length < 2 ? 1 : 1 + Math.floor(next() * Math.min(3, words.length));
    // Cut into up to three pieces at word boundaries.
    const pieces: string[] = [];
    let from = 0;
    for (let p = 0; p < parts; p += 1) {
      const to = p === parts - 1 ? words.length : from + 1 + Math.floor(next() * Math.max(1, words.length - from - (parts - p)));
      pieces.push(words.slice(from, to).join(" "));
      from = to;
    }
    let at = time;
    for (const piece of pieces.filter(Boolean)) {
      at += 200 + Math.floor(next() * 1_500);
      add("microphone", perturb(piece, next), at);
    }
  }
  return segments.sort((a, b) => a.startedAt - b.startedAt);
}

describe("differential test against the literal algorithm", () => {
  it("counts the same common subsequence as the classic programme, across word boundaries", () => {
    const next = rng(99);
    const alphabet = "abcab项目😀";
    for (let round = 0; round < 300; round += 1) {
      const text = (length: number) => Array.from({ length }, () => alphabet[Math.floor(next() * alphabet.length)]).join("");
      const a = text(Math.floor(next() * 90));
      const b = text(Math.floor(next() * 90));
      expect(lcsLength(a, b), `${a} / ${b}`).toBe(referenceLcsLength(a, b));
    }
    const long = "x".repeat(31) + "yz".repeat(70);
    expect(lcsLength(long, `${"yz".repeat(70)}x`)).toBe(referenceLcsLength(long, `${"yz".repeat(70)}x`));
  });

  it("gives the same transcript for 400 random lists", () => {
    let hidden = 0;
    for (let seed = 1; seed <= 400; seed += 1) {
      const segments = randomTranscript(seed, 4 + (seed % 40));
      const expected = referenceRemoveMicrophoneEchoes(segments).map((segment) => segment.id);
      const actual = removeMicrophoneEchoes(segments).map((segment) => segment.id);
      expect(actual, `seed ${seed}`).toEqual(expected);
      hidden += segments.length - expected.length;
    }
    // The data must exercise the rules, not only pass through.
    expect(hidden).toBeGreaterThan(300);
  }, 30_000);

  it("stays equal across incremental updates that share one cache, unsorted and NaN times included", () => {
    const cache = new EchoCache();
    const same = (list: TranscriptSegment[]) =>
      expect(removeMicrophoneEchoes(list, cache).map((s) => s.id)).toEqual(referenceRemoveMicrophoneEchoes(list).map((s) => s.id));
    for (let seed = 500; seed < 510; seed += 1) {
      const finals = randomTranscript(seed, 30);
      const next = rng(seed);
      // Updates as the relay sends them: growing partials, then the final, with the next
      // utterance (often of the other lane) already under way, so older segments change while
      // newer ones exist.
      const updates: TranscriptSegment[] = [];
      for (let i = 0; i < finals.length; i += 2) {
        const pair = finals.slice(i, i + 2);
        const steps = pair.map((segment) => {
          const words = segment.text.split(" ");
          return [...words.slice(1).map((_, n) => ({ ...segment, text: words.slice(0, n + 1).join(" "), committed: false })), segment];
        });
        while (steps.some((list) => list.length > 0)) {
          const from = steps[next() < 0.5 || steps[1]?.length === 0 ? 0 : 1];
          const step = (from?.length ? from : steps.find((list) => list.length > 0))?.shift();
          if (step) updates.push(step);
        }
      }
      let list: TranscriptSegment[] = [];
      for (const update of updates) {
        list = upsertSegment(list, update);
        same(list);
      }
      // Older segments of either lane change late: texts, partial and final.
      for (let round = 0; round < 15; round += 1) {
        const at = Math.floor(next() * list.length);
        const old = list[at];
        const changed = next() < 0.5 ? { ...old, committed: !old.committed } : { ...old, text: perturb(old.text, next) };
        list = upsertSegment(list, changed);
        same(list);
      }
      const shuffled = list.slice().sort(() => next() - 0.5);
      shuffled[0] = { ...shuffled[0], startedAt: Number.NaN };
      same(shuffled);
      same(list.slice(0, list.length - 3));
    }
    // The literal algorithm is slow by design; this test runs it a few thousand times.
  }, 30_000);

  it("judges an older microphone segment again when the system segment it echoes turns final", () => {
    const cache = new EchoCache();
    const question = seg("system", "What is eventual consistency?", 0, false);
    const echo = seg("microphone", "what is eventual consistency", 500);
    const later = [1, 2, 3, 4, 5].map((n) => seg("microphone", `my own words number ${n}`, 500 + n * 100));
    const list = [question, echo, ...later];
    expect(removeMicrophoneEchoes(list, cache).map((s) => s.id)).toContain(echo.id);
    const finalList = upsertSegment(list, { ...question, committed: true });
    expect(removeMicrophoneEchoes(finalList, cache).map((s) => s.id)).not.toContain(echo.id);
    // And shows it again when that system segment goes away.
    const earlier = seg("system", "Welcome to the interview.", -5_000);
    const withEarlier = [earlier, ...finalList];
    expect(removeMicrophoneEchoes(withEarlier, cache).map((s) => s.id)).not.toContain(echo.id);
    expect(removeMicrophoneEchoes(withEarlier.filter((s) => s !== withEarlier[1]), cache).map((s) => s.id)).toContain(echo.id);
  });
});
