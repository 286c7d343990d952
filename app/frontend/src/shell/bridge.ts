/*
 * Shell bridge: the only way this page talks to the desktop shell.
 *
 * 1. Flag. Before any script of a page runs, the shell defines
 *      window.__TESSELWICK_SHELL__ = true
 *    (a user script injected at document start, top frame only). `isInsideShell` is true exactly
 *    when that property is the boolean true.
 *
 * 2. Invocation. The page posts one JSON *text* per call to the script message handler
 *    "tesselwick":
 *      window.webkit.messageHandlers.tesselwick.postMessage('{"id":7,"cmd":"...","args":{...}}')
 *    - id:   positive integer, unique per document (counts up from 1)
 *    - cmd:  the command name, matched exactly ("get_connection_enabled", "plugin:app|version")
 *    - args: a JSON object of named arguments; {} when the command takes none
 *
 * 3. Answer. The shell answers every id exactly once, on the page's main loop, by evaluating
 *      window.__TESSELWICK_IPC__.resolve(id, ok, value)
 *    - ok true:  value is the command's JSON result (null for "no result")
 *    - ok false: value is the error value; for application commands and shell refusals it is a
 *      JSON string with the plain text, e.g. "Command plugin:window|close not allowed by ACL"
 *    value is written as a JSON literal into the script text (JSON is valid JavaScript).
 *    The promise returned by `invokeCommand` resolves with the result, or rejects with the error
 *    value exactly as given (a string stays a string, never wrapped in an Error).
 *    Unknown ids and repeated answers are ignored.
 *
 * 4. Channels. An argument that is a channel is sent as {"__channel__": n}, n a positive integer
 *    unique per document. The shell delivers each message on it, in order, by evaluating
 *      window.__TESSELWICK_IPC__.emit(n, message)
 *    and, for a command that streams into a channel, emits every message before its answer.
 *    Used by "plugin:updater|download_and_install" (argument "onEvent") with the messages
 *      {"event":"Started","data":{"contentLength":<integer or null>}}
 *      {"event":"Progress","data":{"chunkLength":<integer>}}
 *      {"event":"Finished"}
 *
 * 5. Events. "plugin:event|listen" takes {"event": name, "target": {"kind":"Window","label":"main"},
 *    "handler": <channel>} and answers the listener id (integer). For every occurrence the shell
 *    emits {"event": name, "id": <listener id>, "payload": <JSON>} on that channel until
 *    "plugin:event|unlisten" {"event": name, "eventId": <listener id>} has been answered.
 *    Window "main" raises "vorra://focus" and "vorra://blur" (payload null).
 *
 * Outside the shell `invokeCommand` rejects with an Error and posts nothing.
 *
 * Only data/ calls this module; everything else reaches the shell through data/commands.ts.
 * Importing it does nothing: the receiver is put on the window when the app starts or, at the
 * latest, by the first call or channel.
 */

declare global {
  interface Window {
    __TESSELWICK_SHELL__?: unknown;
    __TESSELWICK_IPC__?: {
      resolve(id: number, ok: boolean, value: unknown): void;
      emit(channel: number, message: unknown): void;
    };
    webkit?: { messageHandlers?: Record<string, { postMessage(message: string): void } | undefined> };
  }
}

export const messageHandlerName = "tesselwick";

type Pending = { resolve(value: unknown): void; reject(error: unknown): void };

const pending = new Map<number, Pending>();
const channels = new Map<number, (message: unknown) => void>();
let nextCallId = 1;
let nextChannelId = 1;

export function isInsideShell(): boolean {
  return typeof window !== "undefined" && window.__TESSELWICK_SHELL__ === true;
}

/** A page-side receiver for messages the shell streams back (progress, events). */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    startBridge();
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, (message) => this.onmessage(message as T));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

/** Puts the receiver for the shell's answers on the window; later calls do nothing. */
export function startBridge(): void {
  if (typeof window === "undefined" || window.__TESSELWICK_IPC__) return;
  Object.defineProperty(window, "__TESSELWICK_IPC__", {
    value: Object.freeze({
      resolve(id: number, ok: boolean, value: unknown) {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(value);
        else call.reject(value);
      },
      emit(channel: number, message: unknown) {
        channels.get(channel)?.(message);
      },
    }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
}

export function invokeCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isInsideShell()) {
    return Promise.reject(new Error(`Cannot run ${cmd}: the page is not running inside Tesselwick.`));
  }
  const handler = window.webkit?.messageHandlers?.[messageHandlerName];
  if (!handler) {
    return Promise.reject(new Error(`Cannot run ${cmd}: the Tesselwick shell bridge is missing.`));
  }
  startBridge();
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      handler.postMessage(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
}

export type ShellEvent<T = unknown> = { event: string; id: number; payload: T };

/** Subscribes to a shell event of window "main"; resolves to the function that unsubscribes. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => void,
): Promise<() => Promise<void>> {
  const channel = new Channel<ShellEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invokeCommand<number>("plugin:event|listen", {
      event,
      target: { kind: "Window", label: "main" },
      handler: channel,
    });
  } catch (error) {
    channel.close();
    throw error;
  }
  return async () => {
    channel.close();
    await invokeCommand("plugin:event|unlisten", { event, eventId });
  };
}
