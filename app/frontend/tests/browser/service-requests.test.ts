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
const redirect = (path: string) => ({ status: 307, headers: { location: `${plain.origin}${path}` } });
const redirected = (path: string) => `Request to ${serviceAddress}${path} failed: the service answered with a redirect, which is not followed.`;

const signIn = (page: Page) => page.getByRole("button", { name: "Sign in" }).click();
const signOut = async (page: Page) => {
  await page.getByText("Connected to ada@example.test").waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();
};

// Each request, and what the user does to send it once the page is open (nothing: the lookup at load).
const cases: [string, boolean, string, ((page: Page) => Promise<void>) | null][] = [
  ["a session lookup", true, "/auth/get-session", null],
  ["an authorization request", false, "/connectors/authorization-requests", signIn],
  ["a revocation", true, "/connectors/session/revoke", signOut],
];

test.each(cases)("%s redirected to plain HTTP is not followed, and nothing is deleted or started", async (_name, signedIn, path, act) => {
  plain.requests.length = 0;
  const shell = new MockShell(signedIn ? { token: "tok-1", connectionEnabled: true } : {});
  const method = path === "/auth/get-session" ? "GET" : "POST";
  const service = new MockService()
    .on("GET /auth/get-session", (r) => (r.headers.authorization ? { json: session } : { json: null }))
    .on(`${method} ${path}`, redirect(path));
  const { page, close } = await openPage(browser, server.url, { shell, service });
  if (act) {
    await act(page);
    const error = page.locator(".account-section .panel-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(redirected(path));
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
