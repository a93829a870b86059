// The region-selection window's page as built, in Chromium as the window "capture-region":
// two clicks give the selection in CSS pixels, too small a second corner is refused, Escape,
// a right click and the cancel button give up once, a failed hand-over can be sent again. The
// page calls nothing but finish_region_capture and writes nothing to storage.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startHarness } from "./harness.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

// The stored interface language is English; every later write to storage is recorded.
function watchStorage(page) {
  return page.addInitScript(() => {
    localStorage.setItem("cvn.desktop.ui-language", "en");
    const writes = [];
    Object.defineProperty(window, "__storageWrites", { value: writes });
    for (const name of ["setItem", "removeItem", "clear"]) {
      const original = Storage.prototype[name];
      Storage.prototype[name] = function (...args) {
        writes.push([name, ...args]);
        return original.apply(this, args);
      };
    }
  });
}

/** Opens the region page; `answers` decide each finish_region_capture in turn (a string fails it). */
async function openRegion(answers = []) {
  const finishes = [];
  const view = await harness.openPage({
    hash: "#capture-region",
    viewport: { width: 800, height: 600 },
    beforeLoad: watchStorage,
    host: {
      finish_region_capture: ({ selection }) => {
        finishes.push(selection);
        const answer = answers.shift();
        if (typeof answer === "string") throw answer;
        return null;
      },
    },
  });
  await view.page.getByRole("status").getByText("Select first corner 1/2").waitFor();
  view.finishes = finishes;
  return view;
}

async function assertQuiet(view) {
  const names = (await view.calls()).map((call) => call.name);
  assert.deepEqual([...new Set(names)], names.length ? ["finish_region_capture"] : []);
  assert.deepEqual(await view.page.evaluate(() => window.__storageWrites), []);
  assert.equal(await view.page.evaluate(() => document.documentElement.dataset.regionCapture), "true");
  assert.deepEqual(view.errors, []);
}

const settle = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));

describe("the region overlay page", () => {
  test("two clicks give the rectangle between them; the box follows the pointer in between", async () => {
    const view = await openRegion();
    const { page } = view;
    await page.mouse.click(400, 320);
    await page.getByText("Select second corner 2/2").waitFor();
    await page.mouse.move(250, 200);
    const box = await page.locator(".region-capture-selection").evaluate((element) => element.getAttribute("style"));
    assert.equal(box, "left: 250px; top: 200px; width: 150px; height: 120px;");
    await page.mouse.click(100, 120);
    await settle(page);
    assert.deepEqual(view.finishes, [{ x: 100, y: 120, width: 300, height: 200 }]);
    // Finished: further input sends nothing more.
    await page.keyboard.press("Escape");
    await page.mouse.click(10, 10);
    await page.mouse.click(300, 300);
    await settle(page);
    assert.equal(view.finishes.length, 1);
    await assertQuiet(view);
    await view.close();
  });

  test("a second corner under 2 px away keeps the first corner and says so", async () => {
    const view = await openRegion();
    const { page } = view;
    await page.mouse.click(200, 200);
    await page.mouse.click(201, 350);
    await page.getByRole("alert").getByText("Region is too small. Select the second corner again.").waitFor();
    await page.mouse.click(350, 201.5);
    await page.mouse.click(202, 202, { button: "middle" });
    await settle(page);
    assert.deepEqual(view.finishes, []);
    await page.getByText("Select second corner 2/2").waitFor();
    await page.mouse.click(202, 202);
    await settle(page);
    assert.deepEqual(view.finishes, [{ x: 200, y: 200, width: 2, height: 2 }]);
    await assertQuiet(view);
    await view.close();
  });

  test("Escape, a right click and the cancel button each give up once", async () => {
    const giveUps = [
      async (page) => {
        await page.keyboard.press("Escape");
        await page.keyboard.press("Escape");
      },
      async (page) => {
        await page.mouse.click(300, 300);
        await page.mouse.click(500, 400, { button: "right" });
        await page.mouse.click(500, 400, { button: "right" });
      },
      async (page) => {
        await page.getByRole("button", { name: "Cancel · Esc" }).click();
        await page.keyboard.press("Escape");
      },
      // After the first corner, the button's press is no second corner.
      async (page) => {
        await page.mouse.click(100, 500);
        await page.getByText("Select second corner 2/2").waitFor();
        await page.getByRole("button", { name: "Cancel · Esc" }).click();
      },
    ];
    for (const giveUp of giveUps) {
      const view = await openRegion();
      await giveUp(view.page);
      await settle(view.page);
      assert.deepEqual(view.finishes, [null]);
      await assertQuiet(view);
      await view.close();
    }
  });

  test("a failed hand-over shows the host's text and can be sent again", async () => {
    const view = await openRegion(["selection expired"]);
    const { page } = view;
    await page.mouse.click(100, 100);
    await page.mouse.click(300, 200);
    await page.getByRole("alert").getByText("selection expired").waitFor();
    await page.keyboard.press("Escape");
    await settle(page);
    assert.deepEqual(view.finishes, [{ x: 100, y: 100, width: 200, height: 100 }, null]);
    await assertQuiet(view);
    await view.close();
  });
});
