import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { connectBrowser, deferred, exposedText, holdClock, knowLiveRegions, MockService, MockShell, openPage, Reject, serve, type ShellState } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const session = { user: { email: "ada@example.test" }, session: { id: "s-1" } };
const authorization = {
  device_code: "device-1",
  user_code: "ABCD-EFGH",
  expires_in: 900,
  interval: 5,
  verification_uri: "https://api.tesselwick.com/device",
  verification_uri_complete: "https://api.tesselwick.com/device?user_code=ABCD-EFGH",
};

const connectionSwitch = (page: Page) => page.getByRole("switch", { name: "Connector connection" });
async function switchState(page: Page) {
  const s = connectionSwitch(page);
  return { checked: await s.getAttribute("aria-checked"), disabled: await s.isDisabled(), title: await s.getAttribute("title") };
}
const description = (page: Page) => page.locator(".account-section .app-item-description").innerText();
const accountButton = (page: Page) => page.locator(".account-section .app-item-action button");

function signedInService(service = new MockService()) {
  return service.on("GET /auth/get-session", (request) =>
    request.headers.authorization === "Bearer session-token-1" || request.headers.authorization === "Bearer tok-1"
      ? { json: session }
      : { json: null },
  );
}

/** A sign-in whose wait in the shell holds until `wait` is resolved, then stores the session token. */
function heldSignIn(state: Partial<ShellState> = {}) {
  const wait = deferred<null>();
  const shell = new MockShell(state, {
    await_connector_authorization: async () => {
      await wait.promise;
      shell.state.token = "session-token-1";
      return null;
    },
  });
  const service = signedInService().on("POST /connectors/authorization-requests", { json: authorization });
  return { wait, shell, service };
}

describe("signed out", () => {
  test("no stored token: signed out, connection switched off, no lookup sent", async () => {
    const shell = new MockShell({ token: null, connectionEnabled: true });
    const { page, service, close } = await openPage(browser, server.url, { shell });
    expect(await description(page)).toBe("Required for remote access");
    expect(await page.locator(".account-section .app-item-title").innerText()).toBe("Tesselwick account");
    expect(await accountButton(page).innerText()).toBe("Sign in");
    expect(await accountButton(page).getAttribute("data-variant")).toBe("default");
    expect(await switchState(page)).toEqual({ checked: "false", disabled: true, title: "Sign in to enable the connection" });
    await shell.idle();
    expect(shell.callsOf("set_connection_enabled").length).toBeGreaterThanOrEqual(1);
    expect(shell.callsOf("set_connection_enabled").every((a) => a.enabled === false)).toBe(true);
    expect(service.requests).toEqual([]);
    await close();
  });

  test("the service ending the session signs the page out and clears the token", async () => {
    const shell = new MockShell({ token: "tok-1", connectionEnabled: true });
    const service = new MockService().on("GET /auth/get-session", { json: null });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    expect(await description(page)).toBe("Required for remote access");
    expect(service.of("GET", "/auth/get-session")[0]!.headers.authorization).toBe("Bearer tok-1");
    expect(shell.state.token).toBeNull();
    expect(shell.state.connectionEnabled).toBe(false);
    await close();
  });
});

describe("sign in", () => {
  test("requests an authorization, hands the wait to the shell, then switches the connection on", async () => {
    const { wait, shell, service } = heldSignIn({ identity: { id: "connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b", ownerUserId: "user-42" } });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    // The page checks the session again as it mounts; only what the click starts is counted.
    await shell.idle();
    const mark = await shell.mark();
    await accountButton(page).click();
    await expect.poll(() => shell.callsOf("await_connector_authorization").length).toBe(1);
    expect(await accountButton(page).isDisabled()).toBe(true);
    expect(await accountButton(page).innerText()).toBe("");
    expect(await accountButton(page).locator("svg.spin").count()).toBe(1);
    expect(await accountButton(page).getAttribute("data-variant")).toBe("default");
    expect((await switchState(page)).disabled).toBe(true);

    const [request] = service.of("POST", "/connectors/authorization-requests");
    expect(request!.body).toBe(
      '{"capabilities":["computer"],"connectorId":"connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b","environmentType":"computer",' +
        '"name":"Tesselwick for Windows","ownerUserId":"user-42","platform":"windows","protocolVersion":"1","runtime":"vorra","runtimeVersion":"0.3.26"}',
    );
    expect(request!.headers["content-type"]).toBe("application/json");
    expect(request!.headers.authorization).toBeUndefined();
    expect(request!.headers["tesselwick-connector-protocol-version"]).toBeUndefined();
    const handOver = {
      cmd: "await_connector_authorization",
      args: {
        deviceCode: "device-1",
        expiresIn: 900,
        intervalMs: 5000,
        requestedConnectorId: "connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b",
        verificationUrl: "https://api.tesselwick.com/device?user_code=ABCD-EFGH",
      },
    };
    const signIn = [
      { cmd: "read_connector_identity", args: {} },
      { cmd: "get_system_access_platform", args: {} },
      { cmd: "get_registered_connector_name", args: {} },
      { cmd: "plugin:app|version", args: {} },
      handOver,
    ];
    // Nothing else runs while the shell waits for the authorization, least of all the switch.
    expect(shell.callsAfter(mark)).toEqual(signIn);

    wait.resolve(null);
    await page.getByText("Connected to ada@example.test").waitFor();
    await shell.idle();
    const made = shell.callsAfter(mark);
    expect(made.slice(0, 6)).toEqual([...signIn, { cmd: "set_connection_enabled", args: { enabled: true } }]);
    expect(made.filter((c) => c.cmd === "set_connection_enabled")).toEqual([{ cmd: "set_connection_enabled", args: { enabled: true } }]);
    expect(service.of("GET", "/auth/get-session").at(-1)!.headers.authorization).toBe("Bearer session-token-1");
    expect(await accountButton(page).innerText()).toBe("Sign out");
    expect(await accountButton(page).getAttribute("data-variant")).toBe("outline");
    expect(await switchState(page)).toEqual({ checked: "true", disabled: false, title: "Turn connection off" });
    await close();
  });

  test("an answer without interval polls every 5000 ms and an identity without owner sends no ownerUserId", async () => {
    const shell = new MockShell();
    const { interval: _omit, ...noInterval } = authorization;
    const service = signedInService().on("POST /connectors/authorization-requests", { json: noInterval });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await accountButton(page).click();
    await page.getByText("Connected to ada@example.test").waitFor();
    expect(shell.callsOf("await_connector_authorization")[0]!.intervalMs).toBe(5000);
    expect(JSON.parse(service.of("POST", "/connectors/authorization-requests")[0]!.body!)).not.toHaveProperty("ownerUserId");
    await close();
  });

  test("leaving Account mid-flow and coming back shows the flow still running, and no second one starts", async () => {
    const { wait, shell, service } = heldSignIn();
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await accountButton(page).click();
    await expect.poll(() => shell.callsOf("await_connector_authorization").length).toBe(1);
    for (const name of ["Access", "Account"]) {
      await page.getByRole("tab", { name }).click();
      await page.locator(".desktop-tab-content h2", { hasText: name }).waitFor();
    }
    expect(await accountButton(page).isDisabled()).toBe(true);
    expect(await accountButton(page).locator("svg.spin").count()).toBe(1);
    // A press on the disabled button starts nothing.
    await accountButton(page).click({ force: true });

    wait.resolve(null);
    await page.getByText("Connected to ada@example.test").waitFor();
    await shell.idle();
    expect(service.of("POST", "/connectors/authorization-requests")).toHaveLength(1);
    expect(shell.callsOf("await_connector_authorization")).toHaveLength(1);
    expect(shell.callsOf("set_connection_enabled").filter((a) => a.enabled === true)).toHaveLength(1);
    await close();
  });

  test("a double-click on Sign in starts one authorization request", async () => {
    const shell = new MockShell();
    const service = signedInService().on("POST /connectors/authorization-requests", { json: authorization });
    const { page, close } = await openPage(browser, server.url, { shell, service, fakeClock: true });
    // With the clock held the page cannot draw the pressed button disabled between the two
    // clicks, so both reach the enabled button, as they do when the page is slower than the hand.
    await holdClock(page);
    await accountButton(page).dblclick();
    expect(await accountButton(page).isEnabled()).toBe(true);
    await page.clock.resume();
    await page.getByText("Connected to ada@example.test").waitFor();
    await shell.idle();
    expect(service.of("POST", "/connectors/authorization-requests")).toHaveLength(1);
    expect(shell.callsOf("await_connector_authorization")).toHaveLength(1);
    await close();
  });

  test.each<[string, Partial<Record<string, unknown>>, string]>([
    ["a denied sign-in", { deny: "The connector sign-in request was denied." }, "The connector sign-in request was denied."],
    ["an expired sign-in", { deny: "The connector sign-in request expired. Please try again." }, "The connector sign-in request expired. Please try again."],
    ["a refused authorization request", { status: 500 }, "Could not request connector authorization (500)."],
  ])("%s shows its text under the item and the button reads Sign in again", async (_name, how, text) => {
    const shell = new MockShell({}, {
      await_connector_authorization: () => {
        throw new Reject(how.deny);
      },
    });
    const service = new MockService().on("POST /connectors/authorization-requests", { status: (how.status as number) ?? 200, json: authorization });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await accountButton(page).click();
    const error = page.locator(".account-section .panel-error");
    await error.waitFor();
    expect(await error.innerText()).toBe(text);
    // The line lies below the item, clear of its description.
    const item = (await page.locator(".account-section .app-item").boundingBox())!;
    const line = (await error.boundingBox())!;
    expect(line.y).toBeGreaterThanOrEqual(item.y + item.height);
    expect(await accountButton(page).innerText()).toBe("Sign in");
    expect(await accountButton(page).isDisabled()).toBe(false);
    expect(shell.callsOf("set_connection_enabled").some((a) => a.enabled === true)).toBe(false);
    await close();
  });
});

describe("sign out", () => {
  test.each([
    [401, null],
    [200, null],
    [500, "Could not revoke connector session (500)."],
  ])("revoke answered %d", async (status, failure) => {
    const shell = new MockShell({ token: "tok-1", connectionEnabled: true });
    const service = signedInService().on("POST /connectors/session/revoke", { status, json: {} });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await page.getByText("Connected to ada@example.test").waitFor();
    await shell.idle();
    const mark = await shell.mark();
    await accountButton(page).click();
    if (failure) {
      const error = page.locator(".account-section .panel-error");
      await error.waitFor();
      expect(await error.innerText()).toBe(failure);
      expect(shell.state.token).toBe("tok-1");
      expect(await description(page)).toBe("Connected to ada@example.test");
      // The connection was switched off before the revocation failed, and the switch says so.
      expect(shell.state.connectionEnabled).toBe(false);
      await expect.poll(() => switchState(page)).toEqual({ checked: "false", disabled: false, title: "Turn connection on" });
    } else {
      await page.getByText("Required for remote access").waitFor();
      expect(shell.state.token).toBeNull();
      expect(await accountButton(page).innerText()).toBe("Sign in");
      expect(await switchState(page)).toEqual({ checked: "false", disabled: true, title: "Sign in to enable the connection" });
      await shell.idle();
      expect(shell.callsAfter(mark).map((c) => c.cmd)).toEqual(["set_connection_enabled", "read_connector_session", "clear_connector_session"]);
    }
    expect(shell.callsAfter(mark)[0]).toEqual({ cmd: "set_connection_enabled", args: { enabled: false } });
    const [revoke] = service.of("POST", "/connectors/session/revoke");
    expect(revoke!.headers.authorization).toBe("Bearer tok-1");
    expect(revoke!.headers["tesselwick-connector-protocol-version"]).toBe("1");
    expect(revoke!.body).toBeNull();
    await close();
  });
});

describe("connection switch", () => {
  test("turns the connection off and on; a failed change shows its text under the header", async () => {
    const shell = new MockShell({ token: "tok-1", connectionEnabled: true });
    const { page, close } = await openPage(browser, server.url, { shell, service: signedInService() });
    await page.getByText("Connected to ada@example.test").waitFor();
    await connectionSwitch(page).click();
    await expect.poll(async () => (await switchState(page)).title).toBe("Turn connection on");
    expect(await switchState(page)).toEqual({ checked: "false", disabled: false, title: "Turn connection on" });
    expect(shell.callsOf("set_connection_enabled").at(-1)).toEqual({ enabled: false });

    shell.handlers.set_connection_enabled = () => {
      throw new Reject("Could not write connector.json: disk full");
    };
    await connectionSwitch(page).click();
    const error = page.locator(".desktop-content > .live-region > .panel-error");
    await error.waitFor();
    expect(await error.innerText()).toBe("Could not write connector.json: disk full");
    expect((await switchState(page)).checked).toBe("false");
    await close();
  });
});

describe("the switch follows the connector after a failure", () => {
  // Each failure leaves the connector on where the page last saw it off, or the other way round.
  type FollowCase = [string, Partial<ShellState>, (shell: MockShell, service: MockService) => void, (page: Page) => Promise<void>, string];
  const lostAnswer = (shell: MockShell) => (args: Record<string, any>) => {
    shell.state.connectionEnabled = args.enabled;
    throw new Reject("The connection change was interrupted.");
  };
  const cases: FollowCase[] = [
    [
      "a sign-in whose last step fails after the connector turned on",
      {},
      (shell, service) => {
        signedInService(service).on("POST /connectors/authorization-requests", { json: authorization });
        shell.handlers.set_connection_enabled = (args) => (args.enabled ? lostAnswer(shell)(args) : args.enabled);
      },
      async (page) => {
        await accountButton(page).click();
        await page.locator(".account-section .panel-error").waitFor();
        // The next lookup finds the stored session.
        for (const name of ["Access", "Account"]) await page.getByRole("tab", { name }).click();
        await page.getByText("Connected to ada@example.test").waitFor();
      },
      "true",
    ],
    [
      "a switch change that fails after the connector turned off",
      { token: "tok-1", connectionEnabled: true },
      (shell, service) => {
        signedInService(service);
        shell.handlers.set_connection_enabled = lostAnswer(shell);
      },
      async (page) => {
        await page.getByText("Connected to ada@example.test").waitFor();
        await connectionSwitch(page).click();
        await page.getByText("The connection change was interrupted.").waitFor();
      },
      "false",
    ],
  ];

  test.each(cases)("%s", async (_name, state, arrange, fail, checked) => {
    const shell = new MockShell(state);
    const service = new MockService();
    arrange(shell, service);
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await fail(page);
    expect(String(shell.state.connectionEnabled)).toBe(checked);
    await expect.poll(async () => (await switchState(page)).checked).toBe(checked);
    await close();
  });
});

describe("heard as well as seen", () => {
  const denied = "The connector sign-in request was denied.";
  test.each<[string, (shell: MockShell) => void, string[]]>([
    ["a sign-in that succeeds", () => {}, ["Signed in as ada@example.test.", "The connection switch can now be used."]],
    [
      "a sign-in that fails",
      (shell) => {
        shell.handlers.await_connector_authorization = () => {
          throw new Reject(denied);
        };
      },
      ["Sign-in failed."],
    ],
  ])("%s is announced", async (_name, arrange, phrases) => {
    const shell = new MockShell();
    arrange(shell);
    const service = signedInService().on("POST /connectors/authorization-requests", { json: authorization });
    const { page, context, close } = await openPage(browser, server.url, { shell, service });
    await knowLiveRegions(page);
    await accountButton(page).click();
    const said = page.locator("[aria-live=polite][data-known]", { hasText: phrases[0] });
    await said.waitFor({ state: "attached" });
    for (const phrase of phrases) expect(await said.innerText()).toContain(phrase);
    expect(await exposedText(context, page, await said.innerText())).toEqual({ found: true, live: "polite" });
    await close();
  });

  test("a sign-out is announced in the same region, which then no longer says signed in", async () => {
    const shell = new MockShell();
    const service = signedInService()
      .on("POST /connectors/authorization-requests", { json: authorization })
      .on("POST /connectors/session/revoke", { json: {} });
    const { page, context, close } = await openPage(browser, server.url, { shell, service });
    await knowLiveRegions(page);
    await accountButton(page).click();
    const said = page.locator("[aria-live=polite][data-known]", { hasText: "Signed in as ada@example.test." });
    await said.waitFor({ state: "attached" });
    const region = (await said.elementHandle())!;

    await accountButton(page).click();
    await page.getByText("Required for remote access").waitFor();
    await expect.poll(() => region.innerText()).toBe("Signed out.");
    expect(await exposedText(context, page, "Signed out.")).toEqual({ found: true, live: "polite" });
    expect(await page.getByText("Signed in as", { exact: false }).count()).toBe(0);
    expect(await page.getByText("The connection switch can now be used.").count()).toBe(0);
    await close();
  });

  test("the disabled switch's hint is in the page, not only in its tooltip", async () => {
    const { page, context, close } = await openPage(browser, server.url);
    const hint = "Sign in to enable the connection";
    expect(await exposedText(context, page, hint)).toMatchObject({ found: true });
    const describedBy = await connectionSwitch(page).getAttribute("aria-describedby");
    expect(await page.locator(`[id="${describedBy}"]`).innerText()).toBe(hint);
    await close();
  });
});
