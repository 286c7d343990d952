import { useLoaderData } from "react-router";
import { DesktopTabs } from "../components/desktop-tabs";
import { PanelHeader } from "../components/panel-header";
import type { NativeControlStatus, SystemAccess } from "../data/access";
import type { AccountSession } from "../data/account";
import { queryClient } from "../data/query-client";
import { queries } from "../data/services";
import type { DesktopSettings, UpdateStatus } from "../data/settings";
import type { Theme } from "../data/theme";

export type InitialValues = {
  appVersion: string;
  auth: AccountSession | null;
  computerUseStatus: NativeControlStatus;
  connectionEnabled: boolean;
  environment: boolean;
  settings: DesktopSettings;
  systemAccess: SystemAccess;
  theme: Theme;
  updateStatus: UpdateStatus;
};

export async function loader(): Promise<InitialValues> {
  const fetches = [
    queryClient.fetchQuery(queries.appVersion),
    queryClient.fetchQuery(queries.auth),
    queryClient.fetchQuery(queries.computerUse),
    queryClient.fetchQuery(queries.connectionEnabled),
    queryClient.fetchQuery(queries.desktopSettings),
    queryClient.fetchQuery(queries.desktopUpdateStatus),
    queryClient.fetchQuery(queries.environment),
    queryClient.fetchQuery(queries.systemAccess),
    queryClient.fetchQuery(queries.theme),
  ] as const;
  const settled = await Promise.allSettled(fetches);
  const value = <T,>(index: number): T => {
    const result = settled[index]!;
    if (result.status === "fulfilled") return result.value as T;
    if (index === 1) return null as T;
    throw result.reason;
  };
  // Read every field before building the record so that the first failure in key order is thrown.
  const [appVersion, auth, computerUseStatus, connectionEnabled, settings, updateStatus, environment, systemAccess, theme] =
    settled.map((_, index) => value<unknown>(index));
  return {
    appVersion: appVersion as string,
    auth: auth as AccountSession | null,
    computerUseStatus: computerUseStatus as NativeControlStatus,
    connectionEnabled: connectionEnabled as boolean,
    environment: environment as boolean,
    settings: settings as DesktopSettings,
    systemAccess: systemAccess as SystemAccess,
    theme: theme as Theme,
    updateStatus: updateStatus as UpdateStatus,
  };
}

export function Component() {
  const initial = useLoaderData() as InitialValues;
  return (
    <main className="desktop-window">
      <div className="desktop-content">
        <PanelHeader
          appVersion={initial.appVersion}
          initialAuth={initial.auth}
          initialConnectionEnabled={initial.connectionEnabled}
          initialEnvironment={initial.environment}
        />
        <DesktopTabs
          initialAppVersion={initial.appVersion}
          initialAuth={initial.auth}
          initialComputerUseStatus={initial.computerUseStatus}
          initialSettings={initial.settings}
          initialSystemAccess={initial.systemAccess}
          initialTheme={initial.theme}
          initialUpdateStatus={initial.updateStatus}
        />
      </div>
    </main>
  );
}
