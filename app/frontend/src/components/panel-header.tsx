import { useQuery } from "@tanstack/react-query";
import type { AccountSession } from "../data/account";
import { queries } from "../data/services";
import { logoDataUrl } from "../logo";
import { ConnectionSwitch } from "./connection-switch";
import { Badge } from "./ui/badge";

export function PanelHeader(props: {
  appVersion: string;
  initialAuth: AccountSession | null;
  initialConnectionEnabled: boolean;
  initialEnvironment: boolean;
}) {
  const environment = useQuery({ ...queries.environment, initialData: props.initialEnvironment });
  return (
    <ConnectionSwitch initialAuth={props.initialAuth} initialConnectionEnabled={props.initialConnectionEnabled}>
      {(control) => (
        <header className="panel-header" data-vorra-drag-region="true">
          <img className="brand-mark" src={logoDataUrl} alt="" width={28} height={28} />
          <div className="brand-copy">
            <div className="brand-identity">
              <h1 className="brand-name">Tesselwick</h1>
              <span className="app-version">v{props.appVersion}</span>
            </div>
          </div>
          <div className="header-actions">
            {environment.data === true && <Badge variant="secondary">Local</Badge>}
            {control}
          </div>
        </header>
      )}
    </ConnectionSwitch>
  );
}
