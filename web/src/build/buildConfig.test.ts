import { describe, expect, it } from "vitest";
import { PRODUCT_BUILD_SETTINGS, buildDefines, readBuildSettings } from "./buildSettings";
import { API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, UPDATE_ENDPOINT } from "./buildConfig";

describe("build settings", () => {
  it("takes the product values for unset or blank variables and the given ones otherwise", () => {
    expect(readBuildSettings({})).toEqual(PRODUCT_BUILD_SETTINGS);
    expect(
      readBuildSettings({ CORVANE_API_ORIGIN: "", CORVANE_RELAY_ORIGIN: "  ", CORVANE_SERVICE_DOMAIN: "", CORVANE_UPDATE_ENDPOINT: "" }),
    ).toEqual(PRODUCT_BUILD_SETTINGS);
    expect(
      readBuildSettings({
        CORVANE_API_ORIGIN: "http://127.0.0.1:3000/",
        CORVANE_RELAY_ORIGIN: "ws://127.0.0.1:3001",
        CORVANE_SERVICE_DOMAIN: "127.0.0.1",
        CORVANE_UPDATE_ENDPOINT: "http://127.0.0.1:3000/desktop/latest-{{target}}.json",
      }),
    ).toEqual({
      apiOrigin: "http://127.0.0.1:3000",
      relayOrigin: "ws://127.0.0.1:3001",
      serviceDomain: "127.0.0.1",
      updateEndpoint: "http://127.0.0.1:3000/desktop/latest-{{target}}.json",
    });
  });

  it("reach the page's constants", () => {
    const defines = buildDefines(readBuildSettings(process.env));
    expect([API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, UPDATE_ENDPOINT]).toEqual(
      ["__CVN_API_ORIGIN__", "__CVN_RELAY_ORIGIN__", "__CVN_SERVICE_DOMAIN__", "__CVN_UPDATE_ENDPOINT__"].map((name) =>
        JSON.parse(defines[name]),
      ),
    );
  });
});
