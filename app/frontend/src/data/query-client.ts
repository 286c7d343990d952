import { QueryClient } from "@tanstack/react-query";

export const queryKeys = {
  auth: ["auth"],
  connectionEnabled: ["connection-enabled"],
  environment: ["environment"],
  appVersion: ["app-version"],
  computerUse: ["computer-use"],
  systemAccess: ["system-access"],
  desktopSettings: ["desktop-settings"],
  desktopUpdateStatus: ["desktop-update-status"],
  theme: ["theme"],
} as const;

export const authStaleTime = 30_000;
export const systemAccessStaleTime = 5_000;
export const computerUsePollInterval = 5_000;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: false,
        staleTime: Infinity,
        // Entries stay for the document's life: a dropped never-stale key would come back from the
        // loader's first value the next time a view shows it, and never be fetched again.
        gcTime: Infinity,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        // Most keys are answered by the shell, not the network: holding fetches while the PC is
        // offline would keep the window on its splash. A failed lookup of `auth` keeps its value.
        networkMode: "always",
      },
      mutations: { retry: false, networkMode: "always" },
    },
  });
}

export const queryClient = createQueryClient();
