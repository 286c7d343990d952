import { Channel, invokeCommand, isInsideShell, listen, type ShellEvent } from "../shell/bridge";

export { startBridge } from "../shell/bridge";

/* Values the shell answers with, as they arrive. */

export type ConnectorIdentity = { id: string; ownerUserId: string | null };

export type NativeControlStatus = {
  state: "checking" | "ready" | "failed";
  progress: unknown;
  error: string | null;
  version: string | null;
  protocolVersion: number;
};

export type WindowsAccessStatus = {
  elevated: boolean;
  canElevate: boolean;
  interactiveDesktop: boolean;
  screenCapture: boolean;
  uiAutomation: boolean;
  inputSynthesis: boolean;
};

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export type PhysicalSize = { width: number; height: number };
export type PhysicalPosition = { x: number; y: number };
export type Monitor = {
  scaleFactor: number;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
};

type WindowLabel = { label: "main" };
type None = Record<string, never>;

/** Every command the page sends: its name, its named arguments and what it answers. */
export type CommandMap = {
  "plugin:app|version": [None, string];
  "plugin:process|exit": [{ code: number }, null];
  "plugin:process|restart": [None, null];
  "plugin:store|load": [{ path: string }, number];
  "plugin:store|get": [{ rid: number; key: string }, [unknown, boolean]];
  "plugin:store|set": [{ rid: number; key: string; value: unknown }, null];
  "plugin:updater|check": [None, { rid: number; version?: string; currentVersion?: string } | null];
  "plugin:updater|download_and_install": [{ onEvent: Channel<DownloadEvent>; rid: number }, null];
  "plugin:opener|open_url": [{ url: string }, null];
  "plugin:window|outer_size": [WindowLabel, PhysicalSize];
  "plugin:window|outer_position": [WindowLabel, PhysicalPosition];
  "plugin:window|scale_factor": [WindowLabel, number];
  "plugin:window|current_monitor": [None, Monitor | null];
  "plugin:window|set_size": [WindowLabel & { value: { Logical: { width: number; height: number } } }, null];
  // Sent by the bridge's own `listen`.
  "plugin:event|listen": [{ event: string; target: { kind: "Window"; label: "main" }; handler: Channel<ShellEvent> }, number];
  "plugin:event|unlisten": [{ event: string; eventId: number }, null];
  is_development: [None, boolean];
  read_connector_session: [None, string | null];
  clear_connector_session: [None, null];
  get_connection_enabled: [None, boolean];
  set_connection_enabled: [{ enabled: boolean }, boolean];
  read_connector_identity: [None, ConnectorIdentity];
  get_system_access_platform: [None, string];
  get_registered_connector_name: [None, string];
  await_connector_authorization: [
    { deviceCode: string; expiresIn: number; intervalMs: number; requestedConnectorId: string; verificationUrl: string },
    null,
  ];
  get_computer_use_status: [None, NativeControlStatus];
  refresh_computer_use: [None, null];
  get_windows_access_status: [None, WindowsAccessStatus];
  request_windows_administrator_access: [None, unknown];
  get_open_at_login: [None, boolean];
  set_open_at_login: [{ enabled: boolean }, boolean];
};

export type Command = keyof CommandMap;
export type CommandArgs<C extends Command> = CommandMap[C][0];
export type CommandResult<C extends Command> = CommandMap[C][1];

/** Sends one command; one that takes no arguments is sent without any. */
export type Invoke = <C extends Command>(cmd: C, args?: CommandArgs<C>) => Promise<CommandResult<C>>;

export const invoke: Invoke = (cmd, args) => invokeCommand(cmd, args);

export function getAppVersion(): Promise<string> {
  return invoke("plugin:app|version");
}

export async function isDevelopment(): Promise<boolean> {
  if (!isInsideShell()) return true;
  return invoke("is_development");
}

export const sessionTokenStore = {
  read: () => invoke("read_connector_session"),
  clear: () => invoke("clear_connector_session").then(() => undefined),
};

export const connectionService = {
  get: () => invoke("get_connection_enabled"),
  set: (enabled: boolean) => invoke("set_connection_enabled", { enabled }),
};

export const readConnectorIdentity = () => invoke("read_connector_identity");
export const getSystemAccessPlatform = () => invoke("get_system_access_platform");
export const getRegisteredConnectorName = () => invoke("get_registered_connector_name");

/** Ends the application; the shell may already be gone, so nothing is reported. */
export function quitApplication(): void {
  invoke("plugin:process|exit", { code: 0 }).catch(() => {});
}

/** Opens a page with the system's default handler: the page never navigates away itself. */
export function openExternal(url: string): void {
  invoke("plugin:opener|open_url", { url }).catch(() => {});
}

export type WindowEvent = "vorra://focus" | "vorra://blur";

/** Subscribes to an event of window "main"; resolves to the function that unsubscribes. */
export function listenToWindow(event: WindowEvent, handler: (event: ShellEvent<null>) => void): Promise<() => Promise<void>> {
  return listen<null>(event, handler);
}
