import * as RadioGroupPrimitive from "@radix-ui/react-radio-group";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Download, LogIn, Monitor, Moon, Sun, SunMoon, type LucideIcon } from "lucide-react";
import { useEffect, useId, useRef, type ReactNode } from "react";
import { queryKeys } from "../data/query-client";
import { queries, settingsService } from "../data/services";
import { updateStatusText, type DesktopSettings, type UpdateStatus } from "../data/settings";
import { themeStore, type Theme } from "../data/theme";
import { failureText } from "../failure";
import { LiveRegion } from "./error-line";
import { Button } from "./ui/button";
import { Checkbox } from "./ui/checkbox";
import { useFocusHandoff } from "./ui/focus-handoff";
import { Tooltip } from "./ui/tooltip";

const themeChoices: { value: Theme; label: string; icon: LucideIcon }[] = [
  { value: "system", label: "System", icon: Monitor },
  { value: "light", label: "Light", icon: Sun },
  { value: "dark", label: "Dark", icon: Moon },
];

const updateFailedText = "The update check failed. Your current version will keep running.";

function SettingRow(props: { icon: LucideIcon; title: string; description: ReactNode; children: ReactNode; live?: boolean }) {
  const Icon = props.icon;
  return (
    <div className="app-item">
      <span className="app-item-icon">
        <Icon aria-hidden="true" />
      </span>
      <div className="app-item-copy">
        <p className="app-item-title">{props.title}</p>
        <p className="app-item-description" aria-live={props.live ? "polite" : undefined}>
          {props.description}
        </p>
      </div>
      <div className="app-item-action">{props.children}</div>
    </div>
  );
}

export function SettingsSection(props: {
  initialSettings: DesktopSettings;
  initialTheme: Theme;
  initialUpdateStatus: UpdateStatus;
}) {
  const headingId = useId();
  const client = useQueryClient();
  const theme = useQuery({ ...queries.theme, initialData: props.initialTheme });
  const settings = useQuery({ ...queries.desktopSettings, initialData: props.initialSettings });
  const updateStatus = useQuery({ ...queries.desktopUpdateStatus, initialData: props.initialUpdateStatus });

  useEffect(() => {
    // Another document's choice reaches the store while this tab is away, not the entry.
    void themeStore()
      .get()
      .then((current) => client.setQueryData(queryKeys.theme, current));
    return themeStore().subscribe((next) => client.setQueryData(queryKeys.theme, next));
  }, [client]);

  const changeTheme = useMutation({ mutationFn: (next: Theme) => themeStore().set(next) });
  const automaticUpdates = useMutation({
    mutationFn: (enabled: boolean) => settingsService().setAutomaticUpdates(enabled),
    onSuccess: (_, enabled) =>
      client.setQueryData<DesktopSettings>(queryKeys.desktopSettings, (previous) => ({
        automaticUpdates: enabled,
        openAtLogin: previous?.openAtLogin ?? true,
      })),
  });
  const openAtLogin = useMutation({
    mutationFn: (enabled: boolean) => settingsService().setOpenAtLogin(enabled),
    onSuccess: (answer) =>
      client.setQueryData<DesktopSettings>(queryKeys.desktopSettings, (previous) => ({
        automaticUpdates: previous?.automaticUpdates ?? true,
        openAtLogin: answer,
      })),
  });

  const showErrorRow = settings.isError || automaticUpdates.isError || updateStatus.data.state === "error";
  const errorText = failureText(settings.error) || failureText(automaticUpdates.error) || updateFailedText;

  // A pressed Retry goes with its row; the automatic-updates box it was about takes the focus.
  const updatesBox = useRef<HTMLButtonElement>(null);
  const errorArea = useFocusHandoff<HTMLDivElement>(() => updatesBox.current);

  const retry = () => {
    if (automaticUpdates.isError && automaticUpdates.variables !== undefined) {
      automaticUpdates.mutate(automaticUpdates.variables);
    } else {
      void settingsService().checkForUpdates();
    }
  };

  return (
    <section className="app-settings" aria-labelledby={headingId}>
      <div className="section-heading-row">
        <h3 id={headingId} className="section-heading">
          Settings
        </h3>
      </div>

      <SettingRow icon={SunMoon} title="Theme" description="App appearance">
        <RadioGroupPrimitive.Root
          className="theme-radio-group"
          aria-label="Theme"
          orientation="horizontal"
          value={theme.data}
          aria-disabled={changeTheme.isPending || undefined}
          onValueChange={(value) => {
            if (!changeTheme.isPending) changeTheme.mutate(value as Theme);
          }}
        >
          {themeChoices.map(({ value, label, icon: Icon }) => (
            <Tooltip key={value} content={label} side="bottom" sideOffset={6}>
              <RadioGroupPrimitive.Item id={`theme-${value}`} value={value} className="theme-radio-item">
                <Icon aria-hidden="true" />
                <span className="sr-only-text">{label}</span>
              </RadioGroupPrimitive.Item>
            </Tooltip>
          ))}
        </RadioGroupPrimitive.Root>
      </SettingRow>

      <SettingRow icon={Download} title="Automatic updates" description={updateStatusText(updateStatus.data)} live>
        <Checkbox
          ref={updatesBox}
          aria-label="Automatic updates"
          checked={settings.data.automaticUpdates}
          onCheckedChange={(checked) => automaticUpdates.mutate(checked === true)}
        />
      </SettingRow>

      <SettingRow icon={LogIn} title="Open at login" description="Start Tesselwick when you sign in">
        <Checkbox
          aria-label="Open at login"
          checked={settings.data.openAtLogin}
          pending={settings.isFetching || openAtLogin.isPending}
          onCheckedChange={(checked) => openAtLogin.mutate(checked === true)}
        />
      </SettingRow>

      <LiveRegion ref={errorArea}>
        {showErrorRow && (
          <div className="panel-error-row">
            <span>{errorText}</span>
            <Button variant="outline" size="sm" onClick={retry}>
              Retry
            </Button>
          </div>
        )}
      </LiveRegion>
    </section>
  );
}
