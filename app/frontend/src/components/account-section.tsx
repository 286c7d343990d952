import { useQuery } from "@tanstack/react-query";
import { LoaderCircle, UserRound } from "lucide-react";
import type { AccountSession } from "../data/account";
import type { AccountActionKind } from "../data/account-action";
import { accountAction, queries } from "../data/services";
import { failureText } from "../failure";
import { ErrorLine } from "./error-line";
import { Button } from "./ui/button";
import { useObserver } from "./use-observer";

export function AccountSection(props: { initialAuth: AccountSession | null }) {
  const auth = useQuery({ ...queries.auth, initialData: props.initialAuth });
  const action = useObserver(accountAction().observer);

  const session = auth.data;
  const signedIn = session != null;
  const pressedAs: AccountActionKind = action.isPending && action.variables ? action.variables : signedIn ? "sign-out" : "connect";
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
            onClick={() => accountAction().start(signedIn ? "sign-out" : "connect")}
          >
            {action.isPending ? <LoaderCircle className="spin" aria-hidden="true" /> : signedIn ? "Sign out" : "Sign in"}
          </Button>
        </div>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
