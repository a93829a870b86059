// The knowledge page in Chromium against the fake service: text extraction from documents
// made here, the importer over a fake native picker (the pick and read commands answered
// from Node), and the page's list, editor and search. The test page (fixtures/knowledge) is
// built with the page's own build settings and this run's service as the API origin.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { seedDocuments } from "../../tools/fake-service/routes/knowledge.mjs";
import { checkExtraction, extractionCases } from "./documents.mjs";
import { deferred, fixtureSuite, pauseClock } from "./harness.mjs";
import { hostHttp } from "./host-http.mjs";

const suite = fixtureSuite("knowledge", { token: ["tok", "tok-2"] });
let service;
let harness;
beforeEach(() => {
  ({ service, harness } = suite);
});

/**
 * The native picker as the back end answers it: `files` are {name, bytes | text} (or a
 * `read` function for a custom answer); each id is handed out once, as the back end does.
 */
function fakePicker() {
  const picker = { picks: [], reads: [], next: 1, selection: new Map(), answer: null };
  picker.offer = (files) => {
    picker.answer = files;
  };
  picker.handlers = {
    pick_import_documents: async ({ folder }) => {
      picker.picks.push(folder);
      if (typeof picker.answer === "function") return picker.answer();
      picker.selection.clear();
      return picker.answer.map((file) => {
        const id = String(picker.next++);
        picker.selection.set(id, file);
        return { id, name: file.name };
      });
    },
    read_import_document: async ({ id }) => {
      picker.reads.push(id);
      const file = picker.selection.get(id);
      picker.selection.delete(id);
      if (!file) throw "import_selection_expired";
      if (file.read) return file.read();
      return Buffer.from(file.bytes ?? file.text ?? "");
    },
  };
  return picker;
}

async function openKnowledge({ locale = "en", picker = fakePicker(), beforeLoad } = {}) {
  const view = await harness.openPage({
    path: `/?locale=${locale}`,
    host: { ...hostHttp([service.url]), ...picker.handlers, "plugin:opener|open_url": () => null },
    beforeLoad,
  });
  return { ...view, picker };
}

const requests = (method, path) => service.log().filter((entry) => entry.method === method && entry.path === path);
const listText = (page) => page.locator(".knowledge-list").innerText();
const errorLines = (page) => page.locator(".knowledge-import-errors li").allInnerTexts();

describe("text extraction", () => {
  test("each kind of document gives its text or the refusal it deserves", async () => {
    const view = await openKnowledge();
    for (const [label, name, bytes, expected] of await extractionCases(service.url)) {
      const outcome = await view.page.evaluate(([n, b]) => window.__extract(n, b), [name, Buffer.from(bytes).toString("base64")]);
      checkExtraction(outcome, expected, label);
    }
    for (const [label, size, expected] of [
      // Past the size check, the text check refuses it.
      ["52,428,800 bytes", 52_428_800, { error: "Maximum document length: 200,000 characters" }],
      ["52,428,801 bytes", 52_428_801, { error: "Maximum file size: 50 MB" }],
    ]) {
      assert.deepEqual(await view.page.evaluate(([s]) => window.__extractZeros("zeros.txt", s), [size]), expected, label);
    }

    assert.equal(await view.page.evaluate(() => window.__pwned ?? null), null, "nothing in the HTML ran");
    assert.equal(await view.page.title(), "Knowledge page");
    assert.deepEqual(service.log().filter((entry) => entry.path.startsWith("/track.png")), [], "nothing in the HTML loaded");
    assert.deepEqual(view.errors, []);
    await view.close();
  });
});

describe("the importer", () => {
  const draftTitle = (page) => page.getByLabel("Title", { exact: true }).first().inputValue();
  const remaining = (page) => page.locator(".knowledge-draft .knowledge-muted").innerText();

  test("five files with two failing leave three drafts and two error lines; unsupported ones are skipped", async () => {
    const view = await openKnowledge();
    const { page, picker } = view;
    picker.offer([
      { name: "alpha.txt", text: "Alpha text" },
      { name: "broken.pdf", text: "not a pdf at all" },
      { name: "setup.exe", text: "MZ" },
      { name: "gamma.MD", text: "# Gamma" },
      { name: "gone.txt", read: () => Promise.reject("import_read_failed") },
      { name: "delta.json", text: '{"delta": 1}' },
    ]);
    await page.getByRole("button", { name: "Import files" }).click();
    await page.locator(".knowledge-draft").waitFor();
    assert.deepEqual(picker.picks, [false]);
    assert.deepEqual(picker.reads, ["1", "2", "4", "5", "6"], "read in the picker's order, the skipped file never");
    assert.deepEqual(await errorLines(page), [
      "broken.pdf: This PDF file is damaged and cannot be read.",
      "gone.txt: Unable to read the selected files. Please retry.",
    ]);
    assert.equal(await page.locator(".knowledge-import-notice").innerText(), "Unsupported files were skipped.");
    assert.equal(await remaining(page), "Review each document. Text is uploaded only when saved. Remaining: 3");
    assert.equal(await draftTitle(page), "alpha.txt");
    for (const name of ["Import files", "Import folder", "Import saved resume"]) {
      assert.equal(await page.getByRole("button", { name }).isDisabled(), true, `${name} waits for the drafts`);
    }

    // Saving sends exactly the four fields; the saved document heads the list.
    await page.getByLabel("Document text").fill("Alpha, checked");
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByText("Saved. Available on Web and desktop.").waitFor();
    assert.deepEqual(JSON.parse(requests("POST", "/api/knowledge")[0].body), {
      title: "alpha.txt", kind: "knowledge", content: "Alpha, checked", enabled: true,
    });
    assert.equal(await draftTitle(page), "gamma.MD");
    assert.match(await listText(page), /^alpha\.txt\nAlpha, checked\nEnabled · 14 characters/);
    await page.getByRole("button", { name: "Skip document" }).click();
    assert.equal(await draftTitle(page), "delta.json");
    await page.getByRole("button", { name: "Cancel import" }).click();
    await page.locator(".knowledge-draft").waitFor({ state: "detached" });
    assert.equal(await page.getByRole("button", { name: "Import folder" }).isDisabled(), false);
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a folder with more supported files than free slots is refused unread; with enough slots it is read", async () => {
    const twelve = Array.from({ length: 12 }, (_, n) => ({ name: `note-${n}.txt`, text: `Note ${n}` }));
    seedDocuments(service, 25);
    const view = await openKnowledge({ locale: "zh" });
    const { page, picker } = view;
    picker.offer([...twelve, { name: "skip.markdown", text: "x" }]);
    await page.locator(".knowledge-entry").nth(24).waitFor();
    await page.getByRole("button", { name: "导入文件夹" }).click();
    await page.getByText("所选文件超过剩余资料额度，请减少文件后重试。").waitFor();
    assert.deepEqual(picker.picks, [true]);
    assert.deepEqual(picker.reads, []);
    await view.close();

    service.state.knowledge.documents.splice(0, 7);
    const again = await openKnowledge({ locale: "zh" });
    again.picker.offer(twelve);
    await again.page.locator(".knowledge-entry").nth(17).waitFor();
    await again.page.getByRole("button", { name: "导入文件夹" }).click();
    await again.page.getByText("请逐份检查提取的文字，保存后才会上传。待处理： 12").waitFor();
    assert.equal(again.picker.reads.length, 12);
    await again.close();
  });

  test("a failed pick shows its sentence; an empty one changes nothing", async () => {
    const view = await openKnowledge();
    const { page, picker } = view;
    picker.offer(() => Promise.reject("import_file_too_large"));
    await page.getByRole("button", { name: "Import files" }).click();
    await page.getByText("Error: Each document must be 50 MB or less.").waitFor();
    picker.offer([]);
    await page.getByRole("button", { name: "Import files" }).click();
    await page.locator(".knowledge-import-errors").waitFor({ state: "detached" });
    assert.equal(await page.locator(".knowledge-draft").count(), 0);
    assert.deepEqual(picker.reads, []);
    await view.close();
  });

  test("while a draft is saved it cannot be skipped or edited, and the next draft stays", async () => {
    const view = await openKnowledge();
    const { page, picker } = view;
    picker.offer([
      { name: "first.txt", text: "First" },
      { name: "second.txt", text: "Second" },
    ]);
    await page.getByRole("button", { name: "Import files" }).click();
    await page.locator(".knowledge-draft").waitFor();
    service.setRoute("POST", "/api/knowledge", { hold: "save", times: 1 });
    await page.getByRole("button", { name: "Save and continue" }).click();
    await service.waitForRequest((entry) => entry.method === "POST");
    assert.equal(await page.getByRole("button", { name: "Skip document" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Cancel import" }).isDisabled(), true);
    assert.equal(await page.getByLabel("Document text").isDisabled(), true);
    await page.getByRole("button", { name: "Skip document" }).click({ force: true });
    service.release("save");
    await page.getByText("Saved. Available on Web and desktop.").waitFor();
    assert.equal(await draftTitle(page), "second.txt");
    assert.equal(await remaining(page), "Review each document. Text is uploaded only when saved. Remaining: 1");
    await view.close();
  });

  test("saving the draft that fills the 30th slot stops further saves; skip and cancel still work", async () => {
    seedDocuments(service, 28);
    const view = await openKnowledge();
    const { page, picker } = view;
    picker.offer([1, 2].map((n) => ({ name: `n${n}.txt`, text: `N${n}` })));
    await page.locator(".knowledge-entry").nth(27).waitFor();
    await page.getByRole("button", { name: "Import files" }).click();
    await page.locator(".knowledge-draft").waitFor();
    // The editor adds the 29th document while the drafts wait.
    await page.getByRole("button", { name: "New document" }).click();
    await page.locator(".knowledge-editor").getByLabel("Title").fill("Typed");
    await page.getByLabel("Document content").fill("By hand");
    await page.getByRole("button", { name: "Save document" }).click();
    await page.locator(".knowledge-entry").nth(28).waitFor();
    await page.getByRole("button", { name: "Save and continue" }).click();
    await page.getByText("Saved. Available on Web and desktop.").waitFor();
    await page.locator(".knowledge-entry").nth(29).waitFor();
    assert.equal(await page.getByRole("button", { name: "Save and continue" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "New document" }).isDisabled(), true);
    assert.equal(await draftTitle(page), "n2.txt");
    await page.getByRole("button", { name: "Skip document" }).click();
    await page.locator(".knowledge-draft").waitFor({ state: "detached" });
    assert.equal(requests("POST", "/api/knowledge").length, 2);
    await view.close();
  });

  test("a saved resume becomes the one draft and is sent as exactly four fields", async () => {
    const view = await openKnowledge({ locale: "zh" });
    const { page } = view;
    await page.getByRole("button", { name: "从我的简历导入" }).click();
    await page.getByRole("button", { name: "中文简历" }).click();
    await page.getByText("请逐份检查提取的文字，保存后才会上传。待处理： 1").waitFor();
    assert.equal(requests("GET", "/api/knowledge/resumes?id=resume%202%2Fzh").length, 1);
    assert.equal(await page.getByRole("button", { name: "中文简历" }).count(), 0, "the list is hidden");
    await page.getByRole("button", { name: "保存并继续" }).click();
    await page.getByText("资料已保存，Web 与客户端共享。").waitFor();
    assert.deepEqual(JSON.parse(requests("POST", "/api/knowledge")[0].body), {
      title: "中文简历", kind: "resume", content: "五年前端经验。", enabled: true,
    });

    service.state.knowledge.resumes = [{ id: "r", title: "Too long", content: "x".repeat(200_001) }];
    await page.getByRole("button", { name: "从我的简历导入" }).click();
    await page.getByRole("button", { name: "Too long" }).click();
    await page.getByRole("button", { name: "保存并继续" }).click();
    await page.getByText("资料正文不能超过 200,000 个字符。").waitFor();
    assert.equal(requests("POST", "/api/knowledge").length, 1, "an over-long resume is not sent");

    await page.getByRole("button", { name: "取消导入" }).click();
    service.state.knowledge.resumes = [];
    await page.getByRole("button", { name: "从我的简历导入" }).click();
    await page.getByText("还没有保存的简历。").waitFor();
    await page.getByRole("button", { name: "取消", exact: true }).click();
    await page.getByText("还没有保存的简历。").waitFor({ state: "detached" });
    service.setRoute("GET", "/api/knowledge/resumes", { status: 500, times: 1 });
    await page.getByRole("button", { name: "从我的简历导入" }).click();
    await page.getByText("Error: 服务暂时不可用 (500)").waitFor();
    await view.close();
  });

  test("a file that takes 60 s is given up with its line; Stop reading leaves the rest unread", async () => {
    const hanging = () => new Promise(() => {});
    const view = await openKnowledge({ beforeLoad: (page) => pauseClock(page, Date.UTC(2026, 0, 1)) });
    const { page, picker } = view;
    await page.clock.runFor(100);
    picker.offer([
      { name: "slow.txt", read: hanging },
      { name: "fast.txt", text: "Fast" },
    ]);
    await page.getByRole("button", { name: "Import files" }).click();
    await page.getByText("Reading 1 of 2: slow.txt").waitFor();
    await page.clock.runFor(59_000);
    assert.equal(await page.getByText("Reading 1 of 2: slow.txt").count(), 1);
    await page.clock.runFor(1_000);
    await page.locator(".knowledge-draft").waitFor();
    assert.deepEqual(await errorLines(page), ["slow.txt: Reading took longer than 60 seconds and was skipped."]);
    assert.equal(await draftTitle(page), "fast.txt");
    await page.getByRole("button", { name: "Cancel import" }).click();

    picker.offer([
      { name: "stuck.txt", read: hanging },
      { name: "never.txt", text: "Never" },
    ]);
    await page.getByRole("button", { name: "Import files" }).click();
    await page.getByRole("button", { name: "Stop reading" }).click();
    await page.getByText("Reading stopped. The remaining files were not imported.").waitFor();
    assert.equal(await page.locator(".knowledge-draft").count(), 0);
    assert.equal(picker.reads.length, 3, "never.txt was not read");
    assert.equal(await page.getByRole("button", { name: "Import files" }).isDisabled(), false);
    await view.close();
  });
});

describe("the page", () => {
  test("loads at start, on a token change and on Refresh; a superseded reply is dropped", async () => {
    seedDocuments(service, 2);
    service.setRoute("GET", "/api/knowledge", { hold: "first", body: { documents: [{ id: "stale", title: "Stale", kind: "knowledge", content: "old", enabled: true }] }, times: 1 });
    const view = await openKnowledge();
    const { page } = view;
    await service.waitForRequest((entry) => entry.path === "/api/knowledge");
    assert.equal(await page.getByRole("status").filter({ hasText: "Loading documents…" }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "New document" }).isDisabled(), true, "nothing is added before the count is known");
    assert.equal(await page.getByRole("button", { name: "Import files" }).isDisabled(), true);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator(".knowledge-entry").nth(1).waitFor();
    service.release("first");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    assert.doesNotMatch(await listText(page), /Stale/);
    assert.match(await listText(page), /Document 2[\s\S]*Document 1/);

    await page.evaluate(() => window.__setToken("tok-2"));
    await service.waitForRequest((entry) => entry.path === "/api/knowledge" && entry.headers.authorization === "Bearer tok-2");
    assert.deepEqual(view.errors, []);
    await view.close();
  });

  test("a failed load keeps Import and New disabled until a load succeeds", async () => {
    service.setRoute("GET", "/api/knowledge", { status: 500, times: 1 });
    const view = await openKnowledge();
    const { page } = view;
    await page.getByText("Error: Service unavailable (500)").waitFor();
    assert.equal(await page.getByRole("button", { name: "New document" }).isDisabled(), true);
    assert.equal(await page.getByRole("button", { name: "Import folder" }).isDisabled(), true);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText("No documents yet. Add your resume or project experience for more relevant answers.").waitFor();
    assert.equal(await page.getByRole("button", { name: "New document" }).isDisabled(), false);
    assert.equal(await page.getByText("Error: Service unavailable (500)").count(), 0);
    await view.close();
  });

  test("a new document that fails with 500 keeps its text; an edit sends PUT with its kind", async () => {
    seedDocuments(service, 1, () => ({ title: "Resume", kind: "resume", content: "Ten years of Go.", enabled: false }));
    const view = await openKnowledge();
    const { page } = view;
    await page.getByText("Not used in answers · 16 characters").waitFor();

    await page.getByRole("button", { name: "New document" }).click();
    await page.getByLabel("Title", { exact: true }).fill("Project notes");
    await page.getByLabel("Document content").fill("Built a queue.");
    service.setRoute("POST", "/api/knowledge", { status: 500, times: 1 });
    await page.getByRole("button", { name: "Save document" }).click();
    await page.getByText("Error: Service unavailable (500)").waitFor();
    assert.equal(await page.getByLabel("Document content").inputValue(), "Built a queue.");
    await page.getByRole("button", { name: "Save document" }).click();
    await page.locator(".knowledge-editor").waitFor({ state: "detached" });
    assert.match(await listText(page), /^Project notes\nBuilt a queue\.\nEnabled · 14 characters\nResume/);

    await page.getByRole("button", { name: /^Resume/ }).click();
    await page.getByLabel("Title", { exact: true }).fill("Resume 2026");
    await page.getByLabel("Use for relevant questions").check();
    await page.getByRole("button", { name: "Save document" }).click();
    await page.locator(".knowledge-editor").waitFor({ state: "detached" });
    const put = requests("PUT", "/api/knowledge/doc-1");
    assert.deepEqual(JSON.parse(put[0].body), { title: "Resume 2026", kind: "resume", content: "Ten years of Go.", enabled: true });
    assert.match(await listText(page), /^Resume 2026\nTen years of Go\.\nEnabled · 16 characters\nProject notes/);
    assert.equal(await page.locator(".knowledge-entry").count(), 2);
    await view.close();
  });

  test("search matches title and content case-insensitively, also across the two", async () => {
    seedDocuments(service, 1, () => ({ title: "Go notes", kind: "knowledge", content: "Rust intro, then more", enabled: true }));
    seedDocuments(service, 1, () => ({ title: "Kafka", kind: "knowledge", content: "Streams", enabled: true }));
    const view = await openKnowledge();
    const { page } = view;
    const search = page.getByLabel("Search knowledge base");
    await page.locator(".knowledge-entry").nth(1).waitFor();
    assert.equal(await search.getAttribute("placeholder"), "Search titles or content");
    const titles = () => page.locator(".knowledge-entry-title").allInnerTexts();
    for (const [query, expected] of [["NOTES RUST", ["Go notes"]], ["stream", ["Kafka"]], ["t", ["Kafka", "Go notes"]], ["nothing", []]]) {
      await search.fill(query);
      assert.deepEqual(await titles(), expected, query);
    }
    await view.close();
  });

  test("Manage on Web opens the knowledge page of the interface language", async () => {
    const view = await openKnowledge({ locale: "zh" });
    await view.page.getByRole("button", { name: "网页管理" }).click();
    await view.page.waitForFunction(() => window.__CVN_FAKE__.callsOf("plugin:opener|open_url").length === 1);
    const [call] = (await view.calls()).filter((entry) => entry.name === "plugin:opener|open_url");
    assert.equal(call.args.url, `${service.url}/zh/app/knowledge`);
    await view.close();
  });
});
