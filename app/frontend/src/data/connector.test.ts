// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import { installFakeShell, jsonResponse, Reject } from "../testing/fake-shell";

const shell = installFakeShell();
const { authorizationRequestBody, createConnectorClient, pollIntervalMs } = await import("./connector");
const { createAccountClient, fetchAuth } = await import("./account");

type Sent = { url: string; init: RequestInit };
let sent: Sent[] = [];
let answer: () => Response;
const fetchStub = (async (url: string, init: RequestInit) => {
  sent.push({ url, init });
  return answer();
}) as unknown as typeof fetch;

const identity = { id: "connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b", ownerUserId: null as string | null };
let token: string | null;

beforeEach(() => {
  sent = [];
  shell.calls.length = 0;
  token = "tok-1";
  identity.ownerUserId = null;
  Object.assign(shell.handlers, {
    read_connector_identity: () => identity,
    get_system_access_platform: () => "windows",
    get_registered_connector_name: () => "Tesselwick for Windows",
    "plugin:app|version": () => "0.3.26",
    read_connector_session: () => token,
    clear_connector_session: () => {
      token = null;
    },
    set_connection_enabled: (args: { enabled: boolean }) => args.enabled,
    await_connector_authorization: () => null,
  });
});

const client = createConnectorClient("https://service.test", fetchStub);

describe("authorization request", () => {
  test("body keys in order, ownerUserId only when the identity has an owner", () => {
    const parts = { identity, platform: "windows", name: "Tesselwick for Windows", version: "0.3.26" };
    expect(JSON.stringify(authorizationRequestBody(parts))).toBe(
      '{"capabilities":["computer"],"connectorId":"connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b","environmentType":"computer",' +
        '"name":"Tesselwick for Windows","platform":"windows","protocolVersion":"1","runtime":"vorra","runtimeVersion":"0.3.26"}',
    );
    const owned = Object.keys(authorizationRequestBody({ ...parts, identity: { ...identity, ownerUserId: "user-9" } }));
    expect(owned).toEqual(["capabilities", "connectorId", "environmentType", "name", "ownerUserId", "platform", "protocolVersion", "runtime", "runtimeVersion"]);
  });

  test.each([
    [{ interval: 5 }, 5000],
    [{}, 5000],
    [{ interval: 0 }, 0],
    [{ interval: 0.1 }, 100],
  ])("interval %j polls every %d ms", (answerFields, ms) => {
    expect(pollIntervalMs(answerFields)).toBe(ms);
  });

  test("reads identity, platform, name and version in order, then POSTs with only a content type", async () => {
    answer = () => jsonResponse(200, { device_code: "dev-1", expires_in: 900, verification_uri_complete: "https://service.test/d?c=1" });
    const request = await client.requestAuthorization();
    expect(shell.names()).toEqual(["read_connector_identity", "get_system_access_platform", "get_registered_connector_name", "plugin:app|version"]);
    expect(sent).toHaveLength(1);
    expect(sent[0]!.url).toBe("https://service.test/connectors/authorization-requests");
    expect(sent[0]!.init.method).toBe("POST");
    expect(sent[0]!.init.headers).toEqual({ "content-type": "application/json" });
    expect(JSON.parse(sent[0]!.init.body as string).connectorId).toBe(identity.id);
    expect(request).toMatchObject({ requestedConnectorId: identity.id, intervalMs: 5000 });

    shell.calls.length = 0;
    await client.awaitAuthorization(request);
    expect(shell.calls[0]).toMatchObject({
      cmd: "await_connector_authorization",
      args: { deviceCode: "dev-1", expiresIn: 900, intervalMs: 5000, requestedConnectorId: identity.id, verificationUrl: "https://service.test/d?c=1" },
    });
  });

  test("a failed status names it; a failed command rejects with its text", async () => {
    answer = () => jsonResponse(503, { error: "busy" });
    await expect(client.requestAuthorization()).rejects.toThrow("Could not request connector authorization (503).");
    shell.handlers.read_connector_identity = () => {
      throw new Reject("poisoned lock: another task failed inside");
    };
    await expect(client.requestAuthorization()).rejects.toBe("poisoned lock: another task failed inside");
    expect(sent).toHaveLength(1);
  });
});

describe("revoke", () => {
  test.each([
    [200, null],
    [204, null],
    [401, null],
    [500, "Could not revoke connector session (500)."],
    [403, "Could not revoke connector session (403)."],
  ])("status %d", async (status, failure) => {
    answer = () => new Response(null, { status });
    const revoking = client.revokeAuthorization();
    if (failure) await expect(revoking).rejects.toThrow(failure);
    else await revoking;
    expect(sent[0]!.url).toBe("https://service.test/connectors/session/revoke");
    expect(sent[0]!.init).toMatchObject({
      method: "POST",
      headers: { authorization: "Bearer tok-1", "tesselwick-connector-protocol-version": "1" },
    });
    expect(sent[0]!.init.body).toBeUndefined();
    expect(token).toBe(failure ? "tok-1" : null);
  });

  test("without a stored token nothing is sent", async () => {
    token = null;
    await client.revokeAuthorization();
    expect(sent).toEqual([]);
    expect(shell.names()).toEqual(["read_connector_session"]);
  });
});

describe("account session", () => {
  const account = createAccountClient("https://service.test", fetchStub);

  test("the lookup sends the bearer token only when one is stored", async () => {
    answer = () => jsonResponse(200, null);
    await account.getSession();
    token = null;
    await account.getSession();
    expect(sent.map((s) => [s.url, s.init.method, s.init.headers])).toEqual([
      ["https://service.test/auth/get-session", "GET", { Authorization: "Bearer tok-1" }],
      ["https://service.test/auth/get-session", "GET", {}],
    ]);
    answer = () => jsonResponse(500, {});
    token = "tok-1";
    await expect(account.getSession()).rejects.toMatchObject({ status: 500 });
  });

  test("no token: connection off, no request, signed out", async () => {
    token = null;
    await expect(fetchAuth(account)).resolves.toBeNull();
    expect(sent).toEqual([]);
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["read_connector_session", {}],
      ["set_connection_enabled", { enabled: false }],
    ]);
  });

  test("a session that is gone switches off and clears the token", async () => {
    answer = () => jsonResponse(200, null);
    await expect(fetchAuth(account)).resolves.toBeNull();
    expect(shell.names()).toEqual(["read_connector_session", "read_connector_session", "set_connection_enabled", "clear_connector_session"]);
    expect(token).toBeNull();
  });

  test("a live session is the value and nothing is switched", async () => {
    answer = () => jsonResponse(200, { user: { email: "ada@example.test" } });
    await expect(fetchAuth(account)).resolves.toEqual({ user: { email: "ada@example.test" } });
    expect(shell.names()).not.toContain("set_connection_enabled");
  });
});

describe("what the page takes from the service", () => {
  const limit = 16 * 1024 * 1024;
  const account = createAccountClient("https://service.test", fetchStub);
  const grant = JSON.stringify({ device_code: "dev-1", expires_in: 900, verification_uri_complete: "https://service.test/d?c=1" });
  const reads: [string, string, () => Promise<unknown>, string][] = [
    ["the session lookup", "/auth/get-session", () => account.getSession(), "null"],
    ["the authorization request", "/connectors/authorization-requests", () => client.requestAuthorization(), grant],
  ];
  const failure = (path: string, cause: string) => `Request to https://service.test${path} failed: ${cause}.`;

  /** A 64 MiB body of spaces in 1 MiB chunks; `pulls` counts the chunks it was asked for. */
  function large(highWaterMark = 1) {
    const seen = { pulls: 0, cancelled: false };
    const body = new ReadableStream<Uint8Array>(
      {
        pull(controller) {
          if (++seen.pulls > 64) return controller.close();
          controller.enqueue(new Uint8Array(1024 * 1024).fill(32));
        },
        cancel() {
          seen.cancelled = true;
        },
      },
      { highWaterMark },
    );
    return { body, seen };
  }

  test.each(reads)("%s stops reading a 64 MiB answer past 16 MiB", async (_name, path, read) => {
    const { body, seen } = large();
    answer = () => new Response(body, { status: 200 });
    await expect(read()).rejects.toThrow(failure(path, "the answer is larger than 16 MiB"));
    expect(seen.cancelled).toBe(true);
    expect(seen.pulls).toBeLessThanOrEqual(18);
  });

  test.each(reads)("%s reads an answer of 16 MiB and refuses one announced larger unread", async (_name, path, read, json) => {
    answer = () => new Response(json.padStart(limit), { status: 200 });
    await expect(read()).resolves.toEqual(path === "/auth/get-session" ? null : expect.objectContaining({ requestedConnectorId: identity.id }));
    const { body, seen } = large(0);
    answer = () => new Response(body, { status: 200, headers: { "content-length": String(limit + 1) } });
    await expect(read()).rejects.toThrow(failure(path, "the answer is larger than 16 MiB"));
    expect(seen).toEqual({ pulls: 0, cancelled: true });
  });

  test.each(reads)("%s follows no redirect and takes no answer from another origin", async (_name, path, read) => {
    answer = () => new Response(null, { status: 307, headers: { location: `http://plain.test${path}` } });
    await expect(read()).rejects.toThrow(failure(path, "the service answered with a redirect, which is not followed"));
    expect(sent.at(-1)!.init.redirect).toBe("manual");
    answer = () => Object.defineProperty(jsonResponse(200, null), "url", { value: `http://plain.test${path}` });
    await expect(read()).rejects.toThrow(failure(path, "the answer came from http://plain.test"));
  });

  test("a revocation redirected elsewhere keeps the token", async () => {
    answer = () => new Response(null, { status: 302, headers: { location: "http://plain.test/connectors/session/revoke" } });
    await expect(client.revokeAuthorization()).rejects.toThrow(
      failure("/connectors/session/revoke", "the service answered with a redirect, which is not followed"),
    );
    expect(token).toBe("tok-1");
  });
});
