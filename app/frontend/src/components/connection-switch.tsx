import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { AccountSession } from "../data/account";
import { connectionService } from "../data/commands";
import { queryKeys } from "../data/query-client";
import { queries } from "../data/services";
import { failureText } from "../failure";
import { ErrorLine } from "./error-line";
import { Switch } from "./ui/switch";

/** Renders the header around the switch, then the switch's error line below the header. */
export function ConnectionSwitch(props: {
  initialAuth: AccountSession | null;
  initialConnectionEnabled: boolean;
  children: (control: ReactNode) => ReactNode;
}) {
  const client = useQueryClient();
  const auth = useQuery({ ...queries.auth, initialData: props.initialAuth });
  const connection = useQuery({ ...queries.connectionEnabled, initialData: props.initialConnectionEnabled });
  const change = useMutation({
    mutationFn: (enabled: boolean) => connectionService.set(enabled),
    onSuccess: (answer) => client.setQueryData(queryKeys.connectionEnabled, answer),
    // A failed change may still have reached the connector: show what it holds.
    onError: () => void client.invalidateQueries({ queryKey: queryKeys.connectionEnabled }),
  });

  const signedIn = auth.data != null;
  const known = auth.data !== undefined && connection.data !== undefined;
  const title = !signedIn
    ? "Sign in to enable the connection"
    : connection.data === true
      ? "Turn connection off"
      : "Turn connection on";
  const error = failureText(connection.error) || failureText(change.error);

  return (
    <>
      {props.children(
        <Switch
          aria-label="Connector connection"
          title={title}
          checked={signedIn && connection.data === true}
          disabled={!signedIn || !known}
          pending={change.isPending}
          onCheckedChange={(checked) => change.mutate(checked)}
        />,
      )}
      <ErrorLine text={error} />
    </>
  );
}
