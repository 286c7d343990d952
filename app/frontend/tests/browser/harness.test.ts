import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { connectBrowser, MockService, MockShell, openPage, serve } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

test("a page kept for the next test hands it empty storage, its own shell and service, and the settings it asked for", async () => {
  const first = await openPage(browser, server.url, { colorScheme: "dark" });
  await first.page.evaluate(() => {
    localStorage.setItem("tesselwick-theme", "dark");
    sessionStorage.setItem("left", "behind");
    (window as any).__earlierDocument = true;
  });
  await first.context.setOffline(true);
  await first.close();
  const earlier = [first.shell.calls.length, first.service.requests.length];

  const service = new MockService().on("GET /auth/get-session", { json: { user: { email: "ada@example.test" } } });
  const second = await openPage(browser, server.url, { shell: new MockShell({ token: "tok-1" }), service, viewport: { width: 800, height: 600 } });
  // The same renderer, so the test above proves something: a page of its own would pass anyway.
  expect(second.page).toBe(first.page);
  await second.page.getByText("Connected to ada@example.test").waitFor();
  expect(
    await second.page.evaluate(() => ({
      stored: [localStorage.length, sessionStorage.length],
      earlier: (window as any).__earlierDocument ?? false,
      online: navigator.onLine,
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      size: [innerWidth, innerHeight],
    })),
  ).toEqual({ stored: [0, 0], earlier: false, online: true, dark: false, size: [800, 600] });
  expect([first.shell.calls.length, first.service.requests.length]).toEqual(earlier);
  expect(service.of("GET", "/auth/get-session")[0]!.headers.authorization).toBe("Bearer tok-1");
  await second.close();
});
