import { describe, expect, test } from "vitest";
import { computerUseAction, computerUseDescription, toSystemAccess, type NativeControlStatus } from "./access";

const windows = (on: boolean, extra: Partial<Parameters<typeof toSystemAccess>[0]> = {}) => ({
  elevated: false,
  canElevate: true,
  interactiveDesktop: on,
  screenCapture: on,
  uiAutomation: on,
  inputSynthesis: on,
  ...extra,
});
const status = (state: NativeControlStatus["state"], version: string | null = "0.3.26"): NativeControlStatus => ({
  state,
  progress: null,
  error: null,
  version,
  protocolVersion: 1,
});

describe("system access record", () => {
  test("maps the Windows access status field by field", () => {
    expect(
      toSystemAccess({ elevated: true, canElevate: false, interactiveDesktop: false, screenCapture: true, uiAutomation: false, inputSynthesis: true }),
    ).toEqual({
      accessibility: false,
      administrator: true,
      canElevate: false,
      eventSynthesizing: true,
      fullDiskAccess: false,
      platform: "windows",
      screenRecording: true,
      supported: true,
    });
  });
});

describe("computer use row", () => {
  test.each([
    [
      "locked desktop while ready",
      status("ready"),
      windows(false),
      "Grant all required permissions below to make this tool ready. Missing: Screen Recording, Accessibility, Event Synthesizing. Engine 0.3.26.",
    ],
    [
      "one missing permission",
      status("ready", null),
      windows(true, { uiAutomation: false }),
      "Grant all required permissions below to make this tool ready. Missing: Accessibility.",
    ],
    ["ready", status("ready"), windows(true), "Built into Tesselwick and available to authorized agents. Engine 0.3.26."],
    ["failed probe", status("failed"), windows(false), "Built into Tesselwick and available to authorized agents. Engine 0.3.26."],
    ["no version", status("checking", null), windows(true), "Built into Tesselwick and available to authorized agents."],
  ])("%s", (_name, s, w, text) => {
    expect(computerUseDescription(s, toSystemAccess(w))).toBe(text);
  });

  test.each([
    ["ready", false, true, "ready"],
    ["ready", true, true, "ready"],
    ["ready", true, false, "permission-required"],
    ["checking", false, true, "checking"],
    ["failed", true, true, "checking"],
    ["failed", false, true, "retry"],
  ] as const)("state %s, retry in flight %s, all granted %s shows %s", (state, retrying, granted, action) => {
    expect(computerUseAction(status(state), toSystemAccess(windows(granted)), retrying)).toBe(action);
  });
});
