// JSON values in the page's local storage. Storage that throws (disabled, full, private
// mode) or holds garbage never fails a caller: reads fall back to an empty object and
// failed writes are dropped.

export type StoredRecord = Record<string, unknown>;

export function readStoredJson(key: string): unknown {
  try {
    const raw = globalThis.localStorage?.getItem(key);
    if (raw == null) return {};
    return JSON.parse(raw) as unknown;
  } catch {
    return {};
  }
}

/** Stores the value as JSON; false when storage refused it (the caller may say so). */
export function writeStoredJson(key: string, value: unknown): boolean {
  try {
    const storage = globalThis.localStorage;
    if (!storage) return false;
    storage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    // The value then lives only as long as this page.
    return false;
  }
}

/** A stored value as a plain object; arrays, numbers and null count as empty. */
export function asRecord(value: unknown): StoredRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value)
    ? (value as StoredRecord)
    : {};
}

/** Reads an own field only, so "constructor" or "__proto__" never come from the prototype. */
export function ownField(record: StoredRecord, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(record, key) ? record[key] : undefined;
}

export function pickAllowed<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}
