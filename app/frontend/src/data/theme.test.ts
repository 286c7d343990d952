// @vitest-environment jsdom
import { beforeEach, describe, expect, test } from "vitest";
import { createThemeStore, themeStorageKey } from "./theme";

let darkListeners: (() => void)[] = [];
let systemDark = false;

beforeEach(() => {
  localStorage.clear();
  darkListeners = [];
  systemDark = false;
  document.documentElement.className = "";
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === "(prefers-color-scheme: dark)" && systemDark;
    },
    addEventListener: (_: string, listener: () => void) => darkListeners.push(listener),
  })) as unknown as typeof window.matchMedia;
});

const root = () => document.documentElement.classList;
const setSystemDark = (dark: boolean) => {
  systemDark = dark;
  darkListeners.forEach((l) => l());
};

function storageEvent(init: StorageEventInit) {
  window.dispatchEvent(new StorageEvent("storage", init));
}

describe("theme store", () => {
  test("an invalid stored value behaves as system and stays stored", async () => {
    localStorage.setItem(themeStorageKey, "blue");
    const store = createThemeStore(window);
    await expect(store.get()).resolves.toBe("system");
    expect(localStorage.getItem(themeStorageKey)).toBe("blue");
    expect([...root()]).toEqual(["light"]);
  });

  test("system follows the colour scheme; light and dark do not", async () => {
    const store = createThemeStore(window);
    setSystemDark(true);
    expect(root().contains("dark")).toBe(true);
    expect(root().contains("light")).toBe(false);
    await store.set("light");
    expect([...root()]).toEqual(["light"]);
    setSystemDark(false);
    setSystemDark(true);
    expect([...root()]).toEqual(["light"]);
    await store.set("dark");
    setSystemDark(false);
    expect([...root()]).toEqual(["dark"]);
  });

  test("set stores, applies and notifies; an unknown value is refused", async () => {
    const store = createThemeStore(window);
    const heard: string[] = [];
    const stop = store.subscribe((t) => heard.push(t));
    await expect(store.set("dark")).resolves.toBe("dark");
    expect(localStorage.getItem(themeStorageKey)).toBe("dark");
    expect(root().contains("dark")).toBe(true);
    await expect(store.set("blue")).rejects.toThrow("Unsupported theme.");
    expect(localStorage.getItem(themeStorageKey)).toBe("dark");
    stop();
    await store.set("light");
    expect(heard).toEqual(["dark"]);
  });

  test("storage events from other documents: only valid values of our key in local storage", async () => {
    const store = createThemeStore(window);
    const heard: string[] = [];
    store.subscribe((t) => heard.push(t));
    storageEvent({ key: themeStorageKey, newValue: "dark", storageArea: localStorage });
    storageEvent({ key: themeStorageKey, newValue: "light" });
    storageEvent({ key: themeStorageKey, newValue: "blue", storageArea: localStorage });
    storageEvent({ key: themeStorageKey, newValue: null, storageArea: localStorage });
    storageEvent({ key: "other", newValue: "dark", storageArea: localStorage });
    storageEvent({ key: themeStorageKey, newValue: "dark", storageArea: sessionStorage });
    expect(heard).toEqual(["dark", "light"]);
    await expect(store.get()).resolves.toBe("light");
  });
});
