import { queryOptions } from "@tanstack/react-query";
import { computerUseService, systemAccessService } from "./access";
import { createAccountAction } from "./account-action";
import { createAccountClient, fetchAuth } from "./account";
import { connectionService, getAppVersion, isDevelopment } from "./commands";
import { createConnectorClient } from "./connector";
import { currentServiceAddress } from "./mode";
import { authStaleTime, queryClient, queryKeys, systemAccessStaleTime } from "./query-client";
import { createSettingsService, readyStatus, type UpdateStatus } from "./settings";
import { themeStore } from "./theme";

/** One value made on first use, so that importing this module does no work. */
function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => {
    made ??= { value: make() };
    return made.value;
  };
}

export const accountClient = once(() => createAccountClient(currentServiceAddress()));
export const connectorClient = once(() => createConnectorClient(currentServiceAddress()));
export const accountAction = once(() => createAccountAction(queryClient, connectorClient));

export function setUpdateStatus(status: UpdateStatus): void {
  queryClient.setQueryData(queryKeys.desktopUpdateStatus, status);
}

export const settingsService = once(() => createSettingsService({ setUpdateStatus }));

export const queries = {
  appVersion: queryOptions({ queryKey: queryKeys.appVersion, queryFn: getAppVersion }),
  auth: queryOptions({
    queryKey: queryKeys.auth,
    queryFn: () => fetchAuth(accountClient()),
    staleTime: authStaleTime,
    refetchOnMount: "always",
  }),
  computerUse: queryOptions({ queryKey: queryKeys.computerUse, queryFn: computerUseService.status }),
  connectionEnabled: queryOptions({ queryKey: queryKeys.connectionEnabled, queryFn: connectionService.get }),
  desktopSettings: queryOptions({ queryKey: queryKeys.desktopSettings, queryFn: () => settingsService().initialize() }),
  desktopUpdateStatus: queryOptions({
    queryKey: queryKeys.desktopUpdateStatus,
    queryFn: async (): Promise<UpdateStatus> => readyStatus,
    initialData: readyStatus,
  }),
  environment: queryOptions({ queryKey: queryKeys.environment, queryFn: isDevelopment }),
  systemAccess: queryOptions({
    queryKey: queryKeys.systemAccess,
    queryFn: systemAccessService.read,
    staleTime: systemAccessStaleTime,
  }),
  theme: queryOptions({ queryKey: queryKeys.theme, queryFn: () => themeStore().get() }),
};
