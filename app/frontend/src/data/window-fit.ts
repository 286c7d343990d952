import { invoke as invokeShell, type Invoke, type Monitor, type PhysicalPosition, type PhysicalSize } from "./commands";

export type { Monitor } from "./commands";

export type FitInputs = {
  outerSize: PhysicalSize;
  outerPosition: PhysicalPosition;
  scaleFactor: number;
  monitor: Monitor | null;
  paddings: number;
  viewportHeight: number;
  contentScrollHeight: number;
};

/** The logical size to request, or null when the window already fits within a pixel. */
export function computeFit(inputs: FitInputs): { width: number; height: number } | null {
  const width = inputs.outerSize.width / inputs.scaleFactor;
  const height = inputs.outerSize.height / inputs.scaleFactor;
  const frame = height - inputs.viewportHeight;
  const wanted = Math.ceil(inputs.contentScrollHeight + inputs.paddings) + frame;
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
    const size = computeFit({
      outerSize,
      outerPosition,
      scaleFactor,
      monitor,
      paddings: parseFloat(style.paddingTop) + parseFloat(style.paddingBottom),
      viewportHeight: doc.defaultView!.innerHeight,
      contentScrollHeight: content.scrollHeight,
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
