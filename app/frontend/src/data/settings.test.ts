import { describe, expect, test } from "vitest";
import { FakeShell } from "../testing/fake-shell";
import { createSettingsService, runUpdate, updateStatusText, type UpdateStatus } from "./settings";

/** A scripted shell: answers by command name, lets the updater stream channel messages. */
function fakeInvoke(answers: Record<string, (args: any) => unknown>) {
  const shell = new FakeShell({}, answers, { defaults: false });
  return { invoke: shell.invoke, steps: shell.calls };
}

function downloading(events: unknown[]) {
  return async (args: { onEvent: { onmessage(m: unknown): void } }) => {
    for (const event of events) args.onEvent.onmessage(event);
    return null;
  };
}

describe("update run", () => {
  test("no update: checking, then ready", async () => {
    const seen: UpdateStatus[] = [];
    const { invoke, steps } = fakeInvoke({ "plugin:updater|check": () => null });
    await expect(runUpdate((s) => seen.push(s), invoke)).resolves.toBe(true);
    expect(seen).toEqual([{ state: "checking" }, { state: "ready" }]);
    expect(steps).toEqual([{ cmd: "plugin:updater|check", args: undefined }]);
  });

  test("download progress is capped at 100%, then installing and a restart", async () => {
    const seen: UpdateStatus[] = [];
    const { invoke, steps } = fakeInvoke({
      "plugin:updater|check": () => ({ rid: 12, version: "0.3.27" }),
      "plugin:updater|download_and_install": downloading([
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Finished" },
      ]),
      "plugin:process|restart": () => null,
    });
    await expect(runUpdate((s) => seen.push(s), invoke)).resolves.toBe(true);
    expect(seen).toEqual([
      { state: "checking" },
      { state: "downloading", progress: 0 },
      { state: "downloading", progress: 0.25 },
      { state: "downloading", progress: 1 },
      { state: "installing" },
    ]);
    expect(steps.map((s) => s.cmd)).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
    expect(Object.keys(steps[1]!.args!)).toEqual(["onEvent", "rid"]);
    expect(steps[1]!.args!.rid).toBe(12);
  });

  test("without a content length the progress stays 0", async () => {
    const seen: UpdateStatus[] = [];
    const { invoke } = fakeInvoke({
      "plugin:updater|check": () => ({ rid: 1 }),
      "plugin:updater|download_and_install": downloading([
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 500 } },
        { event: "Finished" },
      ]),
      "plugin:process|restart": () => null,
    });
    await runUpdate((s) => seen.push(s), invoke);
    expect(seen.slice(1)).toEqual([{ state: "downloading", progress: 0 }, { state: "downloading", progress: 0 }, { state: "installing" }]);
  });

  test.each(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"])(
    "a failure of %s ends in error without rejecting",
    async (failing) => {
      const seen: UpdateStatus[] = [];
      const answers: Record<string, (args: any) => unknown> = {
        "plugin:updater|check": () => ({ rid: 1 }),
        "plugin:updater|download_and_install": downloading([{ event: "Finished" }]),
        "plugin:process|restart": () => null,
      };
      answers[failing] = () => {
        throw "signature verification failed";
      };
      const { invoke } = fakeInvoke(answers);
      await expect(runUpdate((s) => seen.push(s), invoke)).resolves.toBe(false);
      expect(seen.at(-1)).toEqual({ state: "error" });
    },
  );

  test.each<[UpdateStatus, string]>([
    [{ state: "checking" }, "Checking for updates…"],
    [{ state: "downloading", progress: 0 }, "Downloading update… 0%"],
    [{ state: "downloading", progress: 0.125 }, "Downloading update… 13%"],
    [{ state: "downloading", progress: 0.005 }, "Downloading update… 1%"],
    [{ state: "downloading", progress: 1 }, "Downloading update… 100%"],
    [{ state: "installing" }, "Installing update…"],
    [{ state: "ready" }, "Install new versions automatically"],
    [{ state: "error" }, "Install new versions automatically"],
  ])("status %j reads %j", (status, text) => {
    expect(updateStatusText(status)).toBe(text);
  });
});

function settingsHarness(options: { development?: boolean; stored?: Record<string, unknown>; check?: () => unknown } = {}) {
  const store: Record<string, unknown> = { ...(options.stored ?? {}) };
  const statuses: UpdateStatus[] = [];
  const { invoke, steps } = fakeInvoke({
    "plugin:store|load": () => 3,
    "plugin:store|get": ({ key }) => (key in store ? [store[key], true] : [null, false]),
    "plugin:store|set": ({ key, value }) => {
      store[key] = value;
    },
    "plugin:updater|check": options.check ?? (() => null),
    get_open_at_login: () => false,
    set_open_at_login: ({ enabled }) => enabled,
  });
  const service = createSettingsService({
    setUpdateStatus: (s) => statuses.push(s),
    invoke,
    isDevelopment: async () => options.development ?? false,
  });
  return { service, store, statuses, steps, checks: () => steps.filter((s) => s.cmd === "plugin:updater|check").length };
}

describe("settings service", () => {
  test("first start writes automaticUpdates true and checks before answering", async () => {
    const h = settingsHarness();
    await expect(h.service.initialize()).resolves.toEqual({ automaticUpdates: true, openAtLogin: false });
    expect(h.store).toEqual({ automaticUpdates: true });
    expect(h.steps.find((s) => s.cmd === "plugin:store|load")!.args).toEqual({ path: "settings.json" });
    expect(h.statuses).toEqual([{ state: "checking" }, { state: "ready" }]);
    await h.service.initialize();
    expect(h.checks()).toBe(1);
    expect(h.steps.filter((s) => s.cmd === "get_open_at_login")).toHaveLength(2);
  });

  test.each([
    ["development", { development: true, stored: { automaticUpdates: true } }],
    ["updates off", { stored: { automaticUpdates: false } }],
  ])("%s: no check at start, status ready", async (_name, options) => {
    const h = settingsHarness(options);
    await h.service.initialize();
    expect(h.checks()).toBe(0);
    expect(h.statuses).toEqual([{ state: "ready" }]);
  });

  test("a failed first load sets error, keeps no result and runs again next time", async () => {
    const statuses: UpdateStatus[] = [];
    let fail = true;
    const service = createSettingsService({
      setUpdateStatus: (s) => statuses.push(s),
      invoke: async (cmd) => {
        if (cmd === "plugin:store|load" && fail) throw "store unavailable";
        return cmd === "plugin:store|load" ? (3 as never) : cmd === "plugin:store|get" ? ([false, true] as never) : (false as never);
      },
      isDevelopment: async () => false,
    });
    await expect(service.initialize()).rejects.toBe("store unavailable");
    expect(statuses).toEqual([{ state: "error" }]);
    fail = false;
    await expect(service.initialize()).resolves.toEqual({ automaticUpdates: false, openAtLogin: false });
  });

  test("single flight: concurrent runs join, a later one starts anew", async () => {
    let release: ((v: unknown) => void) | null = null;
    let held = true;
    const h = settingsHarness({
      stored: { automaticUpdates: false },
      check: () => (held ? new Promise((r) => (release = r)) : null),
    });
    const a = h.service.checkForUpdates();
    const b = h.service.setAutomaticUpdates(true);
    const c = h.service.checkForUpdates();
    expect(a).toBe(c);
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(h.checks()).toBe(1);
    held = false;
    release!(null);
    await Promise.all([a, b]);
    await h.service.checkForUpdates();
    expect(h.checks()).toBe(2);
  });

  test("turning updates off sets ready at once, even during a run; development skips the run", async () => {
    let release!: (v: unknown) => void;
    const h = settingsHarness({ stored: { automaticUpdates: true }, check: () => new Promise((r) => (release = r)) });
    const run = h.service.checkForUpdates();
    await h.service.setAutomaticUpdates(false);
    expect(h.store.automaticUpdates).toBe(false);
    expect(h.statuses).toEqual([{ state: "checking" }, { state: "ready" }]);
    release(null);
    await run;

    const dev = settingsHarness({ development: true });
    await dev.service.setAutomaticUpdates(true);
    expect(dev.checks()).toBe(0);
    await dev.service.checkForUpdates();
    expect(dev.checks()).toBe(1);
  });

  test("open at login sends enabled and answers the command's value", async () => {
    const h = settingsHarness();
    await expect(h.service.setOpenAtLogin(true)).resolves.toBe(true);
    expect(h.steps.at(-1)).toEqual({ cmd: "set_open_at_login", args: { enabled: true } });
  });
});
