import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

const focusable = "button:not(:disabled), [href], input:not(:disabled), [tabindex]";

/**
 * Keeps keyboard focus in an area whose focused control a render removes (a button that turns
 * into a badge, a row that goes): the browser would drop focus to the body and the next Tab would
 * start from the top. Focus moves to `target()`, or else to what now stands first in the area.
 */
export function useFocusHandoff<T extends HTMLElement>(target?: () => HTMLElement | null): RefObject<T | null> {
  const area = useRef<T>(null);
  // The element that lost focus to nowhere, and whether focus was last inside the area: a
  // browser may remove a focused element without telling it.
  const left = useRef<Element | null>(null);
  const within = useRef(false);
  const targetRef = useRef(target);
  targetRef.current = target;

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    // A removed element still reports itself connected while its blur runs; the render that
    // follows tells a removal from the user moving away.
    const out = (event: FocusEvent) => {
      const next = event.relatedTarget as Node | null;
      left.current = next === null ? (event.target as Element) : null;
      within.current = next === null || element.contains(next);
    };
    const into = () => {
      left.current = null;
      within.current = true;
    };
    element.addEventListener("focusout", out);
    element.addEventListener("focusin", into);
    return () => {
      element.removeEventListener("focusout", out);
      element.removeEventListener("focusin", into);
    };
  }, []);

  useLayoutEffect(() => {
    const element = area.current;
    const gone = left.current;
    left.current = null;
    if (!element || !within.current) return;
    if (gone?.isConnected) {
      within.current = false;
      return;
    }
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const next = targetRef.current?.() ?? element.querySelector<HTMLElement>(focusable) ?? element.querySelector<HTMLElement>("*");
    if (!next) return;
    if (!next.matches(focusable)) next.tabIndex = -1;
    next.focus({ preventScroll: true });
  });

  return area;
}
