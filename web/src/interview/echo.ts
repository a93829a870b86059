// Echo reconciliation: hides the microphone segments that repeat what the system audio said
// (the interviewer heard through the speakers). Pure over the whole transcript; it runs after
// every recognition result, so a long interview must stay cheap: only system windows near a
// microphone window in time are looked at (their start times are sorted), the common
// subsequence is counted bit-parallel, and normalized texts, window texts and similarity
// results are kept in an `EchoCache` that the caller holds across updates.
import type { TranscriptSegment } from "./records";

export const ECHO_WINDOW_MS = 8_000;
export const ECHO_MIN_CHARS = 4;
export const ECHO_MAX_CHARS = 320;
export const ECHO_MAX_SEGMENTS = 4;

const MAX_LENGTH_RATIO = 1.2;
const MIN_SHARE = 0.7;
const MIN_MICROPHONE_SHARE = 0.9;

export interface EchoRecord {
  id: string;
  source: string;
  text: string;
  time: number;
  interim: boolean;
  final: boolean;
}

export interface EchoWindow {
  records: EchoRecord[];
  text: string;
  start: number;
  end: number;
  hasFinal: boolean;
  hasInterim: boolean;
}

const IGNORED = /[\p{P}\p{S}\p{White_Space}]/gu;
const HAN_PAIR = /\p{Script=Han}{2}/u;

/** NFKC, full lower case, then without punctuation, symbols and white space. */
export function normalizeEchoText(text: string): string {
  return text.normalize("NFKC").toLowerCase().replace(IGNORED, "");
}

/**
 * Length of the longest common subsequence, over UTF-16 code units. Bit-parallel over the
 * positions of the shorter text (32 positions a word): V' = (V + (V & M)) | (V & ~M), where M
 * marks the positions holding the other text's next unit; the zeros of V count the length.
 */
export function lcsLength(a: string, b: string): number {
  const [short, long] = a.length <= b.length ? [a, b] : [b, a];
  const m = short.length;
  if (m === 0) return 0;
  const words = (m + 31) >>> 5;
  const masks = new Map<number, Uint32Array>();
  for (let i = 0; i < m; i += 1) {
    const unit = short.charCodeAt(i);
    let mask = masks.get(unit);
    if (!mask) {
      mask = new Uint32Array(words);
      masks.set(unit, mask);
    }
    mask[i >>> 5] |= 1 << (i & 31);
  }
  const v = new Uint32Array(words).fill(0xffffffff);
  for (let j = 0; j < long.length; j += 1) {
    const mask = masks.get(long.charCodeAt(j));
    if (!mask) continue; // no position matches: V stays as it is
    let carry = 0;
    for (let k = 0; k < words; k += 1) {
      const word = v[k];
      const matched = (word & mask[k]) >>> 0;
      const sum = word + matched + carry;
      carry = sum > 0xffffffff ? 1 : 0;
      v[k] = ((sum >>> 0) | (word & ~mask[k])) >>> 0;
    }
  }
  let zeros = 0;
  for (let k = 0; k < words; k += 1) {
    const bits = k === words - 1 ? m - 32 * k : 32;
    const kept = bits === 32 ? v[k] : v[k] & ((1 << bits) - 1);
    zeros += bits - popcount(kept);
  }
  return zeros;
}

function popcount(value: number): number {
  let x = value >>> 0;
  x -= (x >>> 1) & 0x55555555;
  x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
  x = (x + (x >>> 4)) & 0x0f0f0f0f;
  return Math.imul(x, 0x01010101) >>> 24;
}

// The length rules of the similarity test, which need no character work.
function lengthsMayMatch(m: string, s: string): boolean {
  if (m.length < ECHO_MIN_CHARS || s.length < ECHO_MIN_CHARS) return false;
  if (m.length === s.length && m === s) return true;
  if (m.length > MAX_LENGTH_RATIO * s.length) return false;
  if (Math.min(m.length, s.length) / Math.max(m.length, s.length) < MIN_SHARE) return false;
  return Math.max(m.length, s.length) <= ECHO_MAX_CHARS;
}

function similarByLcs(m: string, s: string): boolean {
  const common = lcsLength(m, s);
  return common / m.length >= MIN_MICROPHONE_SHARE && common / s.length >= MIN_SHARE;
}

/** Whether microphone text `m` repeats system text `s` (both normalized; order matters). */
export function isEchoMatch(m: string, s: string): boolean {
  if (!lengthsMayMatch(m, s)) return false;
  if (m === s) return true;
  return similarByLcs(m, s);
}

// A record of a multi-record window also passes on its own against the system text.
function recordPassesAlone(r: string, systemText: string): boolean {
  if (r.length < ECHO_MIN_CHARS) return false;
  if (systemText.includes(r)) return true;
  if (Math.max(r.length, systemText.length) > ECHO_MAX_CHARS) return false;
  return lcsLength(r, systemText) / r.length >= MIN_MICROPHONE_SHARE;
}

interface WindowTextNode {
  text?: string;
  next?: WeakMap<object, WindowTextNode>;
}

// Entries kept before a cache starts over; enough for hours of updates around the newest
// results, small enough to bound memory.
const MAX_CACHED_TEXTS = 20_000;
const MAX_CACHED_PAIRS = 200_000;

/** Results that stay valid across updates of one transcript; hold one per transcript owner. */
export class EchoCache {
  private normalized = new Map<string, string>();
  // Window texts keyed by the identity of the window's records, in order.
  private windowTexts = new WeakMap<object, WindowTextNode>();
  private matches = new Map<string, Map<string, boolean>>();
  private alone = new Map<string, Map<string, boolean>>();
  private pairs = 0;
  /** The windows and results of the last call, for the next update of the same transcript. */
  previous: Reconciled | null = null;

  normalize(text: string): string {
    let value = this.normalized.get(text);
    if (value === undefined) {
      if (this.normalized.size >= MAX_CACHED_TEXTS) this.normalized.clear();
      value = normalizeEchoText(text);
      this.normalized.set(text, value);
    }
    return value;
  }

  windowText(keys: readonly object[], texts: readonly string[], from: number, to: number): string {
    if (to === from) return this.normalize(texts[from]);
    let map = this.windowTexts;
    let node: WindowTextNode | undefined;
    for (let k = from; k <= to; k += 1) {
      node = map.get(keys[k]);
      if (!node) {
        node = {};
        map.set(keys[k], node);
      }
      if (k < to) {
        node.next ??= new WeakMap();
        map = node.next;
      }
    }
    const last = node as WindowTextNode;
    last.text ??= normalizeEchoText(texts.slice(from, to + 1).join(" "));
    return last.text;
  }

  match(m: string, s: string): boolean {
    return this.remember(this.matches, m, s, similarByLcs);
  }

  passesAlone(r: string, s: string): boolean {
    return this.remember(this.alone, r, s, recordPassesAlone);
  }

  private remember(table: Map<string, Map<string, boolean>>, a: string, b: string, compute: (a: string, b: string) => boolean): boolean {
    let inner = table.get(a);
    const known = inner?.get(b);
    if (known !== undefined) return known;
    if (this.pairs >= MAX_CACHED_PAIRS) {
      this.matches.clear();
      this.alone.clear();
      this.pairs = 0;
      inner = undefined;
    }
    const value = compute(a, b);
    if (!inner) {
      inner = new Map();
      table.set(a, inner);
    }
    inner.set(b, value);
    this.pairs += 1;
    return value;
  }
}

/** Every window of 1 to 4 consecutive records of one source within 8 s, smallest first. */
export function buildEchoWindows(records: readonly EchoRecord[]): EchoWindow[] {
  const bySize: EchoWindow[][] = Array.from({ length: ECHO_MAX_SEGMENTS }, () => []);
  for (let i = 0; i < records.length; i += 1) {
    let earliest = records[i].time;
    let latest = records[i].time;
    for (let k = i; k < records.length && k - i < ECHO_MAX_SEGMENTS; k += 1) {
      const nextEarliest = Math.min(earliest, records[k].time);
      const nextLatest = Math.max(latest, records[k].time);
      if (nextLatest - nextEarliest > ECHO_WINDOW_MS) break;
      earliest = nextEarliest;
      latest = nextLatest;
      const members = records.slice(i, k + 1);
      bySize[k - i].push({
        records: members,
        text: normalizeEchoText(members.map((record) => record.text).join(" ")),
        start: earliest,
        end: latest,
        hasFinal: members.some((record) => record.final),
        hasInterim: members.some((record) => record.interim),
      });
    }
  }
  return bySize.flat();
}

// The records of one source, in list order, with the objects that key the window cache.
interface SourceRecords {
  keys: object[];
  ids: string[];
  texts: string[];
  times: number[];
  finals: boolean[];
}

const emptySource = (): SourceRecords => ({ keys: [], ids: [], texts: [], times: [], finals: [] });

// The windows of one size of one source, in start order.
interface WindowGroup {
  count: number;
  first: Int32Array;
  start: Float64Array;
  end: Float64Array;
  text: string[];
  hasFinal: Uint8Array;
  hasInterim: Uint8Array;
}

interface WindowTable {
  groups: WindowGroup[];
  /** Times finite and in order: the window starts of each size are sorted then. */
  sorted: boolean;
}

// What one call computed, kept for the next: most of a live transcript stays the same object
// for object between two updates, and so do its windows and their results.
interface Reconciled {
  microphone: SourceRecords;
  system: SourceRecords;
  mic: WindowTable;
  sys: WindowTable;
  /** Per microphone window: 1 absorbed, 0 not, 2 not judged (all its records were gone). */
  results: Uint8Array[];
}

const NOT_JUDGED = 2;

/** The first index at which the two key lists differ (the shorter length when one is a prefix). */
function firstDifference(a: readonly object[], b: readonly object[]): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a[i] === b[i]) i += 1;
  return i === n && a.length === b.length ? n : i;
}

function newGroup(capacity: number): WindowGroup {
  return {
    count: 0,
    first: new Int32Array(capacity),
    start: new Float64Array(capacity),
    end: new Float64Array(capacity),
    text: new Array<string>(capacity),
    hasFinal: new Uint8Array(capacity),
    hasInterim: new Uint8Array(capacity),
  };
}

// Windows that start before `keep` are taken from the previous table: they hold only records
// of the unchanged prefix (a window starting at i reads records i to i + 3 at most). The
// previous table's buffers are taken over, so an update allocates next to nothing.
function tableOf(source: SourceRecords, cache: EchoCache, previous: WindowTable | null, keep: number): WindowTable {
  const n = source.times.length;
  const groups: WindowGroup[] = [];
  for (let size = 0; size < ECHO_MAX_SEGMENTS; size += 1) {
    const old = keep > 0 ? previous?.groups[size] : undefined;
    let kept = 0;
    if (old) while (kept < old.count && old.first[kept] < keep) kept += 1;
    let group: WindowGroup;
    if (old && old.first.length >= n) {
      group = old;
    } else {
      group = newGroup(Math.max(n, 2 * (old?.first.length ?? 0)));
      if (old) {
        group.first.set(old.first.subarray(0, kept));
        group.start.set(old.start.subarray(0, kept));
        group.end.set(old.end.subarray(0, kept));
        group.hasFinal.set(old.hasFinal.subarray(0, kept));
        group.hasInterim.set(old.hasInterim.subarray(0, kept));
        for (let w = 0; w < kept; w += 1) group.text[w] = old.text[w];
      }
    }
    group.count = kept;
    groups.push(group);
  }
  const { times, finals } = source;
  let sorted = true;
  for (let i = 0; i < n; i += 1) {
    // NaN fails these tests too, and then every window is looked at.
    if (!Number.isFinite(times[i]) || (i > 0 && !(times[i] >= times[i - 1]))) sorted = false;
    if (i < keep) continue;
    let earliest = times[i];
    let latest = times[i];
    let anyFinal = false;
    let anyInterim = false;
    for (let k = i; k < n && k - i < ECHO_MAX_SEGMENTS; k += 1) {
      const nextEarliest = Math.min(earliest, times[k]);
      const nextLatest = Math.max(latest, times[k]);
      if (nextLatest - nextEarliest > ECHO_WINDOW_MS) break;
      earliest = nextEarliest;
      latest = nextLatest;
      anyFinal ||= finals[k];
      anyInterim ||= !finals[k];
      const group = groups[k - i];
      const at = group.count;
      group.first[at] = i;
      group.start[at] = earliest;
      group.end[at] = latest;
      group.text[at] = cache.windowText(source.keys, source.texts, i, k);
      group.hasFinal[at] = anyFinal ? 1 : 0;
      group.hasInterim[at] = anyInterim ? 1 : 0;
      group.count += 1;
    }
  }
  return { groups, sorted };
}

function reconcile(microphone: SourceRecords, system: SourceRecords, cache: EchoCache): Set<string> {
  const removed = new Set<string>();
  if (microphone.ids.length === 0 || system.ids.length === 0) {
    cache.previous = null;
    return removed;
  }
  // Reuse the last call's work where this transcript continues it (sorted times only). Its
  // tables are taken over below, so it is dropped until this call has finished.
  const last = cache.previous?.mic.sorted && cache.previous.sys.sorted ? cache.previous : null;
  cache.previous = null;
  const micKeep = last ? Math.max(0, firstDifference(last.microphone.keys, microphone.keys) - (ECHO_MAX_SEGMENTS - 1)) : 0;
  const sysDiff = last ? firstDifference(last.system.keys, system.keys) : 0;
  const sysKeep = Math.max(0, sysDiff - (ECHO_MAX_SEGMENTS - 1));
  const mic = tableOf(microphone, cache, last?.mic ?? null, micKeep);
  const sys = tableOf(system, cache, last?.sys ?? null, sysKeep);
  const pruned = mic.sorted && sys.sorted;
  // Every system window that is new, gone or changed since the last call holds a record from
  // index sysDiff on (of one list or the other), so it ends at that record's time or later; a
  // microphone window can only reach such a window when it starts no more than the span
  // before that time.
  const reuse = Boolean(last) && pruned;
  let changedFrom = reuse ? Number.POSITIVE_INFINITY : Number.NEGATIVE_INFINITY;
  if (reuse && last) {
    if (sysDiff < system.times.length) changedFrom = Math.min(changedFrom, system.times[sysDiff]);
    if (sysDiff < last.system.times.length) changedFrom = Math.min(changedFrom, last.system.times[sysDiff]);
  }
  const gone = new Uint8Array(microphone.ids.length);
  const results = mic.groups.map((group) => new Uint8Array(group.count));
  const from = new Int32Array(ECHO_MAX_SEGMENTS);
  const to = new Int32Array(ECHO_MAX_SEGMENTS);

  // Every microphone window that some system window absorbs loses all of its records; which
  // system window absorbs it, and in which order windows are judged, changes nothing.
  for (let size = 0; size < ECHO_MAX_SEGMENTS; size += 1) {
    const group = mic.groups[size];
    const known = reuse ? last?.results[size] : undefined;
    from.fill(0);
    to.fill(0);
    for (let w = 0; w < group.count; w += 1) {
      const first = group.first[w];
      const wStart = group.start[w];
      let allGone = true;
      for (let k = first; k <= first + size; k += 1) if (!gone[k]) allGone = false;
      // The same window with no changed system window in reach keeps its result.
      let result = known && first < micKeep && wStart + ECHO_WINDOW_MS < changedFrom ? known[w] : NOT_JUDGED;
      if (result === NOT_JUDGED && !allGone) result = judge(size, w, first, wStart) ? 1 : 0;
      results[size][w] = result;
      if (result !== 1) continue;
      for (let k = first; k <= first + size; k += 1) {
        gone[k] = 1;
        removed.add(microphone.ids[k]);
      }
    }
  }
  cache.previous = { microphone, system, mic, sys, results };
  return removed;

  function judge(size: number, w: number, first: number, wStart: number): boolean {
    const group = mic.groups[size];
    const wText = group.text[w];
    const wFinal = group.hasFinal[w] === 1;
    const shortPartialPossible = !wFinal && size === 0 && wText.length < ECHO_MIN_CHARS && HAN_PAIR.test(wText);
    if (wText.length < ECHO_MIN_CHARS && !shortPartialPossible) return false;
    return absorbed(size, first, wText, wStart, group.end[w], wFinal, shortPartialPossible);
  }

  function absorbed(
    size: number,
    first: number,
    wText: string,
    wStart: number,
    wEnd: number,
    wFinal: boolean,
    shortPartialPossible: boolean,
  ): boolean {
    for (let vSize = 0; vSize < ECHO_MAX_SEGMENTS; vSize += 1) {
      const group = sys.groups[vSize];
      const starts = group.start;
      let low = 0;
      let high = group.count;
      if (pruned) {
        // A system window that starts more than the span before W's end or after W's start
        // cannot pass. Both bounds only grow as W moves on within its size, so each pointer
        // sweeps the system windows once.
        while (from[vSize] < group.count && starts[from[vSize]] < wEnd - ECHO_WINDOW_MS) from[vSize] += 1;
        if (to[vSize] < from[vSize]) to[vSize] = from[vSize];
        while (to[vSize] < group.count && starts[to[vSize]] <= wStart + ECHO_WINDOW_MS) to[vSize] += 1;
        low = from[vSize];
        high = to[vSize];
      }
      for (let v = low; v < high; v += 1) {
        if (Math.max(wEnd, group.end[v]) - Math.min(wStart, starts[v]) > ECHO_WINDOW_MS) continue;
        if (group.hasInterim[v] === 1 && wFinal) continue;
        const vText = group.text[v];
        const similar = lengthsMayMatch(wText, vText) && (wText === vText || cache.match(wText, vText));
        if (!similar && !(shortPartialPossible && vText.includes(wText))) continue;
        if (size > 0) {
          let allPass = true;
          for (let k = first; k <= first + size && allPass; k += 1) {
            allPass = cache.passesAlone(cache.normalize(microphone.texts[k]), vText);
          }
          if (!allPass) continue;
        }
        return true;
      }
    }
    return false;
  }
}

function add(source: SourceRecords, key: object, id: string, text: string, time: number, final: boolean): void {
  source.keys.push(key);
  source.ids.push(id);
  source.texts.push(text);
  source.times.push(time);
  source.finals.push(final);
}

/** The ids of the microphone records that repeat system records. */
export function reconcileEchoes(records: readonly EchoRecord[], cache = new EchoCache()): Set<string> {
  const microphone = emptySource();
  const system = emptySource();
  for (const record of records) {
    const source = record.source === "microphone" ? microphone : record.source === "system" ? system : null;
    if (source) add(source, record, record.id, record.text, record.time, !record.interim);
  }
  return reconcile(microphone, system, cache);
}

/** The transcript without the microphone segments that are echoes; order and objects unchanged. */
export function removeMicrophoneEchoes(segments: readonly TranscriptSegment[], cache = new EchoCache()): TranscriptSegment[] {
  const microphone = emptySource();
  const system = emptySource();
  for (const segment of segments) {
    const source = segment.source === "microphone" ? microphone : segment.source === "system" ? system : null;
    if (source) add(source, segment, segment.id, segment.text, segment.startedAt, segment.committed);
  }
  const removed = reconcile(microphone, system, cache);
  if (removed.size === 0) return segments.slice();
  return segments.filter((segment) => segment.source !== "microphone" || !removed.has(segment.id));
}
