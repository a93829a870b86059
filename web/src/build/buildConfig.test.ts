import { describe, expect, it } from "vitest";
import { PRODUCT_BUILD_SETTINGS, buildDefines, readBuildSettings } from "./buildSettings";
import { ALLOW_LOCAL_ORIGINS, API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, SUPPORT_EMAIL, UPDATE_ENDPOINT } from "./buildConfig";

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
        CORVANE_ALLOW_LOCAL_ORIGINS: "ON",
        CORVANE_SUPPORT_EMAIL: " help@example.test ",
      }),
    ).toEqual({
      apiOrigin: "http://127.0.0.1:3000",
      relayOrigin: "ws://127.0.0.1:3001",
      serviceDomain: "127.0.0.1",
      updateEndpoint: "http://127.0.0.1:3000/desktop/latest-{{target}}.json",
      allowLocalOrigins: true,
      supportEmail: "help@example.test",
    });
    for (const [value, allowed] of [["1", true], ["true", true], ["OFF", false], ["0", false], ["", false]] as const) {
      expect(readBuildSettings({ CORVANE_ALLOW_LOCAL_ORIGINS: value }).allowLocalOrigins).toBe(allowed);
    }
  });

  it("reach the page's constants", () => {
    const defines = buildDefines(readBuildSettings(process.env));
    expect([API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, UPDATE_ENDPOINT, ALLOW_LOCAL_ORIGINS, SUPPORT_EMAIL]).toEqual(
      ["__CVN_API_ORIGIN__", "__CVN_RELAY_ORIGIN__", "__CVN_SERVICE_DOMAIN__", "__CVN_UPDATE_ENDPOINT__", "__CVN_ALLOW_LOCAL_ORIGINS__", "__CVN_SUPPORT_EMAIL__"].map((name) =>
        JSON.parse(defines[name]),
      ),
    );
  });
});
