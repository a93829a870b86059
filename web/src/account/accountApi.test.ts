import { describe, expect, it } from "vitest";
import { API_ORIGIN } from "../api/client";
import { installFakeHost } from "../platform/fakeHost";
import { openTopUpPage } from "./accountApi";

describe("openTopUpPage", () => {
  it("opens the language's subscription page through the host and swallows a refusal", async () => {
    const fake = installFakeHost({ handlers: { "plugin:opener|open_url": () => null } });
    try {
      await openTopUpPage("en");
      expect(fake.callsOf("plugin:opener|open_url").map((call) => call.args)).toEqual([
        { url: `${API_ORIGIN}/en/app/subscription#credit-rates` },
      ]);
      fake.handle("plugin:opener|open_url", () => {
        throw "refused";
      });
      await expect(openTopUpPage("zh")).resolves.toBeUndefined();
    } finally {
      fake.uninstall();
    }
  });
});
