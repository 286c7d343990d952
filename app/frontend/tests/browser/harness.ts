import { createReadStream, existsSync, statSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { expect } from "vitest";
import { chromium, type Browser, type BrowserContext, type Page, type Request, type Route } from "playwright-core";
import { FakeShell, type Call } from "../../src/testing/fake-shell";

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

export { defaultState, Reject, type Call, type ShellState } from "../../src/testing/fake-shell";

/**
 * The shared shell fake as the page sees it: the flag and the message handler are installed before
 * the page's scripts, and every invocation is answered through the page's resolver, as the real
 * shell does.
 */
export class MockShell extends FakeShell {
  // Where each call stands in the order the page issued it: documents in the order they first
  // called, then the page's invocation id, which counts up per document.
  private readonly order = new WeakMap<Call, number>();
  private readonly documents = new Map<string, number>();
  page!: Page;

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
      return this.answer(cmd, args);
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

/**
 * Stops a page's fake clock. The stop lies far enough ahead of the page's time that a loaded
 * machine cannot pass it before the call lands (the clock cannot be set back).
 */
export async function holdClock(page: Page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
}

/** The colour of one pixel of the page as drawn, [r, g, b]. */
export async function pixel(page: Page, x: number, y: number): Promise<[number, number, number]> {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 }, animations: "disabled" });
  // A 1x1 image: after the signature come chunks; the pixel data is one filtered row whose
  // filter, with no neighbours, leaves the bytes as they are.
  const chunks: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.toString("ascii", at + 4, at + 8) === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const row = inflateSync(Buffer.concat(chunks));
  return [row[1]!, row[2]!, row[3]!];
}
