import { MutationObserver, type QueryClient } from "@tanstack/react-query";
import { connectionService } from "./commands";
import type { ConnectorClient } from "./connector";
import { queryKeys } from "./query-client";

export type AccountActionKind = "connect" | "sign-out";

async function run(connector: ConnectorClient, kind: AccountActionKind): Promise<void> {
  if (kind === "connect") {
    const request = await connector.requestAuthorization();
    await connector.awaitAuthorization(request);
    await connectionService.set(true);
  } else {
    await connectionService.set(false);
    await connector.revokeAuthorization();
  }
}

/**
 * The account's one action, kept beside the query cache rather than in the Account page: the page
 * goes whenever its tab is left, while a sign-in waits minutes for the browser. `start` does
 * nothing while an action runs.
 */
export function createAccountAction(client: QueryClient, connector: () => ConnectorClient) {
  const observer = new MutationObserver<void, unknown, AccountActionKind>(client, {
    mutationFn: (kind) => run(connector(), kind),
    onSuccess: async (_, kind) => {
      if (kind === "connect") {
        client.setQueryData(queryKeys.connectionEnabled, true);
        await client.invalidateQueries({ queryKey: queryKeys.auth });
      } else {
        client.setQueryData(queryKeys.auth, null);
        client.setQueryData(queryKeys.connectionEnabled, false);
      }
    },
    // Steps done before the failure stay done, so the connector's flag is read again.
    onError: () => void client.invalidateQueries({ queryKey: queryKeys.connectionEnabled }),
  });
  return {
    observer,
    start(kind: AccountActionKind): void {
      if (observer.getCurrentResult().isPending) return;
      // The failure is the observer's to show.
      observer.mutate(kind).catch(() => {});
    },
  };
}
