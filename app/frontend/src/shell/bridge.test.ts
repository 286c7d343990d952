// @vitest-environment jsdom
import { describe, expect, test } from "vitest";

const w = window as any;
const posted: string[] = [];

describe("outside the shell", () => {
  test("invokeCommand rejects with an Error and posts nothing", async () => {
    const { invokeCommand, isInsideShell } = await import("./bridge");
    expect(isInsideShell()).toBe(false);
    w.__TESSELWICK_SHELL__ = "yes";
    expect(isInsideShell()).toBe(false);
    await expect(invokeCommand("get_connection_enabled")).rejects.toBeInstanceOf(Error);
    expect(posted).toEqual([]);
  });
});

describe("inside the shell", () => {
  test("posts one JSON text per call and settles through the resolver", async () => {
    const { Channel, invokeCommand, isInsideShell } = await import("./bridge");
    w.__TESSELWICK_SHELL__ = true;
    w.webkit = { messageHandlers: { tesselwick: { postMessage: (text: string) => posted.push(text) } } };
    expect(isInsideShell()).toBe(true);

    const ok = invokeCommand("set_connection_enabled", { enabled: true });
    const refused = invokeCommand("plugin:window|close");
    const failed = invokeCommand("plugin:store|load", { path: "settings.json" });
    const first = JSON.parse(posted[0]!);
    const second = JSON.parse(posted[1]!);
    const third = JSON.parse(posted[2]!);
    expect(first).toEqual({ id: first.id, cmd: "set_connection_enabled", args: { enabled: true } });
    expect(second).toEqual({ id: first.id + 1, cmd: "plugin:window|close", args: {} });

    w.__TESSELWICK_IPC__.resolve(second.id, false, "Command plugin:window|close not allowed by ACL");
    w.__TESSELWICK_IPC__.resolve(first.id, true, true);
    w.__TESSELWICK_IPC__.resolve(first.id, false, "late second answer is ignored");
    w.__TESSELWICK_IPC__.resolve(9999, true, null);
    w.__TESSELWICK_IPC__.resolve(third.id, false, { message: "odd value" });
    await expect(ok).resolves.toBe(true);
    await expect(refused).rejects.toBe("Command plugin:window|close not allowed by ACL");
    await expect(failed).rejects.toEqual({ message: "odd value" });

    const received: unknown[] = [];
    const channel = new Channel((m) => received.push(m));
    void invokeCommand("plugin:updater|download_and_install", { onEvent: channel, rid: 3 });
    const streamed = JSON.parse(posted[3]!);
    expect(streamed.args).toEqual({ onEvent: { __channel__: channel.id }, rid: 3 });
    w.__TESSELWICK_IPC__.emit(channel.id, { event: "Finished" });
    channel.close();
    w.__TESSELWICK_IPC__.emit(channel.id, { event: "Finished" });
    expect(received).toEqual([{ event: "Finished" }]);
  });

  test("listen subscribes with a channel and unlisten ends delivery", async () => {
    const { listen } = await import("./bridge");
    posted.length = 0;
    const events: unknown[] = [];
    const subscribing = listen("vorra://focus", (e) => events.push(e));
    const call = JSON.parse(posted[0]!);
    expect(call.cmd).toBe("plugin:event|listen");
    expect(call.args).toEqual({ event: "vorra://focus", target: { kind: "Window", label: "main" }, handler: { __channel__: expect.any(Number) } });
    w.__TESSELWICK_IPC__.resolve(call.id, true, 41);
    const stop = await subscribing;
    w.__TESSELWICK_IPC__.emit(call.args.handler.__channel__, { event: "vorra://focus", id: 41, payload: null });
    const stopping = stop();
    const unlisten = JSON.parse(posted[1]!);
    expect(unlisten).toMatchObject({ cmd: "plugin:event|unlisten", args: { event: "vorra://focus", eventId: 41 } });
    w.__TESSELWICK_IPC__.resolve(unlisten.id, true, null);
    await stopping;
    w.__TESSELWICK_IPC__.emit(call.args.handler.__channel__, { event: "vorra://focus", id: 41, payload: null });
    expect(events).toEqual([{ event: "vorra://focus", id: 41, payload: null }]);
  });

  test("a refused listen rejects with the shell's text", async () => {
    const { listen } = await import("./bridge");
    posted.length = 0;
    const subscribing = listen("vorra://blur", () => {});
    w.__TESSELWICK_IPC__.resolve(JSON.parse(posted[0]!).id, false, "Command plugin:event|listen not allowed by ACL");
    await expect(subscribing).rejects.toBe("Command plugin:event|listen not allowed by ACL");
  });
});
