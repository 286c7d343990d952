import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw, ShieldCheck } from "lucide-react";
import { useCallback, useEffect, useId, useRef } from "react";
import { systemAccessService, type SystemAccess } from "../data/access";
import { listenToWindow } from "../data/commands";
import { queryKeys } from "../data/query-client";
import { queries } from "../data/services";
import { failureText } from "../failure";
import { ErrorLine } from "./error-line";
import { Badge } from "./ui/badge";
import { Button, classes } from "./ui/button";
import { useFocusHandoff } from "./ui/focus-handoff";

const windowEvents = ["vorra://focus", "vorra://blur"] as const;

function useWindowFocusRefetch(onFocus: () => void) {
  useEffect(() => {
    let active = true;
    const stops: (() => Promise<void>)[] = [];
    for (const event of windowEvents) {
      listenToWindow(event, () => {
        if (event === "vorra://focus") onFocus();
      })
        .then((stop) => {
          if (active) stops.push(stop);
          else stop().catch(() => {});
        })
        .catch(() => {});
    }
    return () => {
      active = false;
      for (const stop of stops) stop().catch(() => {});
    };
  }, [onFocus]);
}

export function SystemAccessSection(props: { initialData: SystemAccess }) {
  const headingId = useId();
  const client = useQueryClient();
  const access = useQuery({ ...queries.systemAccess, initialData: props.initialData });
  const request = useMutation({
    mutationFn: () => systemAccessService.request("administrator"),
    onSuccess: (record) => client.setQueryData(queryKeys.systemAccess, record),
  });
  const refetch = access.refetch;
  useWindowFocusRefetch(
    // Stable across renders so the listeners are set up once per mount.
    useStableCallback(() => {
      void refetch();
    }),
  );

  const action = useFocusHandoff<HTMLDivElement>();
  const record = access.data;
  const error = failureText(access.error) || failureText(request.error);

  return (
    <section className="system-access" aria-labelledby={headingId}>
      <div className="section-heading-row">
        <h3 id={headingId} className="section-heading">
          System access
        </h3>
        <Button
          variant="ghost"
          size="icon"
          aria-label="Refresh system access"
          disabled={access.isFetching}
          onClick={() => void access.refetch()}
        >
          <RefreshCw className={classes(access.isFetching && "spin")} aria-hidden="true" />
        </Button>
      </div>
      <div className="app-item">
        <span className="app-item-icon">
          <ShieldCheck aria-hidden="true" />
        </span>
        <div className="app-item-copy">
          <p className="app-item-title">Administrator access</p>
          <p className="app-item-description">
            {record.canElevate
              ? "Change protected system settings and files"
              : "Sign in with an administrator account to enable full access"}
          </p>
        </div>
        <div className="app-item-action" ref={action}>
          {record.administrator ? (
            <Badge className="access-enabled-badge">Granted</Badge>
          ) : record.canElevate ? (
            <Button size="sm" disabled={request.isPending} onClick={() => request.mutate()}>
              Restart as administrator
            </Button>
          ) : (
            <Badge variant="secondary">Unavailable</Badge>
          )}
        </div>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}

function useStableCallback(fn: () => void): () => void {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback(() => ref.current(), []);
}
