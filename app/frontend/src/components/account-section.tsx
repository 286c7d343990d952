import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, UserRound } from "lucide-react";
import type { AccountSession } from "../data/account";
import { connectionService } from "../data/commands";
import { queryKeys } from "../data/query-client";
import { connectorClient, queries } from "../data/services";
import { failureText } from "../failure";
import { ErrorLine } from "./error-line";
import { Button } from "./ui/button";

type AccountAction = "connect" | "sign-out";

async function runAccountAction(kind: AccountAction): Promise<void> {
  if (kind === "connect") {
    const request = await connectorClient().requestAuthorization();
    await connectorClient().awaitAuthorization(request);
    await connectionService.set(true);
  } else {
    await connectionService.set(false);
    await connectorClient().revokeAuthorization();
  }
}

export function AccountSection(props: { initialAuth: AccountSession | null }) {
  const client = useQueryClient();
  const auth = useQuery({ ...queries.auth, initialData: props.initialAuth });
  const action = useMutation({
    mutationFn: runAccountAction,
    onSuccess: async (_, kind) => {
      if (kind === "connect") {
        client.setQueryData(queryKeys.connectionEnabled, true);
        await client.invalidateQueries({ queryKey: queryKeys.auth });
      } else {
        client.setQueryData(queryKeys.auth, null);
        client.setQueryData(queryKeys.connectionEnabled, false);
      }
    },
  });

  const session = auth.data;
  const signedIn = session != null;
  const pressedAs: AccountAction = action.isPending && action.variables ? action.variables : signedIn ? "sign-out" : "connect";
  const error = action.isError ? failureText(action.error) : "";

  return (
    <section className="account-section" aria-label="Tesselwick account">
      <div className="app-item">
        <span className="app-item-icon">
          <UserRound aria-hidden="true" />
        </span>
        <div className="app-item-copy">
          <p className="app-item-title">Tesselwick account</p>
          <p className="app-item-description">
            {signedIn ? `Connected to ${session.user?.email ?? ""}` : "Required for remote access"}
          </p>
        </div>
        <div className="app-item-action">
          <Button
            size="sm"
            variant={pressedAs === "sign-out" ? "outline" : "default"}
            disabled={action.isPending}
            aria-busy={action.isPending || undefined}
            aria-label={action.isPending ? (pressedAs === "sign-out" ? "Sign out" : "Sign in") : undefined}
            onClick={() => action.mutate(signedIn ? "sign-out" : "connect")}
          >
            {action.isPending ? <LoaderCircle className="spin" aria-hidden="true" /> : signedIn ? "Sign out" : "Sign in"}
          </Button>
        </div>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
