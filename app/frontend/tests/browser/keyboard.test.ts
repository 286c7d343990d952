import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { connectBrowser, deferred, exposedText, knowLiveRegions, MockService, MockShell, openPage, Reject, serve, type ShellState } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const session = { user: { email: "ada@example.test" } };
const authorization = { device_code: "d-1", expires_in: 900, interval: 5, verification_uri_complete: "https://api.tesselwick.com/device?c=1" };
const failed = (error: string | null = "Tesselwick native control is not responding") => ({
  state: "failed",
  progress: null,
  error,
  version: "0.3.26",
  protocolVersion: 1,
});
const tab = (page: Page, name: string) => page.getByRole("tab", { name });

/** What holds the keyboard focus: "body", or the focused element's accessible name. */
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return (el.getAttribute("aria-label") || el.textContent || el.tagName).trim();
  });
}

function signedIn(service = new MockService()) {
  return service.on("GET /auth/get-session", (r) => (r.headers.authorization ? { json: session } : { json: null }));
}

/** A step the page awaits, held until released; `started` settles once the page is waiting on it. */
function gate<T = void>() {
  const started = deferred<void>();
  const done = deferred<T>();
  return {
    started: started.promise,
    wait: () => {
      started.resolve();
      return done.promise;
    },
    release: done.resolve,
  };
}
type Gate = { started: Promise<void>; release: () => void; arm?: () => void };

/** Holds the shell's answer to `cmd` until released, then answers with `answer`. */
function holdCommand(cmd: string, answer: (args: Record<string, any>, shell: MockShell) => unknown = () => null) {
  return (shell: MockShell): Gate => {
    const g = gate();
    shell.handlers[cmd] = async (args) => {
      await g.wait();
      return answer(args, shell);
    };
    return g;
  };
}

type FocusCase = {
  name: string;
  state?: Partial<ShellState>;
  /** Holds the press in flight until released; set up on the shell and service. */
  hold: (shell: MockShell, service: MockService) => Gate;
  tab: string;
  control: (page: Page) => Locator;
  key?: string;
  during: string;
  /** Shell state the page reads once the press has ended. */
  after?: (shell: MockShell) => void;
  then: string;
};

const cases: FocusCase[] = [
  {
    name: "Sign in, then Sign out",
    hold: (shell, service) => {
      signedIn(service).on("POST /connectors/authorization-requests", { json: authorization });
      return holdCommand("await_connector_authorization", (_args, s) => {
        s.state.token = "tok-1";
      })(shell);
    },
    tab: "Account",
    control: (page) => page.locator(".account-section .app-item-action button"),
    during: "Sign in",
    then: "Sign out",
  },
  {
    name: "Sign out, then Sign in",
    state: { token: "tok-1", connectionEnabled: true },
    hold: (_shell, service) => {
      const g = gate();
      signedIn(service).on("POST /connectors/session/revoke", async () => {
        await g.wait();
        return { json: {} };
      });
      return g;
    },
    tab: "Account",
    control: (page) => page.getByRole("button", { name: "Sign out" }),
    during: "Sign out",
    then: "Sign in",
  },
  {
    name: "a failed Sign in",
    hold: (_shell, service) => {
      const g = gate();
      service.on("POST /connectors/authorization-requests", async () => {
        await g.wait();
        return { status: 500, json: {} };
      });
      return g;
    },
    tab: "Account",
    control: (page) => page.getByRole("button", { name: "Sign in" }),
    during: "Sign in",
    then: "Sign in",
  },
  {
    name: "Refresh system access",
    hold: (shell) => {
      const g = gate();
      const read = shell.handlers.get_windows_access_status!;
      let armed = false;
      shell.handlers.get_windows_access_status = async (args, s) => {
        // Only the read the press starts is held; the tab's own reads pass.
        if (armed) {
          armed = false;
          await g.wait();
        }
        return read(args, s);
      };
      return { ...g, arm: () => (armed = true) };
    },
    tab: "Access",
    control: (page) => page.getByRole("button", { name: "Refresh system access" }),
    during: "Refresh system access",
    then: "Refresh system access",
  },
  {
    name: "Retry of computer use, failing again",
    state: { computerUse: failed() },
    hold: holdCommand("refresh_computer_use"),
    tab: "Access",
    control: (page) => page.getByRole("button", { name: "Retry" }),
    during: "Checking",
    then: "Retry",
  },
  {
    name: "Retry of computer use, now ready",
    state: { computerUse: failed() },
    hold: holdCommand("refresh_computer_use"),
    tab: "Access",
    control: (page) => page.getByRole("button", { name: "Retry" }),
    during: "Checking",
    after: (shell) => {
      shell.state.computerUse = { ...failed(null), state: "ready" };
    },
    then: "Ready",
  },
  {
    name: "Restart as administrator, refused",
    hold: holdCommand("request_windows_administrator_access", () => {
      throw new Reject("Windows did not start Tesselwick as administrator");
    }),
    tab: "Access",
    control: (page) => page.getByRole("button", { name: "Restart as administrator" }),
    during: "Restart as administrator",
    then: "Restart as administrator",
  },
  {
    name: "Restart as administrator, already elevated",
    hold: holdCommand("request_windows_administrator_access", () => true),
    tab: "Access",
    control: (page) => page.getByRole("button", { name: "Restart as administrator" }),
    during: "Restart as administrator",
    after: (shell) => {
      shell.state.windowsAccess = { ...shell.state.windowsAccess, elevated: true };
    },
    then: "Granted",
  },
  {
    name: "Retry of the update check",
    state: { store: { automaticUpdates: true } },
    hold: (shell) => {
      let calls = 0;
      const g = gate();
      shell.handlers["plugin:updater|check"] = async () => {
        if (++calls === 1) throw new Reject("offline");
        await g.wait();
        return null;
      };
      return g;
    },
    tab: "Settings",
    control: (page) => page.locator(".panel-error-row").getByRole("button", { name: "Retry" }),
    during: "Automatic updates",
    then: "Automatic updates",
  },
  {
    name: "Open at login",
    hold: holdCommand("set_open_at_login", (args) => args.enabled),
    tab: "Settings",
    control: (page) => page.getByRole("checkbox", { name: "Open at login" }),
    key: "Space",
    during: "Open at login",
    then: "Open at login",
  },
  {
    name: "the connection switch",
    state: { token: "tok-1", connectionEnabled: true },
    hold: (shell, service) => {
      signedIn(service);
      const g = gate();
      shell.handlers.set_connection_enabled = async (args) => {
        // The page switches the connection off by itself at start when signed out; only the press is held.
        if (args.enabled === false && shell.state.connectionEnabled) await g.wait();
        shell.state.connectionEnabled = args.enabled;
        return args.enabled;
      };
      return g;
    },
    tab: "Account",
    control: (page) => page.getByRole("switch", { name: "Connector connection" }),
    key: "Space",
    during: "Connector connection",
    then: "Connector connection",
  },
];

describe("focus stays where the pressed control was", () => {
  test.each(cases.map((c) => [c.name, c] as const))("%s", async (_name, c) => {
    const shell = new MockShell(c.state ?? {});
    const service = new MockService();
    const held = c.hold(shell, service);
    const { page, errors, close } = await openPage(browser, server.url, { shell, service });
    await page.locator(".desktop-window").waitFor();
    if (c.state?.token) await page.getByText("Connected to ada@example.test").waitFor();
    await tab(page, c.tab).focus();
    await page.locator(".desktop-tab-content h2", { hasText: c.tab }).waitFor();
    await shell.idle();
    const control = c.control(page);
    await control.focus();
    held.arm?.();
    await page.keyboard.press(c.key ?? "Enter");
    await held.started;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await focused(page)).toBe(c.during);
    c.after?.(shell);
    held.release();
    await shell.idle();
    await expect.poll(() => focused(page)).toBe(c.then);
    // The walk goes on from there, not from either end of the page.
    await page.evaluate(() => document.activeElement!.setAttribute("data-walk-from", ""));
    await page.keyboard.press("Shift+Tab");
    expect(
      await page.evaluate(() => {
        const from = document.querySelector("[data-walk-from]")!;
        return (from.compareDocumentPosition(document.activeElement!) & Node.DOCUMENT_POSITION_PRECEDING) !== 0;
      }),
    ).toBe(true);
    expect(errors).toEqual([]);
    await close();
  });

  test("a press that is in flight does nothing more; the mouse cannot start a second one", async () => {
    const shell = new MockShell();
    const service = new MockService();
    const held = cases[0]!.hold(shell, service);
    const { page, close } = await openPage(browser, server.url, { shell, service });
    const button = page.locator(".account-section .app-item-action button");
    await button.focus();
    await page.keyboard.press("Enter");
    await held.started;
    expect(await button.isDisabled()).toBe(true);
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    await button.click({ force: true });
    // Nothing can be awaited for a call that must not come: let the page run a few frames.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(shell.callsOf("read_connector_identity")).toHaveLength(1);
    held.release();
    await page.getByText("Connected to ada@example.test").waitFor();
    await close();
  });
});

/** Every stop of a Tab walk from the focused element on, with whether its focus mark shows. */
async function tabWalk(page: Page): Promise<{ name: string; role: string; marked: boolean }[]> {
  const stops: { name: string; role: string; marked: boolean }[] = [];
  for (let i = 0; i < 20; i++) {
    if (i > 0) await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return null;
      const style = getComputedStyle(el);
      const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
      const ring = style.boxShadow !== "none" && /\d+px/.test(style.boxShadow);
      return {
        name: (el.getAttribute("aria-label") || el.textContent || "").trim(),
        role: el.getAttribute("role") ?? el.tagName.toLowerCase(),
        marked: outline || ring,
      };
    });
    if (!stop || stops.some((s) => s.name === stop.name && s.role === stop.role)) break;
    stops.push(stop);
  }
  return stops;
}

describe("keyboard walk", () => {
  test("every Tab stop of every tab is a control with a visible focus mark", async () => {
    const { page, close } = await openPage(browser, server.url);
    const expected: Record<string, [string, string][]> = {
      Account: [["tab", "Account"], ["button", "Quit Tesselwick"], ["button", "Sign in"]],
      Access: [["tab", "Access"], ["button", "Quit Tesselwick"], ["button", "Refresh system access"], ["button", "Restart as administrator"]],
      Settings: [["tab", "Settings"], ["button", "Quit Tesselwick"], ["radio", "System"], ["checkbox", "Automatic updates"], ["checkbox", "Open at login"]],
      Legal: [["tab", "Legal"], ["button", "Quit Tesselwick"], ["button", "Privacy Policy"], ["button", "Terms of Service"]],
    };
    for (const [name, stops] of Object.entries(expected)) {
      await tab(page, name).focus();
      await page.locator(".desktop-tab-content h2", { hasText: name }).waitFor();
      const walk = await tabWalk(page);
      expect(walk.map((s) => [s.role, s.name]), name).toEqual(stops);
      expect(walk.filter((s) => !s.marked), name).toEqual([]);
    }
    await close();
  });
});

describe("error lines are announced", () => {
  type LiveCase = [string, Partial<ShellState>, (shell: MockShell, service: MockService) => void, string, (page: Page) => Promise<void>, string];
  const liveCases: LiveCase[] = [
    [
      "account",
      {},
      (_shell, service) => service.on("POST /connectors/authorization-requests", { status: 500, json: {} }),
      "Account",
      (page) => page.getByRole("button", { name: "Sign in" }).click(),
      "Could not request connector authorization (500).",
    ],
    [
      "connection switch",
      { token: "tok-1", connectionEnabled: true },
      (shell, service) => {
        signedIn(service);
        shell.handlers.set_connection_enabled = () => {
          throw new Reject("Could not write connector.json: disk full");
        };
      },
      "Account",
      async (page) => {
        await page.getByText("Connected to ada@example.test").waitFor();
        await page.getByRole("switch", { name: "Connector connection" }).click();
      },
      "Could not write connector.json: disk full",
    ],
    [
      "system access",
      {},
      (shell) => {
        shell.handlers.request_windows_administrator_access = () => {
          throw new Reject("Windows did not start Tesselwick as administrator");
        };
      },
      "Access",
      (page) => page.getByRole("button", { name: "Restart as administrator" }).click(),
      "Windows did not start Tesselwick as administrator",
    ],
    [
      "computer use",
      { computerUse: failed(null) },
      (shell) => {
        shell.handlers.refresh_computer_use = () => {
          throw new Reject("The probe could not start.");
        };
      },
      "Access",
      (page) => page.getByRole("button", { name: "Retry" }).click(),
      "The probe could not start.",
    ],
    [
      "settings",
      {},
      (shell) => {
        shell.handlers["plugin:store|set"] = () => {
          throw new Reject("Could not save settings.json: read-only file system");
        };
      },
      "Settings",
      (page) => page.getByRole("checkbox", { name: "Automatic updates" }).click(),
      "Could not save settings.json: read-only file system",
    ],
  ];

  test.each(liveCases)("%s", async (_name, state, arrange, tabName, fail, text) => {
    const shell = new MockShell(state);
    const service = new MockService();
    arrange(shell, service);
    const { page, context, close } = await openPage(browser, server.url, { shell, service });
    await tab(page, tabName).click();
    await page.locator(".desktop-tab-content h2", { hasText: tabName }).waitFor();
    // A screen reader announces a change inside a live region it already knows, not a new region.
    await knowLiveRegions(page);
    await fail(page);
    const line = page.getByText(text, { exact: true });
    await line.waitFor();
    expect(await line.evaluate((el) => el.closest("[aria-live]")?.hasAttribute("data-known") ?? false)).toBe(true);
    expect(await line.evaluate((el) => el.closest("[aria-live]")?.getAttribute("aria-live"))).toBe("polite");
    // And the browser exposes it so: the line's text lies in a polite live region of the accessibility tree.
    expect(await exposedText(context, page, text)).toEqual({ found: true, live: "polite" });
    await close();
  });
});

describe("axe-core", () => {
  const require = createRequire(import.meta.url);
  const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

  async function violations(page: Page) {
    await page.addScriptTag({ content: axeSource });
    return page.evaluate(async () => {
      const result = await (window as any).axe.run(document, { resultTypes: ["violations"] });
      return result.violations.map((v: any) => `${v.id}: ${v.nodes.map((n: any) => n.target.join(" ")).join(", ")}`);
    });
  }

  test.each(["light", "dark"] as const)("no violations on any tab, the 404 view or the error view (%s)", async (colorScheme) => {
    const shell = new MockShell({ token: "tok-1", connectionEnabled: true, computerUse: failed() });
    const { page, close } = await openPage(browser, server.url, { shell, service: signedIn(), colorScheme });
    await page.getByText("Connected to ada@example.test").waitFor();
    const found: string[] = [];
    for (const name of ["Account", "Access", "Settings", "Legal"]) {
      await tab(page, name).click();
      await page.locator(".desktop-tab-content h2", { hasText: name }).waitFor();
      await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
      found.push(...(await violations(page)).map((v: string) => `${name}: ${v}`));
    }
    await close();

    for (const [view, options] of [
      ["404", { path: "/elsewhere" }],
      ["error", { shell: null }],
    ] as const) {
      const opened = await openPage(browser, server.url, { ...options, colorScheme });
      await opened.page.locator("main.route-state").waitFor();
      found.push(...(await violations(opened.page)).map((v: string) => `${view}: ${v}`));
      await opened.close();
    }
    expect(found).toEqual([]);
    // Six views, each read whole by axe: a slow machine needs minutes, not the usual limit.
  }, 300_000);
});
