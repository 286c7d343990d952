import { invokeCommand, isInsideShell } from "../shell/bridge";

export function getAppVersion(): Promise<string> {
  return invokeCommand<string>("plugin:app|version");
}

export async function isDevelopment(): Promise<boolean> {
  if (!isInsideShell()) return true;
  return invokeCommand<boolean>("is_development");
}

export const sessionTokenStore = {
  read: () => invokeCommand<string | null>("read_connector_session"),
  clear: () => invokeCommand<null>("clear_connector_session").then(() => undefined),
};

export const connectionService = {
  get: () => invokeCommand<boolean>("get_connection_enabled"),
  set: (enabled: boolean) => invokeCommand<boolean>("set_connection_enabled", { enabled }),
};

export type ConnectorIdentity = { id: string; ownerUserId: string | null };

export const readConnectorIdentity = () => invokeCommand<ConnectorIdentity>("read_connector_identity");
export const getSystemAccessPlatform = () => invokeCommand<string>("get_system_access_platform");
export const getRegisteredConnectorName = () => invokeCommand<string>("get_registered_connector_name");
