import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import type { AccountSession } from "../data/account";
import { connectionService } from "../data/commands";
import { queryKeys } from "../data/query-client";
import { accountAction, queries } from "../data/services";
import { failureText } from "../failure";
import { Announcer, ErrorLine } from "./error-line";
import { Switch } from "./ui/switch";
import { useObserver } from "./use-observer";

type Moment = { signedIn: boolean; usable: boolean; signInFailed: boolean };

/** What a screen reader hears of the sign-in and the switch, which it would otherwise only see change. */
function useAnnouncement(now: Moment, email: string) {
  const [message, setMessage] = useState<{ id: number; text: string } | null>(null);
  const before = useRef(now);
  useEffect(() => {
    const was = before.current;
    before.current = now;
    // A message replaces the one before, so the sign-in text goes with the session it told of.
    const said = [
      !now.signedIn && was.signedIn && "Signed out.",
      now.signedIn && !was.signedIn && `Signed in as ${email}.`,
      now.signInFailed && !was.signInFailed && "Sign-in failed.",
      now.usable && !was.usable && "The connection switch can now be used.",
    ].filter(Boolean);
    if (said.length > 0) setMessage((last) => ({ id: (last?.id ?? 0) + 1, text: said.join(" ") }));
  }, [now.signedIn, now.usable, now.signInFailed, email]);
  return message;
}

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
  const action = useObserver(accountAction().observer);
  const signInFailed = action.isError && action.variables === "connect";
  const message = useAnnouncement({ signedIn, usable: signedIn && known, signInFailed }, auth.data?.user?.email ?? "");
  const hint = useId();

  return (
    <>
      {props.children(
        <>
          <Switch
            aria-label="Connector connection"
            aria-describedby={hint}
            title={title}
            checked={signedIn && connection.data === true}
            disabled={!signedIn || !known}
            pending={change.isPending}
            onCheckedChange={(checked) => change.mutate(checked)}
          />
          {/* The title shows on hover only; this is the same hint for everyone else. */}
          <span id={hint} className="sr-only-text">
            {title}
          </span>
        </>,
      )}
      <ErrorLine text={error} />
      <Announcer message={message} />
    </>
  );
}
