import { rmSync } from "node:fs";
import { resolve } from "node:path";
import { build } from "vite";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { connectBrowser, MockService, MockShell, openPage, serve } from "./harness";

const localDist = resolve(import.meta.dirname, "../../dist-local");
let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  process.env.TESSELWICK_ENV = "local";
  process.env.TESSELWICK_FRONTEND_OUT_DIR = localDist;
  try {
    await build({ root: resolve(import.meta.dirname, "../.."), logLevel: "silent" });
  } finally {
    delete process.env.TESSELWICK_ENV;
    delete process.env.TESSELWICK_FRONTEND_OUT_DIR;
  }
  [browser, server] = await Promise.all([connectBrowser(), serve(localDist)]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(localDist, { recursive: true, force: true });
});

test("a local build calls the loopback service on 42337 and opens legal pages on 42239", async () => {
  const shell = new MockShell({ token: "tok-1" });
  const service = new MockService("http://localhost:42337").on("GET /auth/get-session", { json: { user: { email: "dev@example.test" } } });
  const { page, close } = await openPage(browser, server.url, { shell, service });
  await page.getByText("Connected to dev@example.test").waitFor();
  expect(service.of("GET", "/auth/get-session")[0]!.headers.authorization).toBe("Bearer tok-1");
  await page.getByRole("tab", { name: "Legal" }).click();
  await page.getByRole("button", { name: "Privacy Policy" }).click();
  await page.getByRole("button", { name: "Terms of Service" }).click();
  await expect
    .poll(() => shell.callsOf("plugin:opener|open_url"))
    .toEqual([{ url: "http://localhost:42239/privacy" }, { url: "http://localhost:42239/terms" }]);
  await close();
});
