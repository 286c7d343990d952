import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { connectBrowser, deferred, holdClock, MockShell, openPage, Reject, serve, type ShellState } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const access = (on: boolean, extra: Partial<ShellState["windowsAccess"]> = {}): ShellState["windowsAccess"] => ({
  elevated: false,
  canElevate: true,
  interactiveDesktop: on,
  screenCapture: on,
  uiAutomation: on,
  inputSynthesis: on,
  ...extra,
});
const status = (state: string, error: string | null = null, version: string | null = "0.3.26") => ({
  state,
  progress: null,
  error,
  version,
  protocolVersion: 1,
});

async function openAccess(shell: MockShell) {
  const opened = await openPage(browser, server.url, { shell });
  await opened.page.getByRole("tab", { name: "Access" }).click();
  await opened.page.locator(".access-sections").waitFor();
  return opened;
}
const computerUse = (page: Page) => page.locator("section.computer-use");
const systemAccess = (page: Page) => page.locator("section.system-access");

describe("computer use", () => {
  test.each<[string, Partial<ShellState>, string, string, string | null]>([
    [
      "ready with every permission",
      {},
      "Built into Tesselwick and available to authorized agents. Engine 0.3.26.",
      "Ready",
      null,
    ],
    [
      "ready on a locked desktop",
      { windowsAccess: access(false) },
      "Grant all required permissions below to make this tool ready. Missing: Screen Recording, Accessibility, Event Synthesizing. Engine 0.3.26.",
      "Permission required",
      null,
    ],
    [
      "a failed probe",
      { computerUse: status("failed", "Tesselwick native control is not responding") },
      "Built into Tesselwick and available to authorized agents. Engine 0.3.26.",
      "Retry",
      "Tesselwick native control is not responding",
    ],
    ["still checking, no version", { computerUse: status("checking", null, null) }, "Built into Tesselwick and available to authorized agents.", "Checking", null],
  ])("%s", async (_name, state, text, action, error) => {
    const { page, close } = await openAccess(new MockShell(state));
    const section = computerUse(page);
    expect(await section.getByRole("heading", { name: "Computer use" }).count()).toBe(1);
    expect(await section.locator(".app-item-title").innerText()).toBe("Native computer use");
    expect(await section.locator(".app-item-description").innerText()).toBe(text);
    expect(await section.locator(".app-item-action").innerText()).toBe(action);
    if (action === "Ready") expect(await section.locator(".access-enabled-badge").innerText()).toBe("Ready");
    if (action === "Checking") expect(await section.getByRole("button", { name: "Checking" }).isDisabled()).toBe(true);
    const line = section.locator(".panel-error");
    if (error) expect(await line.innerText()).toBe(error);
    else expect(await line.count()).toBe(0);
    await close();
  });

  test("Retry starts a probe, shows Checking meanwhile, then fetches the status", async () => {
    const refresh = deferred<null>();
    const shell = new MockShell({ computerUse: status("failed", "Tesselwick native control is not responding") }, {
      refresh_computer_use: () => refresh.promise,
    });
    const { page, close } = await openPage(browser, server.url, { shell, fakeClock: true });
    // With the clock held the 5-second poll never runs, so every status read below is Retry's.
    // Query updates reach the page on zero-delay timers: each look lets the clock run one tick.
    await holdClock(page);
    const tick = async <T,>(read: () => Promise<T>) => {
      await page.clock.runFor(1);
      return read();
    };
    await page.getByRole("tab", { name: "Access" }).click();
    await page.locator(".access-sections").waitFor();
    await shell.idle();
    const mark = await shell.mark();
    const before = shell.callsOf("get_computer_use_status").length;
    await computerUse(page).getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => tick(() => computerUse(page).getByRole("button", { name: "Checking" }).count())).toBe(1);
    shell.state.computerUse = status("ready");
    refresh.resolve(null);
    await expect.poll(() => tick(() => computerUse(page).getByText("Ready", { exact: true }).count())).toBe(1);
    await shell.idle();
    expect(shell.callsOf("get_computer_use_status").length).toBe(before + 1);
    expect(shell.callsAfter(mark).map((c) => c.cmd)).toEqual(["refresh_computer_use", "get_computer_use_status"]);
    expect(await computerUse(page).locator(".panel-error").count()).toBe(0);
    await close();
  });

  test("a failed Retry shows its text", async () => {
    const shell = new MockShell({ computerUse: status("failed", null) }, {
      refresh_computer_use: () => {
        throw new Reject("state not managed for field `computerUse` on command `refresh_computer_use`");
      },
    });
    const { page, close } = await openAccess(shell);
    await computerUse(page).getByRole("button", { name: "Retry" }).click();
    const line = computerUse(page).locator(".panel-error");
    await expect.poll(() => line.innerText()).toBe("state not managed for field `computerUse` on command `refresh_computer_use`");
    await close();
  });

  test("the status is polled every 5 seconds while the tab is shown, and not after leaving it", async () => {
    const shell = new MockShell();
    const { page, close } = await openPage(browser, server.url, { shell, fakeClock: true });
    await holdClock(page);
    await page.getByRole("tab", { name: "Access" }).click();
    await page.locator(".access-sections").waitFor();
    // The clock stands still from here on: every poll below is one the test let the clock run into.
    await shell.idle();
    const polls = () => shell.callsOf("get_computer_use_status").length;
    const start = polls();
    await page.clock.runFor(4_999);
    await shell.idle();
    expect(polls()).toBe(start);
    await page.clock.runFor(1);
    await expect.poll(polls).toBe(start + 1);
    await page.clock.runFor(5_000);
    await expect.poll(polls).toBe(start + 2);
    await shell.idle();
    await page.getByRole("tab", { name: "Legal" }).click();
    await page.locator(".legal-status").waitFor();
    await page.clock.runFor(20_000);
    await shell.idle();
    expect(polls()).toBe(start + 2);
    await close();
  });
});

describe("system access", () => {
  test.each<[string, ShellState["windowsAccess"], string, string]>([
    ["can elevate", access(true), "Change protected system settings and files", "Restart as administrator"],
    ["standard user", access(true, { canElevate: false }), "Sign in with an administrator account to enable full access", "Unavailable"],
    ["elevated", access(true, { elevated: true, canElevate: false }), "Sign in with an administrator account to enable full access", "Granted"],
  ])("%s", async (_name, windowsAccess, text, action) => {
    const { page, close } = await openAccess(new MockShell({ windowsAccess }));
    const section = systemAccess(page);
    expect(await section.getByRole("heading", { name: "System access" }).count()).toBe(1);
    expect(await section.locator(".app-item-title").innerText()).toBe("Administrator access");
    expect(await section.locator(".app-item-description").innerText()).toBe(text);
    expect(await section.locator(".app-item-action").innerText()).toBe(action);
    if (action === "Granted") expect(await section.locator(".access-enabled-badge").count()).toBe(1);
    await close();
  });

  test.each([
    ["Windows did not start Tesselwick as administrator"],
    ["Sign in with an administrator account to enable administrator access"],
  ])("a refused restart shows %j and keeps the row", async (text) => {
    const shell = new MockShell({}, {
      request_windows_administrator_access: () => {
        throw new Reject(text);
      },
    });
    const { page, close } = await openAccess(shell);
    await systemAccess(page).getByRole("button", { name: "Restart as administrator" }).click();
    const line = systemAccess(page).locator(".panel-error");
    await line.waitFor();
    expect(await line.innerText()).toBe(text);
    expect(await systemAccess(page).getByRole("button", { name: "Restart as administrator" }).isEnabled()).toBe(true);
    await close();
  });

  test("restart as administrator reads the record again; already elevated shows Granted", async () => {
    const answer = deferred<boolean>();
    const shell = new MockShell({}, { request_windows_administrator_access: () => answer.promise });
    const { page, close } = await openAccess(shell);
    // A record older than five seconds is read again as the tab opens; that read is not counted.
    await shell.idle();
    const button = systemAccess(page).getByRole("button", { name: "Restart as administrator" });
    await button.click();
    await expect.poll(() => button.isDisabled()).toBe(true);
    shell.state.windowsAccess = access(true, { elevated: true });
    const reads = shell.callsOf("get_windows_access_status").length;
    answer.resolve(true);
    await systemAccess(page).getByText("Granted").waitFor();
    await shell.idle();
    expect(shell.callsOf("get_windows_access_status").length).toBe(reads + 1);
    await close();
  });

  test("window focus and the Refresh button fetch again; listeners end with the tab", async () => {
    const slow = deferred<void>();
    const shell = new MockShell();
    const { page, close } = await openAccess(shell);
    await expect.poll(() => shell.listeners.size).toBe(2);
    expect(shell.callsOf("plugin:event|listen").map((a) => [a.event, a.target])).toEqual([
      ["vorra://focus", { kind: "Window", label: "main" }],
      ["vorra://blur", { kind: "Window", label: "main" }],
    ]);
    const reads = () => shell.callsOf("get_windows_access_status").length;
    await shell.idle();
    const before = reads();
    await shell.emitEvent("vorra://blur");
    await shell.emitEvent("vorra://focus");
    await expect.poll(reads).toBe(before + 1);
    await shell.idle();
    expect(reads()).toBe(before + 1);

    shell.handlers.get_windows_access_status = async () => {
      await slow.promise;
      return shell.state.windowsAccess;
    };
    const refresh = systemAccess(page).getByRole("button", { name: "Refresh system access" });
    await refresh.click();
    await expect.poll(() => refresh.isDisabled()).toBe(true);
    expect(await refresh.locator("svg.spin").count()).toBe(1);
    slow.resolve();
    await expect.poll(() => refresh.isDisabled()).toBe(false);

    shell.handlers.get_windows_access_status = () => {
      throw new Reject("Access status is unavailable.");
    };
    await refresh.click();
    await expect.poll(() => systemAccess(page).locator(".panel-error").innerText()).toBe("Access status is unavailable.");
    expect(await systemAccess(page).locator(".app-item-action").innerText()).toBe("Restart as administrator");

    await page.getByRole("tab", { name: "Account" }).click();
    await expect.poll(() => shell.listeners.size).toBe(0);
    expect(shell.callsOf("plugin:event|unlisten").map((a) => a.event).sort()).toEqual(["vorra://blur", "vorra://focus"]);
    await close();
  });

  test("a subscription that completes after the tab was left is ended at once", async () => {
    const answer = deferred<number>();
    const shell = new MockShell();
    const listen = shell.handlers["plugin:event|listen"]!;
    shell.handlers["plugin:event|listen"] = async (args, s) => {
      const id = listen(args, s);
      await answer.promise;
      return id;
    };
    const { page, close } = await openAccess(shell);
    await expect.poll(() => shell.listeners.size).toBe(2);
    await page.getByRole("tab", { name: "Account" }).click();
    await page.getByText("Tesselwick account", { exact: true }).waitFor();
    answer.resolve(0);
    await expect.poll(() => shell.listeners.size).toBe(0);
    expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(2);
    await close();
  });

  test("fetches still run while the page is offline", async () => {
    const { page, context, shell, close } = await openAccess(new MockShell());
    await context.setOffline(true);
    await page.waitForFunction(() => navigator.onLine === false);
    await shell.idle();
    const reads = shell.callsOf("get_windows_access_status").length;
    await systemAccess(page).getByRole("button", { name: "Refresh system access" }).click();
    await expect.poll(() => shell.callsOf("get_windows_access_status").length).toBe(reads + 1);
    await close();
  });
});
