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
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        networkMode: "online",
      },
      mutations: { retry: false },
    },
  });
}

export const queryClient = createQueryClient();
