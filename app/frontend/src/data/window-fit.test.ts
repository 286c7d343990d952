// @vitest-environment jsdom
import { describe, expect, test } from "vitest";
import { FakeShell, Reject } from "../testing/fake-shell";
import { computeFit, fitWindowToContent, type FitInputs, type Monitor } from "./window-fit";

const monitor = (scaleFactor: number, top: number, height: number): Monitor => ({
  scaleFactor,
  workArea: { position: { x: 0, y: top }, size: { width: 1920, height } },
});

const base: FitInputs = {
  outerSize: { width: 960, height: 680 },
  outerPosition: { x: 100, y: 80 },
  scaleFactor: 1,
  monitor: monitor(1, 0, 1040),
  paddings: 104,
  viewportHeight: 650,
  contentScrollHeight: 300,
};

describe("window fit arithmetic", () => {
  test.each<[string, Partial<FitInputs>, { width: number; height: number } | null]>([
    ["shrinks to a short page plus paddings and frame", {}, { width: 960, height: 434 }],
    ["grows for a long page", { contentScrollHeight: 700 }, { width: 960, height: 834 }],
    ["rounds the content up before adding the frame", { contentScrollHeight: 300.2 }, { width: 960, height: 435 }],
    ["caps at the bottom of the work area", { contentScrollHeight: 2000 }, { width: 960, height: 960 }],
    ["takes the wanted height without a monitor", { contentScrollHeight: 2000, monitor: null }, { width: 960, height: 2134 }],
    ["leaves a window within one pixel alone", { contentScrollHeight: 545.5 }, null],
    ["resizes at exactly one pixel", { contentScrollHeight: 547 }, { width: 960, height: 681 }],
    [
      "uses the window's scale for its size and the monitor's for the cap",
      { outerSize: { width: 1920, height: 1360 }, scaleFactor: 2, outerPosition: { x: 0, y: 150 }, monitor: monitor(1.5, 0, 1500), contentScrollHeight: 2000 },
      { width: 960, height: 900 },
    ],
  ])("%s", (_name, change, expected) => {
    expect(computeFit({ ...base, ...change })).toEqual(expected);
  });

  test.each<[string, Partial<FitInputs>, number]>([
    // At the viewport of 650 the top padding is 32.5; the frame is 30.
    ["shrinking to the least top padding", { paddings: 32.5 + 56, contentScrollHeight: 300 }, 300 + 28 + 56 + 30],
    ["growing where the padding follows the height", { paddings: 32.5 + 56, contentScrollHeight: 531 }, 618 + 30],
    ["growing to the most top padding", { paddings: 32.5 + 56, contentScrollHeight: 1000 }, 1000 + 48 + 56 + 30],
  ])("the top padding at the new height: %s", (_name, change, height) => {
    const topPadding = { least: 28, percent: 5, most: 48 };
    const fit = computeFit({ ...base, monitor: null, topPadding, ...change })!;
    expect(fit.height).toBe(height);
    const viewport = height - 30;
    const top = Math.min(Math.max(28, viewport / 20), 48);
    expect(viewport).toBe(Math.ceil(change.contentScrollHeight! + top + 56));
  });

  test("a window whose top is below its work area gets a cap of zero or less", () => {
    expect(computeFit({ ...base, outerPosition: { x: 0, y: 1100 } })).toEqual({ width: 960, height: -60 });
  });
});

describe("fitWindowToContent", () => {
  test("does nothing without the page elements", async () => {
    const shell = new FakeShell();
    document.body.innerHTML = `<main class="desktop-window"></main>`;
    await fitWindowToContent(shell.invoke);
    expect(shell.calls).toEqual([]);
  });

  test("reads geometry in parallel, then sets a logical size; a failed query sets nothing", async () => {
    document.body.innerHTML = `<main class="desktop-window" style="padding-top: 48px; padding-bottom: 56px"><div class="desktop-content"></div></main>`;
    Object.defineProperty(document.querySelector(".desktop-content")!, "scrollHeight", { value: 300 });
    const shell = new FakeShell({ outerSize: { width: 960, height: 680 }, outerPosition: { x: 0, y: 0 }, scaleFactor: 1, monitor: null });
    const reads = ["plugin:window|outer_size", "plugin:window|outer_position", "plugin:window|scale_factor", "plugin:window|current_monitor"];
    await fitWindowToContent(shell.invoke);
    const frame = 680 - window.innerHeight;
    expect(shell.names().slice(0, 4).sort()).toEqual([...reads].sort());
    expect(shell.calls[0]!.args).toEqual({ label: "main" });
    expect(shell.calls[4]).toEqual({ cmd: "plugin:window|set_size", args: { label: "main", value: { Logical: { width: 960, height: 404 + frame } } } });

    shell.calls.length = 0;
    shell.handlers["plugin:window|current_monitor"] = () => {
      throw new Reject("monitor query failed");
    };
    await expect(fitWindowToContent(shell.invoke)).resolves.toBeUndefined();
    expect(shell.names()).not.toContain("plugin:window|set_size");
  });
});
