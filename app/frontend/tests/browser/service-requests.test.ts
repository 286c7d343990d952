import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { connectBrowser, MockService, MockShell, openPage, serve, serviceAddress } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;
let plain: Awaited<ReturnType<typeof plainHost>>;

/**
 * A plain HTTP host on loopback that answers as the service would: a session lookup with null, any
 * other request with a sign-in grant. Following a redirect to it would sign the page out.
 */
async function plainHost() {
  const requests: string[] = [];
  const host = createServer((request, response) => {
    if (request.method !== "OPTIONS") requests.push(`${request.method} ${request.url}`);
    response.writeHead(request.method === "OPTIONS" ? 204 : 200, {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "*, authorization",
      "access-control-allow-methods": "GET, POST, OPTIONS",
      "content-type": "application/json",
    });
    response.end(request.url === "/auth/get-session" ? "null" : JSON.stringify(authorization));
  });
  await new Promise<void>((done) => host.listen(0, "127.0.0.1", done));
  return {
    origin: `http://127.0.0.1:${(host.address() as AddressInfo).port}`,
    requests,
    close: () =>
      new Promise<void>((done) => {
        host.close(() => done());
        host.closeAllConnections();
      }),
  };
}

beforeAll(async () => {
  [browser, server, plain] = await Promise.all([connectBrowser(), serve(), plainHost()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await plain?.close();
});

const session = { user: { email: "ada@example.test" } };
const authorization = { device_code: "d-1", expires_in: 900, interval: 5, verification_uri_complete: `${serviceAddress}/device?c=1` };
/** Valid JSON of 16 MiB and 4 bytes. */
const oversized = (json: unknown) => JSON.stringify(json).padStart(16 * 1024 * 1024 + 4);
const redirect = (path: string) => ({ status: 307, headers: { location: `${plain.origin}${path}` } });
const failure = (path: string, cause: string) => `Request to ${serviceAddress}${path} failed: ${cause}.`;
const tooLarge = "the answer is larger than 16 MiB";
const redirected = "the service answered with a redirect, which is not followed";

type Case = {
  name: string;
  signedIn: boolean;
  path: string;
  answer: () => { status?: number; body?: string; headers?: Record<string, string> };
  /** What the user does after the page opened; none for the lookup at load. */
  act?: (page: Page) => Promise<void>;
  text: string | null;
};

const signIn = (page: Page) => page.getByRole("button", { name: "Sign in" }).click();
const signOut = async (page: Page) => {
  await page.getByText("Connected to ada@example.test").waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();
};

const cases: Case[] = [
  { name: "a session lookup answered with more than 16 MiB", signedIn: true, path: "/auth/get-session", answer: () => ({ body: oversized(null) }), text: null },
  { name: "a session lookup redirected to plain HTTP", signedIn: true, path: "/auth/get-session", answer: () => redirect("/auth/get-session"), text: null },
  {
    name: "an authorization request answered with more than 16 MiB",
    signedIn: false,
    path: "/connectors/authorization-requests",
    answer: () => ({ body: oversized(authorization) }),
    act: signIn,
    text: failure("/connectors/authorization-requests", tooLarge),
  },
  {
    name: "an authorization request redirected to plain HTTP",
    signedIn: false,
    path: "/connectors/authorization-requests",
    answer: () => redirect("/connectors/authorization-requests"),
    act: signIn,
    text: failure("/connectors/authorization-requests", redirected),
  },
  {
    name: "a revocation redirected to plain HTTP",
    signedIn: true,
    path: "/connectors/session/revoke",
    answer: () => redirect("/connectors/session/revoke"),
    act: signOut,
    text: failure("/connectors/session/revoke", redirected),
  },
];

test.each(cases)("$name: nothing is deleted or started", async ({ signedIn, path, answer, act, text }) => {
  plain.requests.length = 0;
  const shell = new MockShell(signedIn ? { token: "tok-1", connectionEnabled: true } : {});
  const method = path === "/auth/get-session" ? "GET" : "POST";
  const service = new MockService()
    .on("GET /auth/get-session", (r) => (r.headers.authorization ? { json: session } : { json: null }))
    .on(`${method} ${path}`, () => answer());
  const { page, close } = await openPage(browser, server.url, { shell, service });
  if (act) {
    await act(page);
    const error = page.locator(".account-section .panel-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(text);
  } else {
    // The lookup at load failed, so the page opens signed out.
    await page.getByText("Required for remote access").waitFor();
  }
  await shell.idle();
  expect(plain.requests).toEqual([]);
  expect(shell.callsOf("clear_connector_session")).toEqual([]);
  expect(shell.callsOf("await_connector_authorization")).toEqual([]);
  expect(shell.state.token).toBe(signedIn ? "tok-1" : null);
  if (signedIn && !act) expect(shell.callsOf("set_connection_enabled")).toEqual([]);
  await close();
});
