import { invoke as invokeShell, type Invoke, type Monitor, type PhysicalPosition, type PhysicalSize } from "./commands";

export type { Monitor } from "./commands";

/** The page's top padding as a share of the viewport height, held between two bounds. */
export type TopPadding = { least: number; percent: number; most: number };

export type FitInputs = {
  outerSize: PhysicalSize;
  outerPosition: PhysicalPosition;
  scaleFactor: number;
  monitor: Monitor | null;
  paddings: number;
  viewportHeight: number;
  contentScrollHeight: number;
  /** Given when the top padding follows the viewport height; `paddings` holds it at the current one. */
  topPadding?: TopPadding;
};

/**
 * The viewport height that holds the content and its paddings exactly. The top padding grows and
 * shrinks with the viewport, so the paddings measured now are not those at the height asked for:
 * the height is the one that fits itself (the padding moves by a twentieth of a change, so a few
 * rounds settle it).
 */
function fittingViewport(inputs: FitInputs): number {
  let height = Math.ceil(inputs.contentScrollHeight + inputs.paddings);
  const top = inputs.topPadding;
  if (!top) return height;
  const current = Math.min(Math.max(top.least, (top.percent / 100) * inputs.viewportHeight), top.most);
  const rest = inputs.contentScrollHeight + inputs.paddings - current;
  for (let round = 0; round < 16; round++) {
    const next = Math.ceil(rest + Math.min(Math.max(top.least, (top.percent / 100) * height), top.most));
    if (next === height) break;
    height = next;
  }
  return height;
}

/** The logical size to request, or null when the window already fits within a pixel. */
export function computeFit(inputs: FitInputs): { width: number; height: number } | null {
  const width = inputs.outerSize.width / inputs.scaleFactor;
  const height = inputs.outerSize.height / inputs.scaleFactor;
  const frame = height - inputs.viewportHeight;
  const wanted = fittingViewport(inputs) + frame;
  let cap = wanted;
  if (inputs.monitor) {
    const m = inputs.monitor;
    const s = m.scaleFactor;
    cap = (m.workArea.position.y + m.workArea.size.height) / s - inputs.outerPosition.y / s;
  }
  const next = Math.min(wanted, cap);
  if (Math.abs(next - height) < 1) return null;
  return { width, height: next };
}

const label = "main";

export async function fitWindowToContent(invoke: Invoke = invokeShell, doc: Document = document): Promise<void> {
  const page = doc.querySelector<HTMLElement>(".desktop-window");
  const content = doc.querySelector<HTMLElement>(".desktop-content");
  if (!page || !content) return;
  try {
    const [outerSize, outerPosition, scaleFactor, monitor] = await Promise.all([
      invoke("plugin:window|outer_size", { label }),
      invoke("plugin:window|outer_position", { label }),
      invoke("plugin:window|scale_factor", { label }),
      invoke("plugin:window|current_monitor"),
    ]);
    const style = doc.defaultView!.getComputedStyle(page);
    const length = (name: string) => parseFloat(style.getPropertyValue(name));
    const topPadding = {
      least: length("--desktop-window-top-least"),
      percent: length("--desktop-window-top-percent"),
      most: length("--desktop-window-top-most"),
    };
    const size = computeFit({
      outerSize,
      outerPosition,
      scaleFactor,
      monitor,
      paddings: parseFloat(style.paddingTop) + parseFloat(style.paddingBottom),
      viewportHeight: doc.defaultView!.innerHeight,
      contentScrollHeight: content.scrollHeight,
      topPadding: Object.values(topPadding).every(Number.isFinite) ? topPadding : undefined,
    });
    if (size) await invoke("plugin:window|set_size", { label, value: { Logical: size } });
  } catch {
    // A window that cannot be measured or resized keeps its size.
  }
}

/** Runs the fit two frames later, once the newly selected page has been laid out. */
export function scheduleWindowFit(win: Window = window): void {
  win.requestAnimationFrame(() => {
    win.requestAnimationFrame(() => {
      void fitWindowToContent();
    });
  });
}
