// @vitest-environment jsdom
import { expect, test, vi } from "vitest";

// main.tsx is the one module whose job is to start the app.
const modules = import.meta.glob(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./main.tsx", "!./testing/**"]);

test("importing any module of the page starts nothing", async () => {
  // React DOM probes the browser when it loads; that is the library's own business.
  await import("react-dom/client");
  const listen = vi.spyOn(window, "addEventListener");
  const listenDocument = vi.spyOn(document, "addEventListener");
  const fetch = vi.fn();
  const matchMedia = vi.fn();
  vi.stubGlobal("fetch", fetch);
  window.matchMedia = matchMedia as never;
  const rootClass = document.documentElement.className;
  const body = document.body.innerHTML;

  expect(Object.keys(modules).length).toBeGreaterThan(20);
  for (const load of Object.values(modules)) await load();

  expect(listen.mock.calls.map((c) => c[0])).toEqual([]);
  expect(listenDocument.mock.calls.map((c) => c[0])).toEqual([]);
  expect(fetch).not.toHaveBeenCalled();
  expect(matchMedia).not.toHaveBeenCalled();
  expect(window.__TESSELWICK_IPC__).toBeUndefined();
  expect(document.documentElement.className).toBe(rootClass);
  expect(document.body.innerHTML).toBe(body);
  vi.unstubAllGlobals();
}, 60_000);

test("only data/ reaches the shell, and no page code imports test code", () => {
  const sources = import.meta.glob(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}", "!./testing/**"], {
    query: "?raw",
    import: "default",
    eager: true,
  }) as Record<string, string>;
  const imports = (text: string) => [...text.matchAll(/from\s+"([^"]+)"/g)].map((m) => m[1]!);
  const breaches = Object.entries(sources).flatMap(([path, text]) =>
    imports(text)
      .filter((target) => (/\/shell\//.test(target) && !path.startsWith("./data/")) || /\/testing\//.test(target))
      .map((target) => `${path} imports ${target}`),
  );
  expect(Object.keys(sources).length).toBeGreaterThan(20);
  expect(breaches).toEqual([]);
});
