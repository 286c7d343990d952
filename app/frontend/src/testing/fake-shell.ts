/**
 * Installs a stand-in of the desktop shell on the jsdom window, speaking the bridge protocol: JSON
 * messages in, answers through the page's resolver. Modules that use the bridge must be imported
 * after this runs.
 */
export type FakeCall = { id: number; cmd: string; args: Record<string, any> };
export type FakeHandler = (args: Record<string, any>) => unknown;

export class Rejection {
  constructor(readonly value: unknown) {}
}

export function installFakeShell(handlers: Record<string, FakeHandler> = {}) {
  const calls: FakeCall[] = [];
  const table: Record<string, FakeHandler> = { ...handlers };
  const w = window as any;
  w.__TESSELWICK_SHELL__ = true;
  w.webkit = {
    messageHandlers: {
      tesselwick: {
        postMessage(text: string) {
          const call = JSON.parse(text) as FakeCall;
          calls.push(call);
          queueMicrotask(async () => {
            const handler = table[call.cmd];
            try {
              if (!handler) throw new Rejection(`Command ${call.cmd} not found`);
              w.__TESSELWICK_IPC__.resolve(call.id, true, (await handler(call.args)) ?? null);
            } catch (error) {
              w.__TESSELWICK_IPC__.resolve(call.id, false, error instanceof Rejection ? error.value : String(error));
            }
          });
        },
      },
    },
  };
  return {
    calls,
    handlers: table,
    names: () => calls.map((c) => c.cmd),
    emit: (channel: number, message: unknown) => w.__TESSELWICK_IPC__.emit(channel, message),
  };
}

export function jsonResponse(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}
