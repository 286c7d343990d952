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
import { ErrorLine } from "./error-line";
import { Badge } from "./ui/badge";
import { Button } from "./ui/button";
import { useFocusHandoff } from "./ui/focus-handoff";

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

  const actionArea = useFocusHandoff<HTMLDivElement>();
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
        <div className="app-item-action" ref={actionArea}>
          {action === "ready" && <Badge className="access-enabled-badge">Ready</Badge>}
          {action === "permission-required" && <Badge variant="outline">Permission required</Badge>}
          {(action === "checking" || action === "retry") && (
            // One button for both, so that a pressed Retry keeps the focus while it checks.
            <Button variant="outline" size="sm" disabled={action === "checking"} onClick={() => retry.mutate()}>
              {action === "checking" ? <LoaderCircle className="spin" aria-hidden="true" /> : <RefreshCw aria-hidden="true" />}
              {action === "checking" ? "Checking" : "Retry"}
            </Button>
          )}
        </div>
      </div>
      <ErrorLine text={error} />
    </section>
  );
}
