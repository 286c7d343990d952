import { Channel } from "../shell/bridge";
import { invoke as invokeShell, isDevelopment, type DownloadEvent, type Invoke } from "./commands";

export type { DownloadEvent, Invoke } from "./commands";

export type DesktopSettings = { automaticUpdates: boolean; openAtLogin: boolean };

export type UpdateStatus =
  | { state: "ready" | "checking" | "installing" | "error" }
  | { state: "downloading"; progress: number };

export const readyStatus: UpdateStatus = { state: "ready" };

const settingsPath = "settings.json";
const automaticUpdatesKey = "automaticUpdates";

export function updateStatusText(status: UpdateStatus): string {
  switch (status.state) {
    case "checking":
      return "Checking for updates…";
    case "downloading":
      return `Downloading update… ${Math.round(status.progress * 100)}%`;
    case "installing":
      return "Installing update…";
    default:
      return "Install new versions automatically";
  }
}

/** One update run: check, download and install with progress, restart. Never rejects. */
export async function runUpdate(report: (status: UpdateStatus) => void, invoke: Invoke = invokeShell): Promise<boolean> {
  try {
    report({ state: "checking" });
    const update = await invoke("plugin:updater|check");
    if (update == null) {
      report({ state: "ready" });
      return true;
    }
    let received = 0;
    let total = 0;
    const onEvent = new Channel<DownloadEvent>((message) => {
      if (message.event === "Started") {
        total = message.data?.contentLength ?? 0;
        report({ state: "downloading", progress: 0 });
      } else if (message.event === "Progress") {
        received += message.data.chunkLength;
        report({ state: "downloading", progress: total > 0 ? Math.min(received / total, 1) : 0 });
      } else if (message.event === "Finished") {
        report({ state: "installing" });
      }
    });
    try {
      await invoke("plugin:updater|download_and_install", { onEvent, rid: update.rid });
    } finally {
      onEvent.close();
    }
    await invoke("plugin:process|restart");
    return true;
  } catch {
    report({ state: "error" });
    return false;
  }
}

export function createSettingsService(options: {
  setUpdateStatus: (status: UpdateStatus) => void;
  invoke?: Invoke;
  isDevelopment?: () => Promise<boolean>;
}) {
  const invoke = options.invoke ?? invokeShell;
  const development = options.isDevelopment ?? isDevelopment;
  const setUpdateStatus = options.setUpdateStatus;
  let storeRid: Promise<number> | null = null;
  let firstLoad: Promise<boolean> | null = null;
  let running: Promise<boolean> | null = null;

  function store(): Promise<number> {
    if (!storeRid) {
      storeRid = invoke("plugin:store|load", { path: settingsPath });
      storeRid.catch(() => {
        storeRid = null;
      });
    }
    return storeRid;
  }

  async function readSetting(key: string): Promise<unknown> {
    const rid = await store();
    const [value, exists] = await invoke("plugin:store|get", { rid, key });
    if (exists) return value;
    await invoke("plugin:store|set", { rid, key, value: true });
    return true;
  }

  async function writeSetting(key: string, value: unknown): Promise<void> {
    const rid = await store();
    await invoke("plugin:store|set", { rid, key, value });
  }

  function startUpdateRun(): Promise<boolean> {
    if (running) return running;
    const run = runUpdate(setUpdateStatus, invoke);
    running = run;
    void run.finally(() => {
      if (running === run) running = null;
    });
    return run;
  }

  async function loadAutomaticUpdates(): Promise<boolean> {
    const [dev, stored] = await Promise.all([development(), readSetting(automaticUpdatesKey)]);
    // A stored value that is not a boolean counts as the default (on); the file is left as it is.
    const automaticUpdates = typeof stored === "boolean" ? stored : true;
    if (dev || !automaticUpdates) setUpdateStatus(readyStatus);
    else await startUpdateRun();
    return automaticUpdates;
  }

  return {
    readSetting,
    startUpdateRun,

    async initialize(): Promise<DesktopSettings> {
      try {
        if (!firstLoad) firstLoad = loadAutomaticUpdates();
        const automaticUpdates = await firstLoad;
        const openAtLogin = await invoke("get_open_at_login");
        return { automaticUpdates, openAtLogin };
      } catch (error) {
        firstLoad = null;
        setUpdateStatus({ state: "error" });
        throw error;
      }
    },

    async setAutomaticUpdates(enabled: boolean): Promise<void> {
      await writeSetting(automaticUpdatesKey, enabled);
      if (!enabled) {
        setUpdateStatus(readyStatus);
        return;
      }
      if (await development()) return;
      await startUpdateRun();
    },

    checkForUpdates(): Promise<boolean> {
      return startUpdateRun();
    },

    setOpenAtLogin(enabled: boolean): Promise<boolean> {
      return invoke("set_open_at_login", { enabled });
    },
  };
}

export type SettingsService = ReturnType<typeof createSettingsService>;
