import { createReadStream, existsSync, statSync } from "node:fs";
import { inflateSync } from "node:zlib";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize, resolve, sep } from "node:path";
import { afterEach, expect, inject } from "vitest";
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

/** A document of the served origin without scripts: where a page waits between tests. */
const blankPath = "/__harness-blank";

/** Serves a built front end on loopback; every path that names no file gets index.html. */
export async function serve(root: string = distDir): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(root, "index.html"))) throw new Error(`No build in ${root}: run npm run build first.`);
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://localhost").pathname);
    if (path === blankPath) {
      res.writeHead(200, { "content-type": mime[".html"], "cache-control": "no-store" });
      res.end("<!doctype html><title>blank</title>");
      return;
    }
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    // Assets carry their content's hash in their names, so a page opened again reuses them as a
    // release's server lets it; the document itself is always fetched.
    const immutable = file.startsWith(join(root, "assets") + sep);
    res.writeHead(200, {
      "content-type": mime[extname(file)] ?? "application/octet-stream",
      "cache-control": immutable ? "max-age=31536000, immutable" : "no-store",
    });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

/** The run's browser (started once for all test files); close() only disconnects this file. */
export function connectBrowser(): Promise<Browser> {
  return chromium.connect(inject("browserEndpoint"));
}

/**
 * The page side of the shell fake: the flag and the message handler are installed before the
 * page's scripts, and every invocation is answered through the page's resolver, as the real shell
 * does. Installed once per page; `receive` gets each invocation.
 */
async function installTransport(page: Page, receive: (text: string) => Promise<[boolean, unknown]>): Promise<void> {
  await page.exposeBinding("__mockShellCall", (_source, text: string) => receive(text));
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
    const readChunk = ReadableStreamDefaultReader.prototype.read;
    ReadableStreamDefaultReader.prototype.read = function (this: ReadableStreamDefaultReader) {
      return track(readChunk.call(this));
    } as never;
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

export { defaultState, Reject, type Call, type ShellState } from "../../src/testing/fake-shell";

/** The shared shell fake as the page sees it, through the transport above. */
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
    await installTransport(page, (text) => this.receive(text));
  }

  /** One invocation as the page's transport sends it. */
  receive(text: string): Promise<[boolean, unknown]> {
    const { id, cmd, args, doc } = JSON.parse(text) as Call & { id: number; doc: string };
    const call = { cmd, args };
    this.calls.push(call);
    this.order.set(call, this.position(doc, id));
    return this.answer(cmd, args);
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
type ServiceAnswer = { status?: number; json?: unknown; body?: string; headers?: Record<string, string> };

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
      headers: { ...cors, "content-type": "application/json", ...answer.headers },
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

type OpenOptions = {
  shell?: MockShell | null;
  service?: MockService;
  path?: string;
  colorScheme?: "light" | "dark";
  wait?: boolean;
  fakeClock?: boolean;
  reducedMotion?: "reduce" | "no-preference";
  viewport?: { width: number; height: number };
};

/**
 * A page kept for the next test of its file: a new renderer costs seconds of a small machine's
 * time, a new document on the same page a fraction of that. Each test still gets a new document,
 * shell fake and service double, and storage emptied.
 */
type Kept = { browser: Browser; context: BrowserContext; page: Page; origin: string; shell: MockShell | null; busy: boolean };
const kept = new Map<Browser, Kept>();
const openedHere = new Set<() => Promise<void>>();

// A test that fails before closing its page still gives it back.
afterEach(async () => {
  for (const close of [...openedHere]) await close();
});

async function keptPage(browser: Browser, origin: string): Promise<Kept | null> {
  const have = kept.get(browser);
  if (have && (have.busy || have.origin !== origin)) return null;
  if (have) return have;
  const context = await browser.newContext();
  const page = await context.newPage();
  const fresh: Kept = { browser, context, page, origin, shell: null, busy: false };
  // Late calls of an earlier test's document reach no one: that document is gone.
  await installTransport(page, (text) => fresh.shell?.receive(text) ?? new Promise(() => {}));
  kept.set(browser, fresh);
  return fresh;
}

/** Ends a kept page's document and empties what the page stored, ready for the next test. */
async function handBack(entry: Kept): Promise<void> {
  entry.shell = null;
  try {
    await entry.page.mouse.move(0, 0);
    await entry.context.setOffline(false);
    // The document goes before the service double, so that nothing it still sends leaves the machine.
    await entry.page.goto(entry.origin + blankPath);
    await entry.context.unrouteAll({ behavior: "ignoreErrors" });
    await entry.page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
    });
    await entry.context.clearCookies();
    entry.busy = false;
  } catch (error) {
    kept.delete(entry.browser);
    await entry.context.close().catch(() => {});
    throw error;
  }
}

/**
 * Opens the page with the mock shell and the service double: on the file's kept page when it is
 * free and the test needs nothing a page cannot undo (a fake clock, no shell), else in a fresh
 * context. `close()` ends it either way; `context` is shared with later tests when the page is kept.
 */
export async function openPage(browser: Browser, baseUrl: string, options: OpenOptions = {}) {
  const viewport = options.viewport ?? { width: 960, height: 680 };
  const media = { colorScheme: options.colorScheme ?? "light", reducedMotion: options.reducedMotion ?? "reduce" } as const;
  const shell = options.shell === undefined ? new MockShell() : options.shell;
  const reuse = shell && !options.fakeClock ? await keptPage(browser, new URL(baseUrl).origin) : null;
  let context: BrowserContext;
  let page: Page;
  if (reuse && shell) {
    reuse.busy = true;
    ({ context, page } = reuse);
    await Promise.all([page.setViewportSize(viewport), page.emulateMedia(media)]);
    shell.page = page;
    reuse.shell = shell;
  } else {
    context = await browser.newContext({ viewport, ...media });
    page = await context.newPage();
    if (shell) await shell.install(page);
  }
  const service = options.service ?? new MockService();
  await service.install(context);
  const errors: string[] = [];
  const onError = (error: Error) => errors.push(error.message);
  page.on("pageerror", onError);
  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    openedHere.delete(close);
    page.off("pageerror", onError);
    if (reuse) await handBack(reuse);
    else await context.close();
  };
  openedHere.add(close);
  if (options.fakeClock) await page.clock.install();
  await page.goto(baseUrl + (options.path ?? "/"));
  if (options.wait !== false) await page.locator("main.desktop-window, main.route-state").first().waitFor();
  return { context, page, shell: shell!, service, errors, close };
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

/**
 * How the browser exposes the text `text` to assistive technology: the `live` setting of its
 * nearest live region ("polite", …, or undefined when it lies in none), and whether it is in the
 * accessibility tree at all.
 */
export async function exposedText(context: BrowserContext, page: Page, text: string): Promise<{ found: boolean; live?: string }> {
  const cdp = await context.newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const textNode = nodes.find((n) => n.role?.value === "StaticText" && n.name?.value === text);
  let live: string | undefined;
  for (let n = textNode; n && !live; n = n.parentId ? byId.get(n.parentId) : undefined) {
    live = n.properties?.find((p) => p.name === "live")?.value.value as string | undefined;
  }
  return { found: textNode !== undefined, live };
}

/** Marks the live regions the page has now: a screen reader announces changes inside regions it knows. */
export function knowLiveRegions(page: Page): Promise<void> {
  return page.evaluate(() => document.querySelectorAll("[aria-live]").forEach((r) => r.setAttribute("data-known", "")));
}
