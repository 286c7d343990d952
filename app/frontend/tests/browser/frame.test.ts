import { mkdirSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { connectBrowser, deferred, MockService, MockShell, openPage, outputDir, pixel, Reject, serve, siteAddress } from "./harness";

let browser: Browser;
let server: Awaited<ReturnType<typeof serve>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([connectBrowser(), serve()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const tab = (page: Page, name: string) => page.getByRole("tab", { name });

describe("document and start-up", () => {
  test("the raw document carries the head and the splash before any script runs", async () => {
    const html = await (await fetch(server.url + "/")).text();
    expect(html).toContain('<html lang="en">');
    expect(html).toMatch(/<meta charset="UTF-8" \/>/i);
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1" />');
    expect(html).toContain('<meta name="theme-color" content="#f5f7f6" />');
    expect(html).toContain("<title>Tesselwick</title>");
    const splash = html.slice(html.indexOf('<main class="splash-screen"'), html.indexOf("</main>"));
    expect(splash).toContain('aria-label="Loading Tesselwick"');
    expect(splash).toMatch(/<img class="splash-logo" src="data:image\/png;base64,[A-Za-z0-9+/=]+" alt="Tesselwick logo"/);
    expect(splash).toContain('<div class="splash-brand">');
    expect(splash).toContain('<div class="splash-wordmark">');
    expect(splash).toContain("<h1>Tesselwick</h1>");
    expect(splash).toContain("<p>Starting your desktop connector</p>");
    expect(splash).toContain('<div class="splash-progress" role="status" aria-label="Opening Tesselwick"><span></span><span></span><span></span></div>');
    const assets = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    expect(assets.some((a) => a!.endsWith(".css"))).toBe(true);
    expect(assets.some((a) => a!.endsWith(".js"))).toBe(true);
    expect(html).not.toMatch(/(src|href)="https?:/);
  });

  test("the splash stays until all nine values are in, then the page opens on Account", async () => {
    const slow = deferred<string>();
    const shell = new MockShell({}, { "plugin:app|version": () => slow.promise });
    const { page, errors, close } = await openPage(browser, server.url, { shell, wait: false });
    await page.locator("main.splash-screen").waitFor();
    await expect.poll(() => shell.calls.length).toBeGreaterThanOrEqual(8);
    expect(await page.locator("main.desktop-window").count()).toBe(0);
    // The fetches run side by side, so they may arrive in any order; the page starts them in this one.
    const loaderOrder = ["plugin:app|version", "read_connector_session", "get_computer_use_status", "get_connection_enabled", "is_development"];
    await expect.poll(() => shell.firstIssued(5)?.map((c) => c.cmd) ?? null).toEqual(loaderOrder);
    slow.resolve("0.3.26");
    await page.locator("main.desktop-window").waitFor();
    expect(await page.locator("main.splash-screen").count()).toBe(0);
    await expect.poll(() => tab(page, "Account").getAttribute("aria-selected")).toBe("true");
    expect(errors).toEqual([]);
    await close();
  });

  test("header: name, version, and the Local badge only in development", async () => {
    const release = await openPage(browser, server.url);
    const header = release.page.locator("header.panel-header");
    expect(await header.getAttribute("data-vorra-drag-region")).toBe("true");
    expect(await header.locator(".brand-identity").innerText()).toMatch(/^Tesselwick\s*v0\.3\.26$/);
    expect(await header.locator(".app-version").innerText()).toBe("v0.3.26");
    expect(await header.locator("img.brand-mark").getAttribute("alt")).toBe("");
    expect(await header.getByText("Local", { exact: true }).count()).toBe(0);
    await release.close();

    const dev = await openPage(browser, server.url, { shell: new MockShell({ development: true }) });
    await dev.page.locator("header.panel-header").getByText("Local", { exact: true }).waitFor();
    await dev.close();
  });

  test("a double press on the header's background selects none of its text", async () => {
    const { page, close } = await openPage(browser, server.url);
    const copy = await page.locator("header.panel-header .brand-copy").boundingBox();
    const version = await page.locator("header.panel-header .app-version").boundingBox();
    // The free width of the text block, right of the version.
    await page.mouse.dblclick(version!.x + version!.width + 40, copy!.y + copy!.height / 2);
    expect(await page.evaluate(() => String(getSelection()))).toBe("");
    await page.locator("header.panel-header .app-version").dblclick();
    expect(await page.evaluate(() => String(getSelection()))).toBe("");
    await close();
  });

  test("a service that cannot be reached does not stop the page: signed out", async () => {
    const shell = new MockShell({ token: "tok-1" });
    const service = new MockService().on("GET /auth/get-session", { status: 503, json: {} });
    const { page, close } = await openPage(browser, server.url, { shell, service });
    await page.getByText("Required for remote access").waitFor();
    await close();
  });
});

describe("error and not-found views", () => {
  test.each([
    ["get_computer_use_status"],
    ["get_connection_enabled"],
    ["plugin:app|version"],
    ["get_windows_access_status"],
    ["is_development"],
    ["get_open_at_login"],
  ])("a plain-text failure of %s shows the fixed line", async (cmd) => {
    const shell = new MockShell({}, {
      [cmd]: () => {
        throw new Reject("Command failed in the shell");
      },
    });
    const { page, close } = await openPage(browser, server.url, { shell });
    const view = page.locator("main.route-state:has([role=alert])");
    await view.waitFor();
    expect(await view.locator(".route-state-title").innerText()).toBe("Something went wrong");
    expect(await view.locator(".route-state-line").innerText()).toBe("Tesselwick could not open this view.");
    await close();
  });

  test("an error object shows its message, and Reload starts the document again", async () => {
    const { page, close } = await openPage(browser, server.url, { shell: null });
    const view = page.locator("main.route-state:has([role=alert])");
    await view.waitFor();
    expect(await view.locator(".route-state-title").innerText()).toBe("Something went wrong");
    expect(await view.locator(".route-state-line").innerText()).toBe(
      "Cannot run plugin:app|version: the page is not running inside Tesselwick.",
    );
    await page.evaluate(() => ((window as any).__beforeReload = true));
    await page.getByRole("button", { name: "Reload" }).click();
    await page.waitForFunction(() => (window as any).__beforeReload === undefined);
    await view.waitFor();
    await close();
  });

  test("any other path shows the not-found view; its link returns without a reload", async () => {
    const { page, shell, close } = await openPage(browser, server.url, { path: "/settings/advanced" });
    const view = page.locator("main.route-state");
    expect(await view.locator("[role=alert]").count()).toBe(0);
    expect(await view.locator(".route-state-code").innerText()).toBe("404");
    expect(await view.locator(".route-state-title").innerText()).toBe("View not found");
    expect(await view.locator(".route-state-line").innerText()).toBe("This desktop view does not exist.");
    const link = page.getByRole("link", { name: "Back to Tesselwick" });
    expect(await link.getAttribute("href")).toBe("/");
    await page.evaluate(() => ((window as any).__sameDocument = true));
    const before = shell.calls.length;
    await link.click();
    await page.locator("main.desktop-window").waitFor();
    expect(await page.evaluate(() => (window as any).__sameDocument)).toBe(true);
    expect(new URL(page.url()).pathname).toBe("/");
    expect(shell.calls.length).toBeGreaterThan(before);
    await close();
  });
});

describe("tab set", () => {
  test("four tabs in order, only the selected page exists, keys move and select", async () => {
    const { page, close } = await openPage(browser, server.url);
    const list = page.getByRole("tablist", { name: "Tesselwick preferences" });
    expect(await list.getByRole("tab").allInnerTexts()).toEqual(["Account", "Access", "Settings", "Legal"]);
    const selected = async () => (await page.getByRole("tab", { selected: true }).innerText()).trim();
    const heading = () => page.locator(".desktop-tab-content .desktop-tab-heading h2").innerText();
    expect(await selected()).toBe("Account");
    expect(await page.locator(".desktop-tab-content").count()).toBe(1);

    await tab(page, "Account").focus();
    const steps: [string, string][] = [
      ["ArrowRight", "Access"],
      ["ArrowRight", "Settings"],
      ["ArrowRight", "Legal"],
      ["ArrowRight", "Account"],
      ["ArrowLeft", "Legal"],
      ["Home", "Account"],
      ["End", "Legal"],
      ["PageUp", "Account"],
      ["PageDown", "Legal"],
    ];
    for (const [key, expected] of steps) {
      await page.keyboard.press(key);
      await expect.poll(selected, { message: `${key} selects ${expected}` }).toBe(expected);
      expect(await heading()).toBe(expected);
      expect(await page.locator(".desktop-tab-content").count()).toBe(1);
    }

    await tab(page, "Access").click({ modifiers: ["Control"] });
    expect(await selected()).toBe("Legal");
    await tab(page, "Access").click();
    await expect.poll(selected).toBe("Access");
    expect(await page.getByText("Review product information, privacy terms, and app policies.").count()).toBe(0);
    await close();
  });

  test("only keyboard focus draws the ring on a tab; a click selects without one", async () => {
    const { page, close } = await openPage(browser, server.url);
    const ring = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        return { tab: el.textContent, visible: el.matches(":focus-visible"), outline: getComputedStyle(el).outlineStyle };
      });
    await tab(page, "Access").click();
    await expect.poll(() => page.getByRole("tab", { selected: true }).innerText()).toBe("Access");
    expect(await ring()).toEqual({ tab: "Access", visible: false, outline: "none" });
    // After the click the arrow keys still move along the list, now with the ring.
    await page.keyboard.press("ArrowRight");
    await expect.poll(ring).toEqual({ tab: "Settings", visible: true, outline: "solid" });
    await tab(page, "Legal").click();
    await expect.poll(ring).toEqual({ tab: "Legal", visible: false, outline: "none" });
    await close();
  });

  test("tab headings and paragraphs", async () => {
    const { page, close } = await openPage(browser, server.url);
    const expected: [string, string][] = [
      ["Account", "Connect your Tesselwick account to authorize this connector."],
      ["Access", "Choose what authorized agents can access on this Windows PC."],
      ["Settings", "Choose how Tesselwick looks, starts, and stays up to date."],
      ["Legal", "Review product information, privacy terms, and app policies."],
    ];
    for (const [name, paragraph] of expected) {
      await tab(page, name).click();
      const heading = page.locator(".desktop-tab-content .desktop-tab-heading");
      await expect.poll(() => heading.locator("h2").innerText()).toBe(name);
      expect(await heading.locator("p").innerText()).toBe(paragraph);
    }
    await close();
  });

  test("quit asks the shell to exit with code 0; its tooltip opens at once", async () => {
    const { page, shell, close } = await openPage(browser, server.url);
    const quit = page.getByRole("button", { name: "Quit Tesselwick" });
    expect(await quit.getAttribute("class")).toContain("desktop-quit-button");
    await quit.hover();
    await page.getByRole("tooltip", { name: "Quit Tesselwick" }).waitFor();
    await quit.click();
    await expect.poll(() => shell.callsOf("plugin:process|exit")).toEqual([{ code: 0 }]);
    await close();
  });

  test("legal tab: no version line, links open in the default browser", async () => {
    const { page, shell, close } = await openPage(browser, server.url);
    await tab(page, "Legal").click();
    const legal = page.locator("section.legal-status");
    await legal.waitFor();
    expect(await legal.getAttribute("aria-labelledby")).toBeTruthy();
    expect(await page.getByText("Version 0.3.26").isVisible()).toBe(false);
    expect(await page.locator(".app-version").isVisible()).toBe(true);
    const nav = page.getByRole("navigation", { name: "Legal links" });
    expect(await nav.getByRole("button").allInnerTexts()).toEqual(["Privacy Policy", "Terms of Service"]);
    await nav.getByRole("button", { name: "Privacy Policy" }).click();
    await nav.getByRole("button", { name: "Terms of Service" }).click();
    await expect
      .poll(() => shell.callsOf("plugin:opener|open_url"))
      .toEqual([{ url: `${siteAddress}/privacy` }, { url: `${siteAddress}/terms` }]);
    await close();
  });

  test("the window fits its height to each newly selected page", async () => {
    const { page, shell, close } = await openPage(browser, server.url);
    const sizes = () => shell.callsOf("plugin:window|set_size");
    // The viewport asked for holds the content and the paddings it will have at that height.
    const fits = (viewport: number) =>
      page.evaluate((height) => {
        const style = getComputedStyle(document.querySelector(".desktop-window")!);
        const content = document.querySelector(".desktop-content")!.scrollHeight;
        const top = Math.min(Math.max(28, height / 20), 48);
        return height === Math.ceil(content + top + parseFloat(style.paddingBottom));
      }, viewport);
    expect(sizes()).toEqual([]);

    await tab(page, "Legal").click();
    await expect.poll(() => sizes().length).toBe(1);
    const frame = 680 - 680;
    const first = sizes()[0] as { label: string; value: { Logical: { width: number; height: number } } };
    expect(first.label).toBe("main");
    expect(first.value.Logical.width).toBe(960);
    expect(await fits(first.value.Logical.height - frame)).toBe(true);
    expect(shell.callsOf("plugin:window|outer_size")).toEqual([{ label: "main" }]);
    expect(shell.callsOf("plugin:window|current_monitor")).toEqual([{}]);

    const fitRuns = () => shell.callsOf("plugin:window|outer_size").length;
    await tab(page, "Legal").click();
    // A fit would start two frames after the change; let those pass, then let anything started land.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
    await shell.idle();
    expect(fitRuns()).toBe(1);

    shell.state.outerSize = { width: 960, height: 680 };
    shell.state.monitor = {
      scaleFactor: 1,
      workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 300 } },
    };
    await tab(page, "Settings").click();
    await expect.poll(() => sizes().length).toBe(2);
    expect((sizes()[1]!.value as any).Logical.height).toBe(300 - 80);
    await close();
  });
});

describe("window fit, with a window that takes the size asked", () => {
  test("after each change of tab the page's viewport is its content plus its paddings, exactly", async () => {
    const shell = new MockShell();
    const { page, close } = await openPage(browser, server.url, { shell });
    // The shell fake's window has no frame: its outer size is the viewport.
    const setSize = shell.handlers["plugin:window|set_size"]!;
    let resized: Promise<void> = Promise.resolve();
    shell.handlers["plugin:window|set_size"] = (args, s) => {
      setSize(args, s);
      // Resized after the answer, as a window system does; the page cannot be resized while it waits.
      resized = new Promise((done) => setTimeout(done, 0)).then(() => page.setViewportSize({ ...shell.state.outerSize }));
    };
    const fit = () =>
      page.evaluate(() => {
        const window = document.querySelector(".desktop-window")!;
        const style = getComputedStyle(window);
        const content = document.querySelector(".desktop-content")!.scrollHeight;
        return {
          viewport: innerHeight,
          wanted: Math.ceil(content + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom)),
          scrolls: document.documentElement.scrollHeight > innerHeight,
        };
      });
    const steps: [string, string | null][] = [
      ["Legal", null],
      // A page taller than the window: grows it.
      ["Access", ".desktop-tab-content { min-height: 600px; }"],
      ["Settings", ".desktop-tab-content { min-height: 520px; }"],
      ["Account", null],
    ];
    for (const [name, style] of steps) {
      await page.evaluate((css) => {
        document.getElementById("tall-page")?.remove();
        if (css) document.head.append(Object.assign(document.createElement("style"), { id: "tall-page", textContent: css }));
      }, style);
      const before = shell.callsOf("plugin:window|set_size").length;
      await tab(page, name).click();
      await expect.poll(() => shell.callsOf("plugin:window|set_size").length, { message: name }).toBeGreaterThan(before);
      await shell.idle();
      await resized;
      await expect.poll(() => page.evaluate(() => innerHeight)).toBe(shell.state.outerSize.height);
      const measured = await fit();
      expect(measured, name).toEqual({ viewport: measured.wanted, wanted: measured.wanted, scrolls: false });
    }
    await close();
  });
});

describe("look", () => {
  const palette: [string, string, string][] = [
    ["--background", "oklch(100% 0 0)", "oklch(14.5% 0 0)"],
    ["--foreground", "oklch(14.5% 0 0)", "oklch(98.5% 0 0)"],
    ["--card", "oklch(100% 0 0)", "oklch(20.5% 0 0)"],
    ["--popover", "oklch(100% 0 0)", "oklch(20.5% 0 0)"],
    ["--card-foreground", "oklch(14.5% 0 0)", "oklch(98.5% 0 0)"],
    ["--popover-foreground", "oklch(14.5% 0 0)", "oklch(98.5% 0 0)"],
    ["--primary", "oklch(20.5% 0 0)", "oklch(92.2% 0 0)"],
    ["--primary-foreground", "oklch(98.5% 0 0)", "oklch(20.5% 0 0)"],
    ["--secondary", "oklch(97% 0 0)", "oklch(26.9% 0 0)"],
    ["--muted", "oklch(97% 0 0)", "oklch(26.9% 0 0)"],
    ["--accent", "oklch(97% 0 0)", "oklch(26.9% 0 0)"],
    ["--secondary-foreground", "oklch(20.5% 0 0)", "oklch(98.5% 0 0)"],
    ["--accent-foreground", "oklch(20.5% 0 0)", "oklch(98.5% 0 0)"],
    ["--muted-foreground", "oklch(55.6% 0 0)", "oklch(70.8% 0 0)"],
    ["--destructive", "oklch(57.7% 0.245 27.325)", "oklch(70.4% 0.191 22.216)"],
    ["--border", "oklch(92.2% 0 0)", "oklch(100% 0 0 / 0.1)"],
    ["--input", "oklch(92.2% 0 0)", "oklch(100% 0 0 / 0.15)"],
    ["--ring", "oklch(70.8% 0 0)", "oklch(55.6% 0 0)"],
    ["--granted", "oklch(37% 0.11 153)", "oklch(84% 0.12 153)"],
    ["--granted-background", "oklch(94% 0.055 153)", "oklch(30% 0.065 153)"],
  ];

  test("palette, colour scheme, radius and fonts in both appearances", async () => {
    for (const [index, scheme] of (["light", "dark"] as const).entries()) {
      const { page, close } = await openPage(browser, server.url, { colorScheme: scheme });
      const read = await page.evaluate((names) => {
        const style = getComputedStyle(document.documentElement);
        return {
          vars: names.map((n) => style.getPropertyValue(n).trim()),
          scheme: style.colorScheme,
          radius: style.getPropertyValue("--radius").trim(),
          font: getComputedStyle(document.body).fontFamily,
          body: getComputedStyle(document.body).backgroundColor,
        };
      }, palette.map(([name]) => name));
      // The minifier writes 0.245 as .245; compare numbers, not spelling.
      expect(read.vars.map((v) => v.replace(/(^|[\s(/])\./g, "$10.").replace(/\s*\/\s*/g, " / "))).toEqual(palette.map((row) => row[index + 1]));
      expect(read.scheme).toBe(scheme);
      expect(["0.625rem", ".625rem"]).toContain(read.radius);
      expect(read.font).toBe('"Geist Variable", sans-serif');
      expect(read.body).toBe("rgba(0, 0, 0, 0)");
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      expect(await page.evaluate(() => document.fonts.check('12px "Geist Variable"'))).toBe(true);
      await close();
    }
  });

  test.each([
    [960, { top: "34px", side: "57.6px", bottom: "56px", maxWidth: "1120px" }],
    [800, { top: "28px", side: "24px", bottom: "56px", maxWidth: "none" }],
  ])("page frame at a viewport width of %d", async (width, expected) => {
    const { page, close } = await openPage(browser, server.url, { viewport: { width, height: 680 } });
    const frame = await page.evaluate(() => {
      const w = getComputedStyle(document.querySelector(".desktop-window")!);
      const c = getComputedStyle(document.querySelector(".desktop-content")!);
      return { top: w.paddingTop, side: w.paddingLeft, right: w.paddingRight, bottom: w.paddingBottom, maxWidth: c.maxWidth, gap: c.rowGap };
    });
    expect(frame).toEqual({ ...expected, right: expected.side, gap: "12px" });
    await close();
  });

  test.each(["reduce", "no-preference"] as const)("the splash logo's shadow lies inside its brand row (motion %s)", async (reducedMotion) => {
    // The brand row animates as a layer of its own, and a layer clips what is drawn outside it.
    const hold = deferred<string>();
    const shell = new MockShell({}, { "plugin:app|version": () => hold.promise });
    const { page, close } = await openPage(browser, server.url, { shell, reducedMotion, wait: false });
    await page.locator("main.splash-screen").waitFor();
    const boxes = await page.evaluate(() => {
      const logo = document.querySelector(".splash-logo")!;
      const m = /drop-shadow\((?:rgba?\([^)]*\)\s*)?(-?[\d.]+)px (-?[\d.]+)px ([\d.]+)px/.exec(getComputedStyle(logo).filter)!;
      const brand = document.querySelector(".splash-brand")!.getBoundingClientRect();
      const l = logo.getBoundingClientRect();
      return { dx: +m[1]!, dy: +m[2]!, blur: +m[3]!, brand: brand.toJSON(), logo: l.toJSON() };
    });
    expect(boxes.blur).toBe(18);
    // A Gaussian blur reaches about three standard deviations (half the radius each).
    const reach = (boxes.blur / 2) * 3;
    expect(boxes.brand.left).toBeLessThanOrEqual(boxes.logo.left + boxes.dx - reach);
    expect(boxes.brand.top).toBeLessThanOrEqual(boxes.logo.top + boxes.dy - reach);
    expect(boxes.brand.bottom).toBeGreaterThanOrEqual(boxes.logo.bottom + boxes.dy + reach);
    hold.resolve("0.3.26");
    await close();
  });

  test.each(["light", "dark"] as const)("the splash logo is inverted in the dark appearance only, as the header's is (%s)", async (colorScheme) => {
    const hold = deferred<string>();
    const shell = new MockShell({}, { "plugin:app|version": () => hold.promise });
    const { page, close } = await openPage(browser, server.url, { shell, colorScheme, wait: false });
    await page.locator("main.splash-screen").waitFor();
    await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe(colorScheme);
    const filter = await page.locator(".splash-logo").evaluate((el) => getComputedStyle(el).filter);
    expect(filter.includes("invert(1)")).toBe(colorScheme === "dark");
    expect(filter).toMatch(/drop-shadow\(rgba\(0, 0, 0, 0\.14\) 0px 10px 18px\)/);
    hold.resolve("0.3.26");
    await page.locator("main.desktop-window").waitFor();
    const header = await page.locator(".brand-mark").evaluate((el) => getComputedStyle(el).filter);
    expect(header.includes("invert(1)")).toBe(colorScheme === "dark");
    await close();
  });

  test.each(["light", "dark"] as const)("the 404 and error views paint the palette's background around the card (%s)", async (colorScheme) => {
    for (const options of [{ path: "/elsewhere" }, { shell: null }]) {
      const { page, close } = await openPage(browser, server.url, { ...options, colorScheme });
      const card = (await page.locator("main.route-state").boundingBox())!;
      // Inside the card, in its padding, the background colour; outside it the same colour.
      const inside = await pixel(page, card.x + card.width - 8, card.y + 8);
      const viewport = page.viewportSize()!;
      for (const [x, y] of [
        [2, 2],
        [viewport.width - 3, viewport.height - 3],
        [card.x + card.width / 2, card.y + card.height + 8],
      ] as const) {
        expect(await pixel(page, x, y), `${JSON.stringify(options)} at ${x},${y}`).toEqual(inside);
      }
      await close();
    }
  });

  test.each([
    ["reduce", "none", "splash-fade"],
    ["no-preference", "splash-enter", "splash-dot"],
  ] as const)("splash motion with reduced motion %s", async (reducedMotion, brand, dots) => {
    const hold = deferred<string>();
    const shell = new MockShell({}, { "plugin:app|version": () => hold.promise });
    const { page, close } = await openPage(browser, server.url, { shell, reducedMotion, wait: false });
    await page.locator("main.splash-screen").waitFor();
    const motion = await page.evaluate(() => ({
      brand: getComputedStyle(document.querySelector(".splash-brand")!).animationName,
      dots: [...document.querySelectorAll(".splash-progress span")].map((d) => {
        const s = getComputedStyle(d);
        return [s.animationName, s.animationDuration, s.animationDelay];
      }),
    }));
    expect(motion).toEqual({
      brand,
      dots: [
        [dots, "1.2s", "0s"],
        [dots, "1.2s", "0.16s"],
        [dots, "1.2s", "0.32s"],
      ],
    });
    hold.resolve("0.3.26");
    await close();
  });
});

describe("screenshots", () => {
  test("every tab in light and dark", async () => {
    const dir = `${outputDir}/screenshots`;
    mkdirSync(dir, { recursive: true });
    const shell = new MockShell({ token: "tok-1", connectionEnabled: true, development: true });
    const service = new MockService().on("GET /auth/get-session", { json: { user: { email: "ada@example.test" } } });
    for (const scheme of ["light", "dark"] as const) {
      const { page, errors, close } = await openPage(browser, server.url, { shell, service, colorScheme: scheme });
      await page.getByText("Connected to ada@example.test").waitFor();
      expect(await page.evaluate(() => document.documentElement.className)).toBe(scheme);
      for (const name of ["Account", "Access", "Settings", "Legal"]) {
        await tab(page, name).click();
        await expect.poll(() => page.locator(".desktop-tab-content h2").innerText()).toBe(name);
        await page.mouse.move(0, 0);
        await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
        await page.evaluate(() => document.fonts.ready.then(() => undefined));
        await page.screenshot({ path: `${dir}/${name.toLowerCase()}-${scheme}.png` });
      }
      expect(errors).toEqual([]);
      await close();
    }
  });
});
