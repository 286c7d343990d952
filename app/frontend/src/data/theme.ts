export type Theme = "system" | "light" | "dark";

export const themeStorageKey = "tesselwick-theme";
const darkQuery = "(prefers-color-scheme: dark)";

export function isTheme(value: unknown): value is Theme {
  return value === "system" || value === "light" || value === "dark";
}

export function createThemeStore(win: Window) {
  const listeners = new Set<(theme: Theme) => void>();
  const media = win.matchMedia?.(darkQuery);
  let current: Theme = "system";
  try {
    const stored = win.localStorage.getItem(themeStorageKey);
    if (isTheme(stored)) current = stored;
  } catch {
    // Storage can be unavailable (privacy settings); the default appearance applies.
  }

  function apply(): void {
    const dark = current === "dark" || (current === "system" && media?.matches === true);
    const root = win.document.documentElement;
    root.classList.toggle("dark", dark);
    root.classList.toggle("light", !dark);
  }

  function adopt(theme: Theme): void {
    current = theme;
    apply();
    for (const listener of [...listeners]) listener(theme);
  }

  media?.addEventListener?.("change", () => {
    if (current === "system") apply();
  });

  win.addEventListener("storage", (event: StorageEvent) => {
    if (event.storageArea != null && event.storageArea !== win.localStorage) return;
    if (event.key !== themeStorageKey || !isTheme(event.newValue)) return;
    adopt(event.newValue);
  });

  apply();

  return {
    get: async (): Promise<Theme> => current,
    subscribe(listener: (theme: Theme) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async set(theme: unknown): Promise<Theme> {
      if (!isTheme(theme)) throw new Error("Unsupported theme.");
      try {
        win.localStorage.setItem(themeStorageKey, theme);
      } catch {
        // Not persisted, but the choice still applies to this page.
      }
      adopt(theme);
      return theme;
    },
  };
}

export type ThemeStore = ReturnType<typeof createThemeStore>;

let shared: ThemeStore | null = null;

/** The page's one theme store, made on first use: the app asks for it first thing at start. */
export function themeStore(): ThemeStore {
  shared ??= createThemeStore(window);
  return shared;
}
