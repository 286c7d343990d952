import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, test } from "vitest";
import { connectBrowser, MockService, MockShell, openPage, serve } from "./harness";

// Run by the native build's tests on the front end it embeds (app/shell/assets_service_test.cmake):
// the folder and the service its identifier selects come from there.
const dist = process.env.TESSELWICK_EMBEDDED_DIST;
const expected = process.env.TESSELWICK_EMBEDDED_SERVICE;
let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  if (!dist) return;
  [browser, server] = await Promise.all([connectBrowser(), serve(dist)]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

test.skipIf(!dist)("the embedded page asks its build's service for the session", async () => {
  const shell = new MockShell({ token: "tok-embedded" });
  const service = new MockService(expected).on("GET /auth/get-session", { json: { user: { email: "embedded@example.test" } } });
  const { page, close } = await openPage(browser, server.url, { shell, service });
  await page.getByText("Connected to embedded@example.test").waitFor();
  expect(service.of("GET", "/auth/get-session")[0]!.headers.authorization).toBe("Bearer tok-embedded");
  await close();
});
