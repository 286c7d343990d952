import { describe, expect, test } from "vitest";
import { localServiceAddressFor, resolveMode, resolveServiceAddress, resolveSiteAddress, shellPageHost } from "./mode";

describe("front-end mode", () => {
  test.each([
    ["production", "", "", "remote"],
    ["development", "", "", "local"],
    ["staging", "", "", "local"],
    ["production", "local", "", "local"],
    ["development", "remote", "", "remote"],
    ["production", "", "local", "local"],
    ["production", "remote", "local", "remote"],
    ["production", "LOCAL", "local", "remote"],
    ["development", "other", "", "local"],
  ])("build %s with TESSELWICK_ENV=%j, NEXT_PUBLIC_TESSELWICK_ENV=%j is %s", (build, env, next, mode) => {
    expect(resolveMode(build, env, next)).toBe(mode);
  });
});

describe("service address", () => {
  test.each([
    [undefined, "http://localhost:42337"],
    ["", "http://localhost:42337"],
    ["null", "http://localhost:42337"],
    [`http://${shellPageHost}`, "http://localhost:42337"],
    [`https://${shellPageHost}`, "http://localhost:42337"],
    ["http://127.0.0.1:42238", "http://127.0.0.1:42337"],
    ["http://devbox.localhost:42238", "http://devbox.localhost:42337"],
    ["https://preview.example.test", "https://preview.example.test"],
    ["https://preview.example.test:8443", "http://localhost:42337"],
    ["http://127.0.0.1:1420", "http://localhost:42337"],
    ["http://example.test", "http://localhost:42337"],
  ])("local mode for a page at %j calls %s", (origin, address) => {
    expect(resolveServiceAddress("local", "https://service.test", origin === undefined ? undefined : { origin })).toBe(address);
  });

  test("no location at all in local mode gives the local service", () => {
    expect(resolveServiceAddress("local", "https://service.test", undefined)).toBe("http://localhost:42337");
    expect(localServiceAddressFor(null)).toBe("http://localhost:42337");
  });

  test("remote mode ignores the page origin", () => {
    for (const origin of ["http://127.0.0.1:42238", "https://preview.example.test", `http://${shellPageHost}`]) {
      expect(resolveServiceAddress("remote", "https://service.test", { origin })).toBe("https://service.test");
    }
  });

  test("legal pages come from the public site, or port 42239 locally", () => {
    expect(resolveSiteAddress("remote", "https://site.test")).toBe("https://site.test");
    expect(resolveSiteAddress("local", "https://site.test")).toBe("http://localhost:42239");
  });
});
