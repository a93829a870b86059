// Echo reconciliation: hides the microphone segments that repeat what the system audio said
// (the interviewer heard through the speakers). Pure over the whole transcript; it runs after
// every recognition result, so a long interview must stay cheap: system windows are searched
// by time (binary search on their start times) and normalized texts, window texts and
// similarity results are kept in an `EchoCache` that the caller holds across updates.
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

/** Length of the longest common subsequence, over UTF-16 code units. */
export function lcsLength(a: string, b: string): number {
  const width = b.length + 1;
  let previous = new Int32Array(width);
  let row = new Int32Array(width);
  for (let i = 1; i <= a.length; i += 1) {
    const unit = a.charCodeAt(i - 1);
    row[0] = 0;
    for (let j = 1; j < width; j += 1) {
      if (unit === b.charCodeAt(j - 1)) row[j] = previous[j - 1] + 1;
      else row[j] = previous[j] > row[j - 1] ? previous[j] : row[j - 1];
    }
    const swap = previous;
    previous = row;
    row = swap;
  }
  return previous[b.length];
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

// The windows of one source in arrays: windows of each size in start order, so that a time
// range of starts is found by binary search when the records' times are sorted.
interface WindowTable {
  first: number[][];
  start: number[][];
  end: number[][];
  text: string[][];
  hasFinal: boolean[][];
  hasInterim: boolean[][];
  sorted: boolean;
}

interface SourceRecords {
  keys: object[];
  ids: string[];
  texts: string[];
  times: number[];
  finals: boolean[];
}

function tableOf(source: SourceRecords, cache: EchoCache): WindowTable {
  const table: WindowTable = {
    first: [],
    start: [],
    end: [],
    text: [],
    hasFinal: [],
    hasInterim: [],
    sorted: true,
  };
  for (let size = 0; size < ECHO_MAX_SEGMENTS; size += 1) {
    table.first.push([]);
    table.start.push([]);
    table.end.push([]);
    table.text.push([]);
    table.hasFinal.push([]);
    table.hasInterim.push([]);
  }
  const { times, finals } = source;
  for (let i = 0; i < times.length; i += 1) {
    // NaN fails this test too, and then every window is looked at.
    if (i > 0 && !(times[i] >= times[i - 1])) table.sorted = false;
    if (!Number.isFinite(times[i])) table.sorted = false;
    let earliest = times[i];
    let latest = times[i];
    let anyFinal = false;
    let anyInterim = false;
    for (let k = i; k < times.length && k - i < ECHO_MAX_SEGMENTS; k += 1) {
      const nextEarliest = Math.min(earliest, times[k]);
      const nextLatest = Math.max(latest, times[k]);
      if (nextLatest - nextEarliest > ECHO_WINDOW_MS) break;
      earliest = nextEarliest;
      latest = nextLatest;
      anyFinal ||= finals[k];
      anyInterim ||= !finals[k];
      const size = k - i;
      table.first[size].push(i);
      table.start[size].push(earliest);
      table.end[size].push(latest);
      table.text[size].push(cache.windowText(source.keys, source.texts, i, k));
      table.hasFinal[size].push(anyFinal);
      table.hasInterim[size].push(anyInterim);
    }
  }
  return table;
}

/** The first index of sorted `values` where `reached` holds (it holds from there on). */
function firstIndex(values: readonly number[], reached: (value: number) => boolean): number {
  let low = 0;
  let high = values.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (reached(values[middle])) high = middle;
    else low = middle + 1;
  }
  return low;
}

interface KeyedRecord extends EchoRecord {
  key: object;
}

function split(records: readonly KeyedRecord[], source: string): SourceRecords {
  const chosen: SourceRecords = { keys: [], ids: [], texts: [], times: [], finals: [] };
  for (const record of records) {
    if (record.source !== source) continue;
    chosen.keys.push(record.key);
    chosen.ids.push(record.id);
    chosen.texts.push(record.text);
    chosen.times.push(record.time);
    chosen.finals.push(!record.interim);
  }
  return chosen;
}

function reconcile(records: readonly KeyedRecord[], cache: EchoCache): Set<string> {
  const microphone = split(records, "microphone");
  const system = split(records, "system");
  const removed = new Set<string>();
  if (microphone.ids.length === 0 || system.ids.length === 0) return removed;
  const mic = tableOf(microphone, cache);
  const sys = tableOf(system, cache);
  const gone = new Uint8Array(microphone.ids.length);

  // Every microphone window that some system window absorbs loses all of its records; which
  // system window absorbs it, and in which order windows are judged, changes nothing.
  for (let size = 0; size < ECHO_MAX_SEGMENTS; size += 1) {
    const count = mic.first[size].length;
    for (let w = 0; w < count; w += 1) {
      const first = mic.first[size][w];
      let allGone = true;
      for (let k = first; k <= first + size; k += 1) if (!gone[k]) allGone = false;
      if (allGone) continue;
      const wText = mic.text[size][w];
      const wFinal = mic.hasFinal[size][w];
      const shortPartialPossible = !wFinal && size === 0 && wText.length < ECHO_MIN_CHARS && HAN_PAIR.test(wText);
      if (wText.length < ECHO_MIN_CHARS && !shortPartialPossible) continue;
      const wStart = mic.start[size][w];
      const wEnd = mic.end[size][w];
      if (absorbed(size, first, wText, wStart, wEnd, wFinal, shortPartialPossible)) {
        for (let k = first; k <= first + size; k += 1) {
          gone[k] = 1;
          removed.add(microphone.ids[k]);
        }
      }
    }
  }
  return removed;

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
      const starts = sys.start[vSize];
      let from = 0;
      let to = starts.length;
      if (sys.sorted && mic.sorted) {
        // A system window farther than the window span from W on either side cannot pass.
        from = firstIndex(starts, (start) => start >= wEnd - ECHO_WINDOW_MS);
        to = firstIndex(starts, (start) => start > wStart + ECHO_WINDOW_MS);
      }
      for (let v = from; v < to; v += 1) {
        const vEnd = sys.end[vSize][v];
        if (Math.max(wEnd, vEnd) - Math.min(wStart, starts[v]) > ECHO_WINDOW_MS) continue;
        if (sys.hasInterim[vSize][v] && wFinal) continue;
        const vText = sys.text[vSize][v];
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

/** The ids of the microphone records that repeat system records. */
export function reconcileEchoes(records: readonly EchoRecord[], cache = new EchoCache()): Set<string> {
  return reconcile(
    records.map((record) => ({ ...record, key: record })),
    cache,
  );
}

/** The transcript without the microphone segments that are echoes; order and objects unchanged. */
export function removeMicrophoneEchoes(segments: readonly TranscriptSegment[], cache = new EchoCache()): TranscriptSegment[] {
  const records: KeyedRecord[] = segments.map((segment) => ({
    id: segment.id,
    source: segment.source,
    text: segment.text,
    time: segment.startedAt,
    interim: !segment.committed,
    final: segment.committed,
    key: segment,
  }));
  const removed = reconcile(records, cache);
  if (removed.size === 0) return segments.slice();
  return segments.filter((segment) => segment.source !== "microphone" || !removed.has(segment.id));
}
