/**
 * The one stand-in of the desktop shell, shared by the unit tests and the browser tests: a state,
 * a table of command handlers answering from it, and the calls it was sent. How calls reach it
 * differs: `invoke` for code that takes an invoke function, `installFakeShell` on a jsdom window
 * speaking the bridge protocol, and the browser harness through the page.
 */
import type { Command, CommandResult, Invoke, WindowsAccessStatus } from "../data/commands";

/** A command rejection carrying the shell's error value (normally a plain text). */
export class Reject {
  constructor(readonly value: unknown) {}
}

export type Call = { cmd: string; args: Record<string, any> };
export type Handler = (args: Record<string, any>, shell: FakeShell) => unknown;

export type ShellState = {
  version: string;
  development: boolean;
  token: string | null;
  connectionEnabled: boolean;
  identity: { id: string; ownerUserId: string | null };
  computerUse: { state: string; progress: null; error: string | null; version: string | null; protocolVersion: number };
  windowsAccess: WindowsAccessStatus;
  openAtLogin: boolean;
  store: Record<string, unknown>;
  update: { rid: number; version: string } | null;
  outerSize: { width: number; height: number };
  outerPosition: { x: number; y: number };
  scaleFactor: number;
  monitor: unknown;
};

export function defaultState(): ShellState {
  return {
    version: "0.3.26",
    development: false,
    token: null,
    connectionEnabled: false,
    identity: { id: "connector-6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b", ownerUserId: null },
    computerUse: { state: "ready", progress: null, error: null, version: "0.3.26", protocolVersion: 1 },
    windowsAccess: {
      elevated: false,
      canElevate: true,
      interactiveDesktop: true,
      screenCapture: true,
      uiAutomation: true,
      inputSynthesis: true,
    },
    openAtLogin: false,
    store: { automaticUpdates: false },
    update: null,
    outerSize: { width: 960, height: 680 },
    outerPosition: { x: 100, y: 80 },
    scaleFactor: 1,
    monitor: {
      name: "test",
      scaleFactor: 1,
      position: { x: 0, y: 0 },
      size: { width: 1920, height: 1080 },
      workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1040 } },
    },
  };
}

export class FakeShell {
  readonly calls: Call[] = [];
  readonly state: ShellState;
  readonly handlers: Record<string, Handler>;
  readonly listeners = new Map<number, { event: string; channel: number }>();
  private nextListener = 1;

  /** `defaults: false` starts with an empty table: every command not scripted is unknown. */
  constructor(state: Partial<ShellState> = {}, handlers: Record<string, Handler> = {}, options: { defaults?: boolean } = {}) {
    this.state = { ...defaultState(), ...state };
    this.handlers = { ...(options.defaults === false ? {} : this.defaultHandlers()), ...handlers };
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Answers one call as the shell does: `[true, result]` or `[false, error value]`; other throws propagate. */
  async answer(cmd: string, args: Record<string, any>): Promise<[boolean, unknown]> {
    const handler = this.handlers[cmd];
    try {
      if (!handler) throw new Reject(`Command ${cmd} not found`);
      return [true, (await handler(args, this)) ?? null];
    } catch (error) {
      if (error instanceof Reject) return [false, error.value];
      throw error;
    }
  }

  /** Calls the table directly, arguments as given (channels stay objects); rejects with the error value. */
  readonly invoke: Invoke = async <C extends Command>(cmd: C, args?: unknown): Promise<CommandResult<C>> => {
    this.calls.push({ cmd, args: args as Record<string, any> });
    const [ok, value] = await this.answer(cmd, (args ?? {}) as Record<string, any>);
    if (!ok) throw value;
    return value as CommandResult<C>;
  };

  private defaultHandlers(): Record<string, Handler> {
    const s = () => this.state;
    return {
      "plugin:app|version": () => s().version,
      is_development: () => s().development,
      read_connector_session: () => s().token,
      clear_connector_session: () => {
        s().token = null;
      },
      get_connection_enabled: () => s().connectionEnabled,
      set_connection_enabled: (args) => {
        if (typeof args.enabled !== "boolean") throw new Reject("invalid args `enabled` for command `set_connection_enabled`");
        s().connectionEnabled = args.enabled;
        return args.enabled;
      },
      read_connector_identity: () => s().identity,
      get_system_access_platform: () => "windows",
      get_registered_connector_name: () => "Tesselwick for Windows",
      await_connector_authorization: () => {
        s().token = "session-token-1";
        return null;
      },
      get_open_at_login: () => s().openAtLogin,
      set_open_at_login: (args) => {
        s().openAtLogin = args.enabled as boolean;
        return s().openAtLogin;
      },
      refresh_computer_use: () => null,
      get_computer_use_status: () => s().computerUse,
      get_windows_access_status: () => s().windowsAccess,
      request_windows_administrator_access: () => false,
      "plugin:process|exit": () => null,
      "plugin:process|restart": () => null,
      "plugin:opener|open_url": () => null,
      "plugin:store|load": () => 7,
      "plugin:store|get": (args) => {
        const key = args.key as string;
        return key in s().store ? [s().store[key], true] : [null, false];
      },
      "plugin:store|set": (args) => {
        s().store[args.key as string] = args.value;
      },
      "plugin:updater|check": () => s().update,
      "plugin:updater|download_and_install": () => null,
      "plugin:window|outer_size": () => s().outerSize,
      "plugin:window|outer_position": () => s().outerPosition,
      "plugin:window|scale_factor": () => s().scaleFactor,
      "plugin:window|current_monitor": () => s().monitor,
      "plugin:window|set_size": (args) => {
        const size = (args.value as { Logical: { width: number; height: number } }).Logical;
        s().outerSize = { width: size.width * s().scaleFactor, height: size.height * s().scaleFactor };
      },
      "plugin:event|listen": (args) => {
        const id = this.nextListener++;
        this.listeners.set(id, { event: args.event as string, channel: (args.handler as { __channel__: number }).__channel__ });
        return id;
      },
      "plugin:event|unlisten": (args) => {
        this.listeners.delete(args.eventId as number);
      },
    };
  }
}

/**
 * Puts a fake with an empty table on the jsdom window, speaking the bridge protocol: JSON messages
 * in, answers through the page's resolver on a later microtask.
 */
export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const shell = new FakeShell({}, handlers, { defaults: false });
  const w = window as any;
  w.__TESSELWICK_SHELL__ = true;
  w.webkit = {
    messageHandlers: {
      tesselwick: {
        postMessage(text: string) {
          const call = JSON.parse(text) as Call & { id: number };
          shell.calls.push({ cmd: call.cmd, args: call.args });
          queueMicrotask(async () => {
            let answer: [boolean, unknown];
            try {
              answer = await shell.answer(call.cmd, call.args);
            } catch (error) {
              answer = [false, String(error)];
            }
            w.__TESSELWICK_IPC__.resolve(call.id, ...answer);
          });
        },
      },
    },
  };
  return shell;
}

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}
