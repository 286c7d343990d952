// @vitest-environment jsdom
import { focusManager, onlineManager, QueryObserver } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { defaultState, installFakeShell, Reject } from "../testing/fake-shell";

const shell = installFakeShell();
const { queryClient, queryKeys } = await import("./query-client");
const { queries } = await import("./services");

let token: string | null = null;
let enabled = true;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  queryClient.clear();
  shell.calls.length = 0;
  Object.assign(shell.handlers, {
    "plugin:app|version": () => "0.3.26",
    read_connector_session: () => token,
    set_connection_enabled: ({ enabled: e }: { enabled: boolean }) => e,
    get_connection_enabled: () => enabled,
    get_computer_use_status: () => ({ state: "ready", progress: null, error: null, version: "0.3.26", protocolVersion: 1 }),
    get_system_access_platform: () => "windows",
    get_windows_access_status: () => defaultState().windowsAccess,
    is_development: () => false,
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const count = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).length;
const advance = (ms: number) => vi.setSystemTime(Date.now() + ms);

describe("query cache keys", () => {
  test("names of the nine keys", () => {
    expect(Object.values(queryKeys)).toEqual([
      ["auth"],
      ["connection-enabled"],
      ["environment"],
      ["app-version"],
      ["computer-use"],
      ["system-access"],
      ["desktop-settings"],
      ["desktop-update-status"],
      ["theme"],
    ]);
  });

  test.each([
    ["auth", queries.auth, "read_connector_session", 30_000],
    ["system-access", queries.systemAccess, "get_windows_access_status", 5_000],
  ])("%s is fresh until %s, then fetched again", async (_name, options, cmd, staleAfter) => {
    const stale = staleAfter as number;
    await queryClient.fetchQuery(options as never);
    advance(stale - 1);
    await queryClient.fetchQuery(options as never);
    expect(count(cmd as string)).toBe(1);
    advance(1);
    await queryClient.fetchQuery(options as never);
    expect(count(cmd as string)).toBe(2);
  });

  test.each([
    ["app-version", queries.appVersion, "plugin:app|version"],
    ["connection-enabled", queries.connectionEnabled, "get_connection_enabled"],
    ["computer-use", queries.computerUse, "get_computer_use_status"],
    ["environment", queries.environment, "is_development"],
  ])("%s never goes stale", async (_name, options, cmd) => {
    await queryClient.fetchQuery(options as never);
    advance(24 * 3600_000);
    await queryClient.fetchQuery(options as never);
    expect(count(cmd)).toBe(1);
  });

  test("the update status starts ready without asking the shell", async () => {
    await expect(queryClient.fetchQuery(queries.desktopUpdateStatus)).resolves.toEqual({ state: "ready" });
    expect(shell.calls).toEqual([]);
  });

  test("a failed fetch is not retried and keeps the earlier value", async () => {
    await queryClient.fetchQuery(queries.connectionEnabled);
    shell.handlers.get_connection_enabled = () => {
      throw new Reject("poisoned lock: another task failed inside");
    };
    await expect(queryClient.fetchQuery({ ...queries.connectionEnabled, staleTime: 0 })).rejects.toBe(
      "poisoned lock: another task failed inside",
    );
    expect(count("get_connection_enabled")).toBe(2);
    expect(queryClient.getQueryData(queryKeys.connectionEnabled)).toBe(true);
    expect(queryClient.getQueryState(queryKeys.connectionEnabled)?.error).toBe("poisoned lock: another task failed inside");
  });

  test("two requests for one key share one fetch", async () => {
    await Promise.all([queryClient.fetchQuery(queries.systemAccess), queryClient.fetchQuery(queries.systemAccess)]);
    expect(count("get_windows_access_status")).toBe(1);
    expect(count("get_system_access_platform")).toBe(1);
  });

  test.each([
    ["coming back online", () => {
      onlineManager.setOnline(false);
      onlineManager.setOnline(true);
    }],
    ["the page becoming visible", () => {
      focusManager.setFocused(false);
      focusManager.setFocused(true);
    }],
  ])("a shown auth value is looked up again on %s only when stale", async (_name, trigger) => {
    queryClient.mount();
    const observer = new QueryObserver(queryClient, queries.auth);
    const stop = observer.subscribe(() => {});
    await vi.waitFor(() => expect(observer.getCurrentResult().isFetching).toBe(false));
    const lookups = () => count("read_connector_session");
    expect(lookups()).toBe(1);
    trigger();
    await Promise.resolve();
    expect(lookups()).toBe(1);
    advance(30_000);
    trigger();
    await vi.waitFor(() => expect(lookups()).toBe(2));
    stop();
    queryClient.unmount();
    focusManager.setFocused(undefined);
  });
});
