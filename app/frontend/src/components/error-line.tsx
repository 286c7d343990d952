import type { ReactNode, Ref } from "react";

/**
 * A polite live region that stays in the document while its content comes and goes: a screen
 * reader announces a change inside a region it knows, not a region that appears with its text.
 * It draws no box of its own, so an empty one changes no layout.
 */
export function LiveRegion(props: { children: ReactNode; ref?: Ref<HTMLDivElement> }) {
  return (
    <div className="live-region" aria-live="polite" ref={props.ref}>
      {props.children}
    </div>
  );
}

/** An error line (absent while there is no text), announced when it appears or changes. */
export function ErrorLine(props: { text: string }) {
  return <LiveRegion>{props.text && <p className="panel-error">{props.text}</p>}</LiveRegion>;
}

/** Says a message to a screen reader without showing it; each message replaces the one before. */
export function Announcer(props: { message: { id: number; text: string } | null }) {
  return (
    <div className="sr-only-text" aria-live="polite">
      {props.message && <p key={props.message.id}>{props.message.text}</p>}
    </div>
  );
}
