import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { expect } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page, type Request, type Route } from "playwright-core";

export const distDir = resolve(import.meta.dirname, "../../dist");
export const outputDir = resolve(import.meta.dirname, "../../test-output");
export const serviceAddress = "https://api.tesselwick.com";
export const siteAddress = "https://tesselwick.com";

const mime: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

/** Serves a built front end on loopback; every path that names no file gets index.html. */
export async function serve(root: string = distDir): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(root, "index.html"))) throw new Error(`No build in ${root}: run npm run build first.`);
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    res.writeHead(200, { "content-type": mime[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
}

/** A command rejection carrying the shell's error value (normally a plain text). */
export class Reject {
  constructor(readonly value: unknown) {}
}

export type Call = { cmd: string; args: Record<string, unknown> };
type Handler = (args: Record<string, unknown>, shell: MockShell) => unknown;

export type ShellState = {
  version: string;
  development: boolean;
  token: string | null;
  connectionEnabled: boolean;
  identity: { id: string; ownerUserId: string | null };
  computerUse: { state: string; progress: null; error: string | null; version: string | null; protocolVersion: number };
  windowsAccess: {
    elevated: boolean;
    canElevate: boolean;
    interactiveDesktop: boolean;
    screenCapture: boolean;
    uiAutomation: boolean;
    inputSynthesis: boolean;
  };
  openAtLogin: boolean;
  store: Record<string, unknown>;
  update: { rid: number; version: string } | null;
  outerSize: { width: number; height: number };
  outerPosition: { x: number; y: number };
  scaleFactor: number;
  monitor: unknown;
};

export function defaultState(): ShellState {
  return {
    version: "0.3.26",
    development: false,
    token: null,
    connectionEnabled: false,
    identity: { id: "connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b", ownerUserId: null },
    computerUse: { state: "ready", progress: null, error: null, version: "0.3.26", protocolVersion: 1 },
    windowsAccess: {
      elevated: false,
      canElevate: true,
      interactiveDesktop: true,
      screenCapture: true,
      uiAutomation: true,
      inputSynthesis: true,
    },
    openAtLogin: false,
    store: { automaticUpdates: false },
    update: null,
    outerSize: { width: 960, height: 680 },
    outerPosition: { x: 100, y: 80 },
    scaleFactor: 1,
    monitor: {
      name: "test",
      scaleFactor: 1,
      position: { x: 0, y: 0 },
      size: { width: 1920, height: 1080 },
      workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
    },
  };
}

/**
 * The desktop shell as the page sees it: the flag and the message handler are installed before the
 * page's scripts, and every invocation is answered through the page's resolver, as the real shell does.
 */
export class MockShell {
  readonly calls: Call[] = [];
  readonly state: ShellState;
  readonly handlers: Record<string, Handler>;
  readonly listeners = new Map<number, { event: string; channel: number }>();
  // Where each call stands in the order the page issued it: documents in the order they first
  // called, then the page's invocation id, which counts up per document.
  private readonly order = new WeakMap<Call, number>();
  private readonly documents = new Map<string, number>();
  page!: Page;
  private nextListener = 1;

  constructor(state: Partial<ShellState> = {}, handlers: Record<string, Handler> = {}) {
    this.state = { ...defaultState(), ...state };
    this.handlers = { ...this.defaultHandlers(), ...handlers };
  }

  /** The arguments of every invocation of `cmd`, in the order the page issued them. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.issued()
      .filter((c) => c.cmd === cmd)
      .map((c) => c.args);
  }

  private position(doc: string, id: number): number {
    if (!this.documents.has(doc)) this.documents.set(doc, this.documents.size);
    return this.documents.get(doc)! * 1e9 + id;
  }

  async install(page: Page): Promise<void> {
    this.page = page;
    await page.exposeBinding("__mockShellCall", async (_source, text: string) => {
      const { id, cmd, args, doc } = JSON.parse(text) as Call & { id: number; doc: string };
      const call = { cmd, args };
      this.calls.push(call);
      this.order.set(call, this.position(doc, id));
      const handler = this.handlers[cmd];
      try {
        if (!handler) throw new Reject(`Command ${cmd} not found`);
        return [true, (await handler(args, this)) ?? null];
      } catch (error) {
        if (error instanceof Reject) return [false, error.value];
        throw error;
      }
    });
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, any>;
      // Waiting for the page to settle needs real time, also under a fake clock.
      const nativeSetTimeout = window.setTimeout.bind(window);
      const realSetTimeout = (fn: () => void, ms: number) => (w.__pwClock?.builtins?.setTimeout ?? nativeSetTimeout)(fn, ms);
      const doc = `${Math.random()}`;
      const activity = { doc, pending: 0, started: 0, lastId: 0 };
      const track = <T,>(promise: Promise<T>): Promise<T> => {
        activity.pending++;
        activity.started++;
        promise.then(
          () => activity.pending--,
          () => activity.pending--,
        );
        return promise;
      };
      const fetch = window.fetch.bind(window);
      window.fetch = (...a: Parameters<typeof fetch>) => track(fetch(...a));
      for (const read of ["json", "text"] as const) {
        const original = Response.prototype[read];
        Response.prototype[read] = function (this: Response) {
          return track(original.call(this));
        } as never;
      }
      w.__mockShellActivity = (after: number) => new Promise((done) => realSetTimeout(() => done({ ...activity }), after));
      w.__TESSELWICK_SHELL__ = true;
      w.webkit = {
        messageHandlers: {
          tesselwick: {
            postMessage(text: string) {
              const { id } = JSON.parse(text);
              activity.lastId = Math.max(activity.lastId, id);
              activity.pending++;
              activity.started++;
              w.__mockShellCall(JSON.stringify({ ...JSON.parse(text), doc })).then(([ok, value]: [boolean, unknown]) => {
                w.__TESSELWICK_IPC__.resolve(id, ok, value);
                activity.pending--;
              });
            },
          },
        },
      };
    });
  }

  /**
   * Resolves once the page has no invocation or service request in flight and starts none for a
   * while: the moment to take a baseline, so that late answers of earlier work are not counted.
   */
  async idle(): Promise<void> {
    const read = () => this.page.evaluate(() => (window as any).__mockShellActivity(50)) as Promise<{ pending: number; started: number }>;
    let last = await read();
    await expect
      .poll(async () => {
        const next = await read();
        const quiet = last.pending === 0 && next.pending === 0 && next.started === last.started;
        last = next;
        return quiet;
      }, { message: "the page settles" })
      .toBe(true);
  }

  /** Where the page's issued invocations stand now; pass it to `callsAfter`. */
  async mark(): Promise<number> {
    const { doc, lastId } = (await this.page.evaluate(() => (window as any).__mockShellActivity(0))) as { doc: string; lastId: number };
    return this.position(doc, lastId);
  }

  /** Invocations the page issued after `mark`, in the order the page issued them (not the order they arrived). */
  callsAfter(mark: number): Call[] {
    return this.calls.filter((c) => this.order.get(c)! > mark).sort((a, b) => this.order.get(a)! - this.order.get(b)!);
  }

  /** Every invocation in the order the page issued them. */
  issued(): Call[] {
    return this.callsAfter(-1);
  }

  /** The first `count` invocations of the first document once all of them have arrived, else null. */
  firstIssued(count: number): Call[] | null {
    const first = this.issued().slice(0, count);
    return first.length === count && first.every((c, i) => this.order.get(c) === i + 1) ? first : null;
  }

  emit(channel: number, message: unknown): Promise<void> {
    return this.page.evaluate(([c, m]) => (window as any).__TESSELWICK_IPC__.emit(c, m), [channel, message] as const);
  }

  async emitEvent(event: string, payload: unknown = null): Promise<void> {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) await this.emit(listener.channel, { event, id, payload });
    }
  }

  private defaultHandlers(): Record<string, Handler> {
    const s = () => this.state;
    return {
      "plugin:app|version": () => s().version,
      is_development: () => s().development,
      read_connector_session: () => s().token,
      clear_connector_session: () => {
        s().token = null;
      },
      get_connection_enabled: () => s().connectionEnabled,
      set_connection_enabled: (args) => {
        if (typeof args.enabled !== "boolean") throw new Reject("invalid args `enabled` for command `set_connection_enabled`");
        s().connectionEnabled = args.enabled;
        return args.enabled;
      },
      read_connector_identity: () => s().identity,
      get_system_access_platform: () => "windows",
      get_registered_connector_name: () => "Tesselwick for Windows",
      await_connector_authorization: () => {
        s().token = "session-token-1";
        return null;
      },
      get_open_at_login: () => s().openAtLogin,
      set_open_at_login: (args) => {
        s().openAtLogin = args.enabled as boolean;
        return s().openAtLogin;
      },
      refresh_computer_use: () => null,
      get_computer_use_status: () => s().computerUse,
      get_windows_access_status: () => s().windowsAccess,
      request_windows_administrator_access: () => false,
      "plugin:process|exit": () => null,
      "plugin:process|restart": () => null,
      "plugin:opener|open_url": () => null,
      "plugin:store|load": () => 7,
      "plugin:store|get": (args) => {
        const key = args.key as string;
        return key in s().store ? [s().store[key], true] : [null, false];
      },
      "plugin:store|set": (args) => {
        s().store[args.key as string] = args.value;
      },
      "plugin:updater|check": () => s().update,
      "plugin:updater|download_and_install": () => null,
      "plugin:window|outer_size": () => s().outerSize,
      "plugin:window|outer_position": () => s().outerPosition,
      "plugin:window|scale_factor": () => s().scaleFactor,
      "plugin:window|current_monitor": () => s().monitor,
      "plugin:window|set_size": (args) => {
        const size = (args.value as { Logical: { width: number; height: number } }).Logical;
        s().outerSize = { width: size.width * s().scaleFactor, height: size.height * s().scaleFactor };
      },
      "plugin:event|listen": (args) => {
        const id = this.nextListener++;
        this.listeners.set(id, { event: args.event as string, channel: (args.handler as { __channel__: number }).__channel__ });
        return id;
      },
      "plugin:event|unlisten": (args) => {
        this.listeners.delete(args.eventId as number);
      },
    };
  }
}

export type ServiceRequest = { method: string; path: string; headers: Record<string, string>; body: string | null };
type ServiceAnswer = { status?: number; json?: unknown; body?: string };

/** The hosted service, answered inside the browser; nothing leaves the machine. */
export class MockService {
  readonly requests: ServiceRequest[] = [];
  readonly answers = new Map<string, (request: ServiceRequest) => ServiceAnswer | Promise<ServiceAnswer>>();

  constructor(readonly origin: string = serviceAddress) {
    this.answers.set("GET /auth/get-session", () => ({ json: null }));
  }

  on(key: string, answer: ServiceAnswer | ((request: ServiceRequest) => ServiceAnswer | Promise<ServiceAnswer>)): this {
    this.answers.set(key, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  of(method: string, path: string): ServiceRequest[] {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  async install(target: Page | BrowserContext): Promise<void> {
    await target.route(`${this.origin}/**`, (route) => this.handle(route, route.request()));
  }

  private async handle(route: Route, request: Request): Promise<void> {
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-headers": "*, authorization",
      "access-control-allow-methods": "GET, POST, OPTIONS",
    };
    const url = new URL(request.url());
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    const entry: ServiceRequest = {
      method: request.method(),
      path: url.pathname,
      headers: await request.allHeaders(),
      body: request.postData(),
    };
    this.requests.push(entry);
    const answer = await (this.answers.get(`${entry.method} ${entry.path}`)?.(entry) ?? { status: 404, json: { error: "not found" } });
    await route.fulfill({
      status: answer.status ?? 200,
      headers: { ...cors, "content-type": "application/json" },
      body: answer.body ?? JSON.stringify(answer.json ?? null),
    });
  }
}

export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Opens the page with a fresh context, the mock shell and the service double. */
export async function openPage(
  browser: Browser,
  baseUrl: string,
  options: {
    shell?: MockShell | null;
    service?: MockService;
    path?: string;
    colorScheme?: "light" | "dark";
    wait?: boolean;
    fakeClock?: boolean;
    reducedMotion?: "reduce" | "no-preference";
    viewport?: { width: number; height: number };
  } = {},
) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 960, height: 680 },
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ?? "reduce",
  });
  const page = await context.newPage();
  const shell = options.shell === undefined ? new MockShell() : options.shell;
  if (shell) await shell.install(page);
  const service = options.service ?? new MockService();
  await service.install(context);
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(error.message));
  if (options.fakeClock) await page.clock.install();
  await page.goto(baseUrl + (options.path ?? "/"));
  if (options.wait !== false) await page.locator("main.desktop-window, main.route-state").first().waitFor();
  return { context, page, shell: shell!, service, errors };
}
