// Every literal text the page passes to localize( must have an English row, except the
// few texts that knowingly show in Chinese in both languages.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { ENGLISH_TEXTS } from "./englishTexts";

// Tests run from the repository root.
const SOURCE_ROOT = resolve(process.cwd(), "web/src");

// Texts without a row that the page shows as they are, in both languages.
const TEXTS_WITHOUT_ROW = new Set<string>([]);

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });
}

// A string literal ("...", '...' or a template without substitutions) as the first
// argument of localize(.
const CALL = /\blocalize\(\s*("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\$]|\\.)*`)/g;

function literalValue(literal: string): string {
  if (literal.startsWith("`")) return literal.slice(1, -1).replace(/\\(.)/g, "$1");
  if (literal.startsWith("'")) return JSON.parse(`"${literal.slice(1, -1).replace(/\\'/g, "'").replace(/"/g, '\\"')}"`);
  return JSON.parse(literal) as string;
}

describe("texts passed to localize", () => {
  it("all have a row in the English table", () => {
    const missing: string[] = [];
    let calls = 0;
    for (const file of sourceFiles(SOURCE_ROOT)) {
      const source = readFileSync(file, "utf8");
      for (const match of source.matchAll(CALL)) {
        calls += 1;
        const text = literalValue(match[1]);
        if (!ENGLISH_TEXTS.has(text) && !TEXTS_WITHOUT_ROW.has(text)) {
          missing.push(`${relative(SOURCE_ROOT, file)}: ${text}`);
        }
      }
    }
    expect(calls).toBeGreaterThan(0);
    expect(missing).toEqual([]);
  });
});
