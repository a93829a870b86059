import { describe, expect, it } from "vitest";
import { PRODUCT_BUILD_SETTINGS, buildDefines, readBuildSettings } from "./buildSettings";
import { ALLOW_LOCAL_ORIGINS, API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, STUN_URLS, SUPPORT_EMAIL, UPDATE_ENDPOINT } from "./buildConfig";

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
        CORVANE_STUN_URLS: "",
      }),
    ).toEqual({
      apiOrigin: "http://127.0.0.1:3000",
      relayOrigin: "ws://127.0.0.1:3001",
      serviceDomain: "127.0.0.1",
      updateEndpoint: "http://127.0.0.1:3000/desktop/latest-{{target}}.json",
      allowLocalOrigins: true,
      supportEmail: "help@example.test",
      stunUrls: [],
    });
    for (const [value, allowed] of [["1", true], ["true", true], ["OFF", false], ["0", false], ["", false]] as const) {
      expect(readBuildSettings({ CORVANE_ALLOW_LOCAL_ORIGINS: value }).allowLocalOrigins).toBe(allowed);
    }
  });

  it("reads the STUN servers: unset is the product's, empty is none, anything but stun: URLs fails the build", () => {
    expect(PRODUCT_BUILD_SETTINGS.stunUrls).toEqual(["stun:stun.corvane.com:3478"]);
    expect(readBuildSettings({ CORVANE_STUN_URLS: "  " }).stunUrls).toEqual([]);
    expect(readBuildSettings({ CORVANE_STUN_URLS: "stun:a.example:3478, stuns:b.example:5349" }).stunUrls).toEqual([
      "stun:a.example:3478",
      "stuns:b.example:5349",
    ]);
    expect(() => readBuildSettings({ CORVANE_STUN_URLS: "turn:relay.example:3478" })).toThrow(/turn:relay/);
  });

  it("reach the page's constants", () => {
    const defines = buildDefines(readBuildSettings(process.env));
    expect([API_ORIGIN, RELAY_ORIGIN, SERVICE_DOMAIN, UPDATE_ENDPOINT, ALLOW_LOCAL_ORIGINS, SUPPORT_EMAIL, STUN_URLS]).toEqual(
      ["__CVN_API_ORIGIN__", "__CVN_RELAY_ORIGIN__", "__CVN_SERVICE_DOMAIN__", "__CVN_UPDATE_ENDPOINT__", "__CVN_ALLOW_LOCAL_ORIGINS__", "__CVN_SUPPORT_EMAIL__", "__CVN_STUN_URLS__"].map((name) =>
        JSON.parse(defines[name]),
      ),
    );
  });
});
