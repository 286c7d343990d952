import * as TabsPrimitive from "@radix-ui/react-tabs";
import { CircleUserRound, Power, Scale, Settings2, ShieldCheck, type LucideIcon } from "lucide-react";
import { useEffect, useRef, useState, type MouseEvent, type ReactNode } from "react";
import type { NativeControlStatus, SystemAccess } from "../data/access";
import type { AccountSession } from "../data/account";
import { quitApplication } from "../data/commands";
import type { DesktopSettings, UpdateStatus } from "../data/settings";
import type { Theme } from "../data/theme";
import { scheduleWindowFit } from "../data/window-fit";
import { AccountSection } from "./account-section";
import { ComputerUseSection } from "./computer-use-section";
import { LegalSection } from "./legal-section";
import { SettingsSection } from "./settings-section";
import { SystemAccessSection } from "./system-access-section";
import { Button } from "./ui/button";
import { Tooltip } from "./ui/tooltip";

export type DesktopTabsProps = {
  initialAppVersion: string;
  initialAuth: AccountSession | null;
  initialComputerUseStatus: NativeControlStatus;
  initialSettings: DesktopSettings;
  initialSystemAccess: SystemAccess;
  initialTheme: Theme;
  initialUpdateStatus: UpdateStatus;
};

type TabValue = "account" | "access" | "settings" | "legal";

const tabs: { value: TabValue; label: string; icon: LucideIcon }[] = [
  { value: "account", label: "Account", icon: CircleUserRound },
  { value: "access", label: "Access", icon: ShieldCheck },
  { value: "settings", label: "Settings", icon: Settings2 },
  { value: "legal", label: "Legal", icon: Scale },
];

function TabPage(props: { value: TabValue; selected: TabValue; title: string; paragraph: string; children: ReactNode }) {
  // Pages of other tabs are not kept in the document at all, so their timers and listeners end.
  if (props.value !== props.selected) return null;
  return (
    // Every page holds controls of its own, so the page itself is no Tab stop.
    <TabsPrimitive.Content value={props.value} className="desktop-tab-content" tabIndex={undefined}>
      <div className="desktop-tab-heading">
        <h2>{props.title}</h2>
        <p>{props.paragraph}</p>
      </div>
      {props.children}
    </TabsPrimitive.Content>
  );
}

/**
 * The tab list focuses a pressed tab from script, which browsers take for keyboard focus and ring.
 * Pressing the primary button (without Ctrl) focuses it as a pointer would and selects it.
 */
function selectByPointer(value: TabValue, select: (value: TabValue) => void) {
  return (event: MouseEvent<HTMLButtonElement>) => {
    if (event.button !== 0 || event.ctrlKey) return;
    event.preventDefault();
    event.currentTarget.focus({ focusVisible: false } as FocusOptions);
    select(value);
  };
}

export function QuitButton() {
  return (
    <Tooltip content="Quit Tesselwick" side="top" sideOffset={8} delayDuration={0}>
      <Button
        variant="ghost"
        size="icon"
        aria-label="Quit Tesselwick"
        className="desktop-quit-button"
        onClick={quitApplication}
      >
        <Power aria-hidden="true" />
      </Button>
    </Tooltip>
  );
}

export function DesktopTabs(props: DesktopTabsProps) {
  const [selected, setSelected] = useState<TabValue>("account");
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    scheduleWindowFit();
  }, [selected]);

  return (
    <TabsPrimitive.Root
      className="desktop-tabs"
      orientation="horizontal"
      activationMode="automatic"
      value={selected}
      onValueChange={(value) => setSelected(value as TabValue)}
    >
      <aside className="desktop-tabs-sidebar">
        <TabsPrimitive.List className="desktop-tabs-list" aria-label="Tesselwick preferences" loop>
          {tabs.map(({ value, label, icon: Icon }) => (
            <Tooltip key={value} content={label} side="bottom" sideOffset={6}>
              <TabsPrimitive.Trigger value={value} className="desktop-tabs-trigger" onMouseDown={selectByPointer(value, setSelected)}>
                <Icon aria-hidden="true" />
                {label}
              </TabsPrimitive.Trigger>
            </Tooltip>
          ))}
        </TabsPrimitive.List>
        <QuitButton />
      </aside>

      <TabPage selected={selected} value="account" title="Account" paragraph="Connect your Tesselwick account to authorize this connector.">
        <AccountSection initialAuth={props.initialAuth} />
      </TabPage>
      <TabPage selected={selected} value="access" title="Access" paragraph="Choose what authorized agents can access on this Windows PC.">
        <div className="access-sections">
          <ComputerUseSection initialAccess={props.initialSystemAccess} initialStatus={props.initialComputerUseStatus} />
          <SystemAccessSection initialData={props.initialSystemAccess} />
        </div>
      </TabPage>
      <TabPage selected={selected} value="settings" title="Settings" paragraph="Choose how Tesselwick looks, starts, and stays up to date.">
        <SettingsSection
          initialSettings={props.initialSettings}
          initialTheme={props.initialTheme}
          initialUpdateStatus={props.initialUpdateStatus}
        />
      </TabPage>
      <TabPage selected={selected} value="legal" title="Legal" paragraph="Review product information, privacy terms, and app policies.">
        <LegalSection initialData={props.initialAppVersion} />
      </TabPage>
    </TabsPrimitive.Root>
  );
}
