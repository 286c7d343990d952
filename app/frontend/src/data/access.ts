import { getSystemAccessPlatform, invoke, type NativeControlStatus, type WindowsAccessStatus } from "./commands";

export type { NativeControlStatus, WindowsAccessStatus } from "./commands";

export type SystemAccess = {
  accessibility: boolean;
  administrator: boolean;
  canElevate: boolean;
  eventSynthesizing: boolean;
  fullDiskAccess: boolean;
  platform: "windows";
  screenRecording: boolean;
  supported: boolean;
};

export function toSystemAccess(status: WindowsAccessStatus): SystemAccess {
  return {
    accessibility: status.uiAutomation,
    administrator: status.elevated,
    canElevate: status.canElevate,
    eventSynthesizing: status.inputSynthesis,
    fullDiskAccess: false,
    platform: "windows",
    screenRecording: status.screenCapture,
    supported: true,
  };
}

export const computerUseService = {
  status: () => invoke("get_computer_use_status"),
  refresh: () => invoke("refresh_computer_use").then(() => null),
};

export const systemAccessService = {
  async read(): Promise<SystemAccess> {
    await getSystemAccessPlatform();
    return toSystemAccess(await invoke("get_windows_access_status"));
  },
  async request(kind: keyof SystemAccess): Promise<SystemAccess> {
    if (kind === "administrator") await invoke("request_windows_administrator_access");
    return systemAccessService.read();
  },
};

const requiredPermissions: [keyof SystemAccess, string][] = [
  ["screenRecording", "Screen Recording"],
  ["accessibility", "Accessibility"],
  ["eventSynthesizing", "Event Synthesizing"],
];

export function missingPermissions(access: SystemAccess): string[] {
  return requiredPermissions.filter(([field]) => access[field] === false).map(([, name]) => name);
}

export function computerUseDescription(status: NativeControlStatus, access: SystemAccess): string {
  const missing = missingPermissions(access);
  let text =
    status.state === "ready" && missing.length > 0
      ? `Grant all required permissions below to make this tool ready. Missing: ${missing.join(", ")}.`
      : "Built into Tesselwick and available to authorized agents.";
  if (status.version) text += ` Engine ${status.version}.`;
  return text;
}

export type ComputerUseAction = "ready" | "permission-required" | "checking" | "retry";

export function computerUseAction(status: NativeControlStatus, access: SystemAccess, retrying: boolean): ComputerUseAction {
  const missing = missingPermissions(access);
  if (status.state === "ready" && missing.length === 0) return "ready";
  if (status.state === "ready") return "permission-required";
  if (status.state === "checking" || retrying) return "checking";
  return "retry";
}
