import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { connectBrowser, deferred, MockShell, openPage, Reject, serve, type ShellState } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openSettings(shell: MockShell, colorScheme: "light" | "dark" = "light") {
  const opened = await openPage(browser, server.url, { shell, colorScheme });
  await opened.page.getByRole("tab", { name: "Settings" }).click();
  await opened.page.locator("section.app-settings").waitFor();
  return opened;
}
const rootClass = (page: Page) => page.evaluate(() => document.documentElement.className);
const radio = (page: Page, name: string) => page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio", { name });
const updatesText = (page: Page) => page.locator(".app-item", { hasText: "Automatic updates" }).locator(".app-item-description").innerText();
const errorRow = (page: Page) => page.locator(".panel-error-row");

describe("appearance", () => {
  test("rows, choices in order, and a choice applied and stored", async () => {
    const { page, close } = await openSettings(new MockShell());
    const rows = await page.locator("section.app-settings .app-item").evaluateAll((items) =>
      items.map((i) => [i.querySelector(".app-item-title")!.textContent, i.querySelector(".app-item-description")!.textContent]),
    );
    expect(rows).toEqual([
      ["Theme", "App appearance"],
      ["Automatic updates", "Install new versions automatically"],
      ["Open at login", "Start Tesselwick when you sign in"],
    ]);
    const group = page.getByRole("radiogroup", { name: "Theme" });
    expect(await group.getAttribute("class")).toContain("theme-radio-group");
    expect(await group.getByRole("radio").evaluateAll((r) => r.map((e) => [e.id, e.textContent]))).toEqual([
      ["theme-system", "System"],
      ["theme-light", "Light"],
      ["theme-dark", "Dark"],
    ]);
    expect(await radio(page, "System").getAttribute("aria-checked")).toBe("true");
    expect(await rootClass(page)).toBe("light");

    await radio(page, "Dark").click();
    await expect.poll(() => rootClass(page)).toBe("dark");
    expect(await page.evaluate(() => localStorage.getItem("tesselwick-theme"))).toBe("dark");
    await expect.poll(() => radio(page, "Dark").getAttribute("aria-checked")).toBe("true");
    await page.emulateMedia({ colorScheme: "light" });
    expect(await rootClass(page)).toBe("dark");

    await radio(page, "System").click();
    await expect.poll(() => rootClass(page)).toBe("light");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => rootClass(page)).toBe("dark");
    await close();
  });

  test("an invalid stored value is system and stays; another document's choice shows here", async () => {
    const { page, context, close } = await openPage(browser, server.url, { wait: false, shell: null });
    await page.evaluate(() => localStorage.setItem("tesselwick-theme", "blue"));
    await page.close();
    const first = await context.newPage();
    await new MockShell().install(first);
    await first.goto(server.url);
    await first.getByRole("tab", { name: "Settings" }).click();
    expect(await radio(first, "System").getAttribute("aria-checked")).toBe("true");
    expect(await first.evaluate(() => localStorage.getItem("tesselwick-theme"))).toBe("blue");

    const second = await context.newPage();
    await new MockShell().install(second);
    await second.goto(server.url);
    await second.getByRole("tab", { name: "Settings" }).click();
    await radio(second, "Dark").click();
    await expect.poll(() => rootClass(first)).toBe("dark");
    await expect.poll(() => radio(first, "Dark").getAttribute("aria-checked")).toBe("true");
    await close();
    // Two renderers of its own, which a loaded machine can take most of a minute to start.
  }, 180_000);
});

describe("automatic updates", () => {
  test("a first start writes the setting and checks before the content shows", async () => {
    const check = deferred<null>();
    const shell = new MockShell({ store: {} }, { "plugin:updater|check": () => check.promise });
    const { page, close } = await openPage(browser, server.url, { shell, wait: false });
    await expect.poll(() => shell.callsOf("plugin:updater|check").length).toBe(1);
    expect(shell.state.store).toEqual({ automaticUpdates: true });
    expect(shell.callsOf("plugin:store|load")).toEqual([{ path: "settings.json" }]);
    expect(await page.locator("main.splash-screen").isVisible()).toBe(true);
    check.resolve(null);
    await page.locator("main.desktop-window").waitFor();
    await close();
  });

  test.each([
    ["development mode", { development: true, store: { automaticUpdates: true } }],
    ["updates off", { store: { automaticUpdates: false } }],
  ])("%s: no check at start", async (_name, state) => {
    const shell = new MockShell(state);
    const { page, close } = await openSettings(shell);
    expect(await updatesText(page)).toBe("Install new versions automatically");
    await shell.idle();
    expect(shell.callsOf("plugin:updater|check")).toEqual([]);
    await close();
  });

  test("turning updates on runs the update: checking, download progress capped at 100%, installing, restart", async () => {
    const check = deferred<unknown>();
    const step = Array.from({ length: 4 }, () => deferred<void>());
    const shell: MockShell = new MockShell({ store: { automaticUpdates: false } }, {
      "plugin:updater|check": () => check.promise,
      "plugin:updater|download_and_install": async (args) => {
        const channel = (args.onEvent as { __channel__: number }).__channel__;
        await shell.emit(channel, { event: "Started", data: { contentLength: 1000 } });
        await step[0]!.promise;
        await shell.emit(channel, { event: "Progress", data: { chunkLength: 254 } });
        await step[1]!.promise;
        await shell.emit(channel, { event: "Progress", data: { chunkLength: 900 } });
        await step[2]!.promise;
        await shell.emit(channel, { event: "Finished" });
        await step[3]!.promise;
        return null;
      },
    });
    const { page, close } = await openSettings(shell);
    const box = page.getByRole("checkbox", { name: "Automatic updates" });
    expect(await box.getAttribute("aria-checked")).toBe("false");
    await box.click();
    await expect.poll(() => updatesText(page)).toBe("Checking for updates…");
    expect(shell.state.store.automaticUpdates).toBe(true);
    expect(await box.isEnabled()).toBe(true);
    check.resolve({ rid: 31, version: "0.3.27" });
    await expect.poll(() => updatesText(page)).toBe("Downloading update… 0%");
    expect(shell.callsOf("plugin:updater|download_and_install")[0]).toEqual({ onEvent: { __channel__: expect.any(Number) }, rid: 31 });
    step[0]!.resolve();
    await expect.poll(() => updatesText(page)).toBe("Downloading update… 25%");
    step[1]!.resolve();
    await expect.poll(() => updatesText(page)).toBe("Downloading update… 100%");
    step[2]!.resolve();
    await expect.poll(() => updatesText(page)).toBe("Installing update…");
    expect(shell.callsOf("plugin:process|restart")).toEqual([]);
    step[3]!.resolve();
    await expect.poll(() => shell.callsOf("plugin:process|restart")).toEqual([{}]);
    // The box takes the new value only once the run it started has ended.
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    await close();
  });

  test("a download without a content length stays at 0%", async () => {
    const finish = deferred<void>();
    const shell: MockShell = new MockShell({ store: { automaticUpdates: false } }, {
      "plugin:updater|check": () => ({ rid: 2 }),
      "plugin:updater|download_and_install": async (args) => {
        const channel = (args.onEvent as { __channel__: number }).__channel__;
        await shell.emit(channel, { event: "Started", data: { contentLength: null } });
        await shell.emit(channel, { event: "Progress", data: { chunkLength: 4096 } });
        await finish.promise;
        return null;
      },
    });
    const { page, close } = await openSettings(shell);
    await page.getByRole("checkbox", { name: "Automatic updates" }).click();
    await expect.poll(() => updatesText(page)).toBe("Downloading update… 0%");
    finish.resolve();
    await close();
  });

  test("a failed start-up check shows the error row under the rows", async () => {
    const shell = new MockShell({ store: { automaticUpdates: true } }, {
      "plugin:updater|check": () => {
        throw new Reject("Could not fetch a valid release JSON from the remote");
      },
    });
    const { page, close } = await openSettings(shell);
    await errorRow(page).waitFor();
    expect(await errorRow(page).locator("span").innerText()).toBe("The update check failed. Your current version will keep running.");
    expect(await updatesText(page)).toBe("Install new versions automatically");
    await close();
  });

  test("in development, turning updates on stores the choice and runs no check", async () => {
    const shell = new MockShell({ development: true, store: { automaticUpdates: false } });
    const { page, close } = await openSettings(shell);
    const box = page.getByRole("checkbox", { name: "Automatic updates" });
    await box.click();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    await shell.idle();
    expect(shell.state.store.automaticUpdates).toBe(true);
    expect(shell.callsOf("plugin:updater|check")).toEqual([]);
    await close();
  });

  test("Retry in the error row runs a check, whatever the choice and mode", async () => {
    let failing = true;
    const shell = new MockShell({ store: { automaticUpdates: true } }, {
      "plugin:updater|check": () => {
        if (failing) throw new Reject("offline");
        return null;
      },
    });
    const { page, close } = await openSettings(shell);
    await errorRow(page).waitFor();
    failing = false;
    await errorRow(page).getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => errorRow(page).count()).toBe(0);
    await shell.idle();
    expect(shell.callsOf("plugin:updater|check")).toHaveLength(2);
    await close();
  });

  test("a failed change shows its text and Retry repeats it; turning off clears an error at once", async () => {
    let refuse = true;
    const shell = new MockShell({ store: { automaticUpdates: true } }, {
      "plugin:updater|check": () => {
        throw new Reject("offline");
      },
    });
    shell.handlers["plugin:store|set"] = (args) => {
      if (refuse) throw new Reject("Could not save settings.json: read-only file system");
      shell.state.store[args.key as string] = args.value;
    };
    const { page, close } = await openSettings(shell);
    await errorRow(page).waitFor();
    await page.getByRole("checkbox", { name: "Automatic updates" }).click();
    await expect.poll(() => errorRow(page).locator("span").innerText()).toBe("Could not save settings.json: read-only file system");
    expect(await page.getByRole("checkbox", { name: "Automatic updates" }).getAttribute("aria-checked")).toBe("true");
    refuse = false;
    await errorRow(page).getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => errorRow(page).count()).toBe(0);
    await shell.idle();
    expect(shell.state.store.automaticUpdates).toBe(false);
    expect(shell.callsOf("plugin:updater|check")).toHaveLength(1);
    await close();
  });
});

describe("open at login", () => {
  test("a change sends enabled and shows the answer; a failure keeps the box and adds no row", async () => {
    const shell = new MockShell({ openAtLogin: false });
    const { page, close } = await openSettings(shell);
    const box = page.getByRole("checkbox", { name: "Open at login" });
    await box.click();
    await expect.poll(() => box.getAttribute("aria-checked")).toBe("true");
    await shell.idle();
    expect(shell.callsOf("set_open_at_login")).toEqual([{ enabled: true }]);
    shell.handlers.set_open_at_login = () => {
      throw new Reject("Could not update the start-at-login entry.");
    };
    await box.click();
    await expect.poll(() => shell.callsOf("set_open_at_login").length).toBe(2);
    await expect.poll(() => box.isEnabled()).toBe(true);
    await shell.idle();
    expect(await box.getAttribute("aria-checked")).toBe("true");
    expect(await errorRow(page).count()).toBe(0);
    await close();
  });
});

describe("coming back to the tab", () => {
  // Long enough for a cache that drops what no view shows to have dropped the tab's entries.
  const awayFor = 6 * 60_000;
  const box = (page: Page, name: string) => page.getByRole("checkbox", { name });
  type Case = [string, Partial<ShellState>, Record<string, () => unknown>, (page: Page) => Promise<void>, (page: Page) => Promise<void>, (page: Page) => Promise<void>];
  const nothing = async () => {};
  const checked = (page: Page, name: string) => box(page, name).getAttribute("aria-checked");
  const turnedOn = (name: string, state: Partial<ShellState>): Case => [
    `${name} turned on`,
    state,
    {},
    async (page) => {
      await box(page, name).click();
      await expect.poll(() => checked(page, name)).toBe("true");
    },
    nothing,
    async (page) => expect(await checked(page, name)).toBe("true"),
  ];
  const cases: Case[] = [
    turnedOn("Open at login", { openAtLogin: false }),
    turnedOn("Automatic updates", { development: true, store: { automaticUpdates: false } }),
    [
      "the appearance chosen here",
      {},
      {},
      async (page) => {
        await radio(page, "Dark").click();
        await expect.poll(() => radio(page, "Dark").getAttribute("aria-checked")).toBe("true");
      },
      nothing,
      async (page) => {
        expect(await radio(page, "Dark").getAttribute("aria-checked")).toBe("true");
        expect(await rootClass(page)).toBe("dark");
      },
    ],
    [
      "the appearance another document chose while the tab was away",
      {},
      {},
      nothing,
      async (page) => {
        await page.evaluate(() =>
          window.dispatchEvent(new StorageEvent("storage", { key: "tesselwick-theme", newValue: "dark", storageArea: localStorage })),
        );
        await expect.poll(() => rootClass(page)).toBe("dark");
      },
      async (page) => expect(await radio(page, "Dark").getAttribute("aria-checked")).toBe("true"),
    ],
    [
      "a failed start-up check",
      { store: { automaticUpdates: true } },
      {
        "plugin:updater|check": () => {
          throw new Reject("Could not fetch a valid release JSON from the remote");
        },
      },
      (page) => errorRow(page).waitFor(),
      nothing,
      async (page) => {
        expect(await errorRow(page).count()).toBe(1);
        expect(await errorRow(page).locator("span").innerText()).toBe("The update check failed. Your current version will keep running.");
      },
    ],
  ];

  test.each(cases)("%s still shows", async (_name, state, handlers, whileShown, whileAway, check) => {
    const shell = new MockShell(state, handlers);
    const { page, close } = await openPage(browser, server.url, { shell, fakeClock: true });
    const show = async (name: string) => {
      await page.getByRole("tab", { name }).click();
      await page.locator(".desktop-tab-content h2", { hasText: name }).waitFor();
    };
    await show("Settings");
    await whileShown(page);
    await show("Account");
    await whileAway(page);
    await page.clock.runFor(awayFor);
    await show("Settings");
    await shell.idle();
    await check(page);
    await close();
  });
});
