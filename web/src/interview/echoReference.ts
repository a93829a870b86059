// The echo-reconciliation steps written out literally, one step per line, with no pruning and
// no caches. It is the oracle of the differential test and the other side of the benchmark;
// the page never imports it.
import type { TranscriptSegment } from "./records";

const WINDOW_MS = 8000;
const MIN_CHARS = 4;
const MAX_CHARS = 320;
const MAX_SEGMENTS = 4;

interface EchoRecord {
  id: string;
  source: string;
  text: string;
  time: number;
  interim: boolean;
  final: boolean;
}

interface EchoWindow {
  records: EchoRecord[];
  text: string;
  start: number;
  end: number;
  hasFinal: boolean;
  hasInterim: boolean;
}

export function referenceNormalizeEchoText(text: string): string {
  return text.normalize("NFKC").toLowerCase().replace(/[\p{P}\p{S}\p{White_Space}]/gu, "");
}

export function referenceLcsLength(a: string, b: string): number {
  let previous = new Array<number>(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    const row = new Array<number>(b.length + 1).fill(0);
    for (let j = 1; j <= b.length; j++) {
      if (a[i - 1] === b[j - 1]) row[j] = previous[j - 1] + 1;
      else row[j] = Math.max(previous[j], row[j - 1]);
    }
    previous = row;
  }
  return previous[b.length];
}

export function referenceIsEchoMatch(m: string, s: string): boolean {
  if (m.length < MIN_CHARS || s.length < MIN_CHARS) return false;
  if (m === s) return true;
  if (m.length > 1.2 * s.length) return false;
  if (Math.min(m.length, s.length) / Math.max(m.length, s.length) < 0.7) return false;
  if (Math.max(m.length, s.length) > MAX_CHARS) return false;
  const l = referenceLcsLength(m, s);
  return l / m.length >= 0.9 && l / s.length >= 0.7;
}

function makeWindow(records: EchoRecord[]): EchoWindow {
  const times = records.map((record) => record.time);
  return {
    records,
    text: referenceNormalizeEchoText(records.map((record) => record.text).join(" ")),
    start: Math.min(...times),
    end: Math.max(...times),
    hasFinal: records.some((record) => record.final),
    hasInterim: records.some((record) => record.interim),
  };
}

export function referenceBuildEchoWindows(records: EchoRecord[]): EchoWindow[] {
  const windows: EchoWindow[] = [];
  for (let i = 0; i < records.length; i++) {
    const grown: EchoRecord[] = [];
    for (let k = i; k < records.length && grown.length < MAX_SEGMENTS; k++) {
      const times = [...grown, records[k]].map((record) => record.time);
      if (Math.max(...times) - Math.min(...times) > WINDOW_MS) break;
      grown.push(records[k]);
      windows.push(makeWindow([...grown]));
    }
  }
  // Array.prototype.sort is stable.
  return windows.sort((a, b) => a.records.length - b.records.length);
}

function hanPair(text: string): boolean {
  return /\p{Script=Han}{2}/u.test(text);
}

export function referenceReconcileEchoes(records: EchoRecord[]): Set<string> {
  const micWindows = referenceBuildEchoWindows(records.filter((record) => record.source === "microphone"));
  const systemWindows = referenceBuildEchoWindows(records.filter((record) => record.source === "system"));
  const removed = new Set<string>();
  for (const w of micWindows) {
    if (w.records.every((record) => removed.has(record.id))) continue;
    for (const v of systemWindows) {
      if (Math.max(w.end, v.end) - Math.min(w.start, v.start) > WINDOW_MS) continue;
      if (v.hasInterim && w.hasFinal) continue;
      const shortPartial =
        !w.hasFinal && w.records.length === 1 && w.text.length < MIN_CHARS && hanPair(w.text) && v.text.includes(w.text);
      if (referenceIsEchoMatch(w.text, v.text) || shortPartial) {
        if (w.records.length > 1) {
          const allPass = w.records.every((record) => {
            const r = referenceNormalizeEchoText(record.text);
            if (r.length < MIN_CHARS) return false;
            if (v.text.includes(r)) return true;
            if (Math.max(r.length, v.text.length) > MAX_CHARS) return false;
            if (referenceLcsLength(r, v.text) / r.length < 0.9) return false;
            return true;
          });
          if (!allPass) continue;
        }
        for (const record of w.records) removed.add(record.id);
        break;
      }
    }
  }
  return removed;
}

export function referenceRemoveMicrophoneEchoes(segments: TranscriptSegment[]): TranscriptSegment[] {
  const records: EchoRecord[] = segments.map((segment) => ({
    id: segment.id,
    source: segment.source,
    text: segment.text,
    time: segment.startedAt,
    interim: !segment.committed,
    final: segment.committed,
  }));
  const removed = referenceReconcileEchoes(records);
  return segments.filter((segment) => !removed.has(segment.id));
}
