import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, MonitorCog, RefreshCw } from "lucide-react";
import { useId } from "react";
import {
  computerUseAction,
  computerUseDescription,
  computerUseService,
  type NativeControlStatus,
  type SystemAccess,
} from "../data/access";
import { computerUsePollInterval, queryKeys } from "../data/query-client";
import { queries } from "../data/services";
import { failureText } from "../failure";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";

export function ComputerUseSection(props: { initialAccess: SystemAccess; initialStatus: NativeControlStatus }) {
  const headingId = useId();
  const client = useQueryClient();
  const status = useQuery({
    ...queries.computerUse,
    initialData: props.initialStatus,
    refetchInterval: computerUsePollInterval,
    refetchIntervalInBackground: false,
  });
  const access = useQuery({ ...queries.systemAccess, initialData: props.initialAccess });
  const retry = useMutation({
    mutationFn: computerUseService.refresh,
    onSuccess: () => {
      void client.refetchQueries({ queryKey: queryKeys.computerUse });
    },
  });

  const current = status.data;
  const action = computerUseAction(current, access.data, retry.isPending);
  const error = current.error ? current.error : failureText(retry.error);

  return (
    <section className="computer-use" aria-labelledby={headingId}>
      <h3 id={headingId} className="section-heading">
        Computer use
      </h3>
      <div className="app-item">
        <span className="app-item-icon">
          <MonitorCog aria-hidden="true" />
        </span>
        <div className="app-item-copy">
          <p className="app-item-title">Native computer use</p>
          <p className="app-item-description" aria-live="polite">
            {computerUseDescription(current, access.data)}
          </p>
        </div>
        <div className="app-item-action">
          {action === "ready" && <Badge className="access-enabled-badge">Ready</Badge>}
          {action === "permission-required" && <Badge variant="outline">Permission required</Badge>}
          {action === "checking" && (
            <Button variant="outline" size="sm" disabled>
              <LoaderCircle className="spin" aria-hidden="true" />
              Checking
            </Button>
          )}
          {action === "retry" && (
            <Button variant="outline" size="sm" onClick={() => retry.mutate()}>
              <RefreshCw aria-hidden="true" />
              Retry
            </Button>
          )}
        </div>
      </div>
      {error && (
        <p className="panel-error" aria-live="polite">
          {error}
        </p>
      )}
    </section>
  );
}
