// The knowledge base's logic without a browser's PDF or DOCX readers (those run in
// tests/web/page-knowledge.test.mjs): the importer's rules, the ZIP size check, PDF text
// assembly over a stream, the native picker's entries, the read run and the replies.
import JSZip from "jszip";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/uiLanguage";
import { installFakeHost, type FakeHost } from "../platform/fakeHost";
import { pickDesktopDocuments } from "./desktopPicker";
import { declaredUnpackedSize, isXmlPart } from "./docxText";
import { EXTRACT_MESSAGES } from "./documentLimits";
import { draftProblem, fileErrorLine, importError, isAcceptedName, type ImportEntry } from "./importRules";
import { fetchKnowledge, fetchResume, saveKnowledge } from "./knowledgeApi";
import { TextBudget, pdfBatchText, readTextStream } from "./pdfText";
import { readImportEntries } from "./readEntries";

describe("importer rules", () => {
  it("accepts the six suffixes in any letter case and nothing longer", () => {
    const cases: [string, boolean][] = [
      ["cv.pdf", true], ["Notes.MD", true], ["a.DocX", true], ["page.html", true], ["x.json", true], ["t.txt", true],
      ["notes.markdown", false], ["page.htm", false], ["old.doc", false], ["pdf", false], ["archive.pdf.zip", false],
    ];
    for (const [name, accepted] of cases) expect(isAcceptedName(name), name).toBe(accepted);
  });

  it("words each import failure in the language given, anything unknown as a read failure", () => {
    const cases: [unknown, string, string][] = [
      ["import_folder_too_large", "文件夹过大，请选择更小的子文件夹。", "This folder is too large. Select a smaller subfolder."],
      ["import_too_many_files", "一次最多导入 30 份资料。", "Import up to 30 documents at a time."],
      ["import_file_too_large", "每份资料不能超过 50 MB。", "Each document must be 50 MB or less."],
      ["import_selection_expired", "文件选择已过期，请重新选择。", "The selection expired. Select the files again."],
      ["import_read_failed", "无法读取所选文件，请重试。", "Unable to read the selected files. Please retry."],
      ["__proto__", "无法读取所选文件，请重试。", "Unable to read the selected files. Please retry."],
      [null, "无法读取所选文件，请重试。", "Unable to read the selected files. Please retry."],
    ];
    for (const [code, chinese, english] of cases) {
      expect(importError(code, "zh").message).toBe(chinese);
      expect(importError(code, "en").message).toBe(english);
    }
  });

  it("makes a file's error line from the message, or says it could not be read", () => {
    expect(fileErrorLine("a.pdf", new Error("Maximum PDF length: 300 pages"), "en")).toBe("a.pdf: Maximum PDF length: 300 pages");
    expect(fileErrorLine("a.pdf", new Error(""), "zh")).toBe("a.pdf: 读取失败");
    expect(fileErrorLine("a.pdf", undefined, "en")).toBe("a.pdf: Unable to read");
  });

  it("refuses to save a draft whose title or text is empty or too long", () => {
    const draft = { title: "T", kind: "resume", content: "C", enabled: true };
    expect(draftProblem(draft, "en")).toBeNull();
    expect(draftProblem({ ...draft, title: " " }, "en")).toBe("Enter a title.");
    expect(draftProblem({ ...draft, title: "t".repeat(201) }, "zh")).toBe("标题不能超过 200 个字符。");
    expect(draftProblem({ ...draft, content: "c".repeat(200_000) }, "en")).toBeNull();
    expect(draftProblem({ ...draft, content: "c".repeat(200_001) }, "en")).toBe("The document text must be 200,000 characters or fewer.");
  });
});

describe("the declared size of a ZIP archive", () => {
  async function zipOf(files: Record<string, string>) {
    const zip = new JSZip();
    for (const [name, text] of Object.entries(files)) zip.file(name, text);
    return new Uint8Array(await zip.generateAsync({ type: "uint8array", compression: "DEFLATE", comment: "a comment" }));
  }

  it("sums what the central directory declares, behind a comment too", async () => {
    expect(declaredUnpackedSize(await zipOf({ "a.xml": "x".repeat(1000), "b/c.xml": "y".repeat(234) }))).toBe(1234);
  });

  it("counts only the XML parts toward a .docx file's limit, never its pictures or objects", async () => {
    const docx = await zipOf({
      "[Content_Types].xml": "t".repeat(10),
      "_rels/.rels": "r".repeat(20),
      "word/document.xml": "d".repeat(300),
      "word/_rels/document.xml.rels": "l".repeat(40),
      "word/styles.XML": "s".repeat(5),
      "word/media/image1.emf": "\0".repeat(70_000),
      "word/embeddings/oleObject1.bin": "o".repeat(900),
      "word/fonts/font1.odttf": "f".repeat(800),
    });
    expect(declaredUnpackedSize(docx, isXmlPart)).toBe(375);
    expect(declaredUnpackedSize(docx)).toBe(72_075);
  });

  it("reads a 64-bit size from the ZIP64 extra field", () => {
    // One directory entry whose 32-bit size says "see ZIP64", then the end record.
    const name = new TextEncoder().encode("word/document.xml");
    const entry = new DataView(new ArrayBuffer(46 + name.length + 20));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint32(20, 0xffffffff, true);
    entry.setUint32(24, 0xffffffff, true);
    entry.setUint16(28, name.length, true);
    entry.setUint16(30, 20, true);
    new Uint8Array(entry.buffer).set(name, 46);
    const extra = 46 + name.length;
    entry.setUint16(extra, 0x0001, true);
    entry.setUint16(extra + 2, 16, true);
    entry.setBigUint64(extra + 4, 5_000_000_000n, true);
    entry.setBigUint64(extra + 12, 1000n, true);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, 1, true);
    end.setUint16(10, 1, true);
    end.setUint32(12, entry.byteLength, true);
    end.setUint32(16, 0, true);
    const bytes = new Uint8Array(entry.byteLength + 22);
    bytes.set(new Uint8Array(entry.buffer), 0);
    bytes.set(new Uint8Array(end.buffer), entry.byteLength);
    expect(declaredUnpackedSize(bytes)).toBe(5_000_000_000);
  });

  it("finds nothing in bytes that are not a whole archive", async () => {
    const zip = await zipOf({ "a.xml": "abc" });
    expect(declaredUnpackedSize(new TextEncoder().encode("PK\u0003\u0004 not a zip"))).toBeNull();
    expect(declaredUnpackedSize(new Uint8Array(0))).toBeNull();
    expect(declaredUnpackedSize(zip.subarray(0, zip.length - 40))).toBeNull();
    // A directory that claims more entries than it holds.
    const lying = zip.slice();
    new DataView(lying.buffer).setUint16(lying.length - 22 - "a comment".length + 10, 5, true);
    expect(declaredUnpackedSize(lying)).toBeNull();
  });
});

describe("PDF text assembly", () => {
  it("ends each item with a line break or a space and skips items without text", () => {
    expect(pdfBatchText([{ str: "a", hasEOL: false }, { str: "b", hasEOL: true }, { type: "beginMarkedContent" } as never, { str: "c" }])).toBe(
      "a b\nc ",
    );
  });

  function streamOf(batches: string[][]) {
    const pulled: number[] = [];
    let cancelReason: unknown;
    let index = 0;
    const stream = new ReadableStream<{ items: { str: string; hasEOL: boolean }[] }>({
      pull(controller) {
        pulled.push(index);
        if (index === batches.length) return controller.close();
        controller.enqueue({ items: batches[index++].map((str) => ({ str, hasEOL: false })) });
      },
      cancel(reason) {
        cancelReason = reason;
      },
    }, { highWaterMark: 0 });
    return { stream, pulled, cancelReason: () => cancelReason };
  }

  it("counts over the whole document and gives up at the batch that crosses the bound", async () => {
    const budget = new TextBudget(10);
    const first = streamOf([["abc"], ["de"]]);
    expect(await readTextStream(first.stream, budget)).toBe("abc de ");
    const second = streamOf([["x"], ["yz"], ["never"]]);
    await expect(readTextStream(second.stream, budget)).rejects.toThrow(EXTRACT_MESSAGES.tooLong);
    expect(second.pulled).toEqual([0, 1]);
    // pdf.js ends a stream only for a reason that is an Error.
    expect(second.cancelReason()).toBeInstanceOf(Error);
  });
});

describe("the native picker's entries", () => {
  let fake: FakeHost;
  beforeEach(() => {
    fake = installFakeHost();
  });
  afterEach(() => {
    fake.uninstall();
    setUiLanguage("zh");
  });

  it("answers one entry per document whose bytes are read once, as a buffer or an array", async () => {
    fake.handle("pick_import_documents", () => [{ id: "7", name: "a.txt" }, { id: "8", name: "b.md" }]);
    fake.handle("read_import_document", ({ id }: { id: string }) => (id === "7" ? new TextEncoder().encode("héllo") : [104, 105]));
    const entries = await pickDesktopDocuments(true);
    expect(fake.callsOf("pick_import_documents").map((call) => call.args)).toEqual([{ folder: true }]);
    expect(entries.map((entry) => entry.name)).toEqual(["a.txt", "b.md"]);
    const file = await entries[0].load();
    expect([file.name, await file.text()]).toEqual(["a.txt", "héllo"]);
    expect(await (await entries[1].load()).text()).toBe("hi");
    setUiLanguage("en");
    await expect(entries[0].load()).rejects.toThrow("The selection expired. Select the files again.");
    expect(fake.callsOf("read_import_document").map((call) => call.args)).toEqual([{ id: "7" }, { id: "8" }]);
  });

  it("words failures and malformed answers in the language of the moment", async () => {
    setUiLanguage("en");
    fake.handle("pick_import_documents", () => {
      throw "import_too_many_files";
    });
    await expect(pickDesktopDocuments(false)).rejects.toThrow("Import up to 30 documents at a time.");
    for (const answer of [null, { id: "1" }, [{ id: 1, name: "a.txt" }]]) {
      fake.handle("pick_import_documents", () => answer);
      await expect(pickDesktopDocuments(false)).rejects.toThrow("Unable to read the selected files. Please retry.");
    }
    fake.handle("pick_import_documents", () => [{ id: "1", name: "a.txt" }, { id: "2", name: "b.txt" }]);
    fake.handle("read_import_document", ({ id }: { id: string }) => (id === "1" ? [1, 256] : Promise.reject("import_file_too_large")));
    const [first, second] = await pickDesktopDocuments(false);
    setUiLanguage("zh");
    await expect(first.load()).rejects.toThrow("无法读取所选文件，请重试。");
    await expect(second.load()).rejects.toThrow("每份资料不能超过 50 MB。");
  });
});

describe("the read run", () => {
  afterEach(() => {
    vi.useRealTimers();
  });
  const entry = (name: string, load: () => Promise<File>): ImportEntry => ({ name, load });
  const text = (name: string, content: string) => entry(name, async () => new File([content], name));

  it("reads in order, gives each failure its line and goes on", async () => {
    const outcome = await readImportEntries(
      [text("a.txt", " A "), text("b.txt", ""), entry("c.txt", () => Promise.reject(new Error("gone"))), text("d.json", "{}")],
      { locale: "en", timeoutMs: 60_000, signal: new AbortController().signal },
    );
    expect(outcome).toEqual({
      drafts: [
        { title: "a.txt", kind: "knowledge", content: "A", enabled: true },
        { title: "d.json", kind: "knowledge", content: "{}", enabled: true },
      ],
      errors: ["b.txt: No selectable text found. Paste the text from your document.", "c.txt: gone"],
      stopped: false,
    });
  });

  it("cuts a draft's title to 200 characters", async () => {
    const name = `${"n".repeat(210)}.txt`;
    const { drafts } = await readImportEntries([text(name, "x")], { locale: "en", timeoutMs: 1000, signal: new AbortController().signal });
    expect(drafts[0].title).toBe("n".repeat(200));
  });

  it("gives up a file after the time limit and stops at once when the run is stopped", async () => {
    vi.useFakeTimers();
    const never = () => new Promise<File>(() => {});
    const run = new AbortController();
    const files: string[] = [];
    const reading = readImportEntries([entry("slow.txt", never), text("next.txt", "N"), entry("stuck.txt", never), text("last.txt", "L")], {
      locale: "zh",
      timeoutMs: 60_000,
      signal: run.signal,
      onFile: (_index, file) => files.push(file.name),
    });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(files).toEqual(["slow.txt"]);
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(files).toEqual(["slow.txt", "next.txt", "stuck.txt"]));
    run.abort();
    expect(await reading).toEqual({
      drafts: [{ title: "next.txt", kind: "knowledge", content: "N", enabled: true }],
      errors: ["slow.txt: 读取超过 60 秒，已跳过。"],
      stopped: true,
    });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("replies of the knowledge endpoints", () => {
  const reply = (body: unknown) => async () => new Response(JSON.stringify(body), { status: 200 });

  it("refuses a reply without its field and coerces the documents it gets", async () => {
    await expect(fetchKnowledge(reply({}))).rejects.toThrow("请求失败");
    await expect(fetchKnowledge(async () => new Response("<html>", { status: 200 }))).rejects.toThrow("请求失败");
    const documents = await fetchKnowledge(
      async () =>
        new Response(
          '{"documents": [{"id": 5, "title": "T", "kind": "note", "content": "C", "enabled": false}, {"title": "no id"}, null, {"id": "x", "__proto__": {"title": "p"}}]}',
        ),
    );
    expect(documents).toEqual([
      { id: "5", title: "T", kind: "note", content: "C", enabled: false },
      { id: "x", title: "", kind: "knowledge", content: "", enabled: true },
    ]);
  });

  it("sends exactly the four fields, to the id's own path", async () => {
    const sent: [string, RequestInit | undefined][] = [];
    const request = async (path: string, init?: RequestInit) => {
      sent.push([path, init]);
      return new Response(JSON.stringify({ document: { id: "a/b", title: "T", kind: "resume", content: "C", enabled: true } }));
    };
    const draft = await fetchResume(request, "r 1");
    await saveKnowledge(request, "a/b", { ...draft, ...({ id: "other", updatedAt: "x" } as object) });
    expect(sent.map(([path, init]) => [path, init?.method, init?.body])).toEqual([
      ["/api/knowledge/resumes?id=r%201", undefined, undefined],
      ["/api/knowledge/a%2Fb", "PUT", JSON.stringify({ title: "T", kind: "resume", content: "C", enabled: true })],
    ]);
  });
});
