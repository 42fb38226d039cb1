import { describe, expect, it } from "vitest";
import { FakeBridge } from "../test/fakeBridge";
import { Channel, errorText, invoke, listen, type DownloadEvent } from ".";

describe("invoke", () => {
  it("sends the name and an empty object when no arguments are given", async () => {
    const bridge = new FakeBridge().answer("feishu_fetch_projects", []).install();
    await expect(invoke("feishu_fetch_projects")).resolves.toEqual([]);
    expect(bridge.calls).toEqual([{ cmd: "feishu_fetch_projects", args: {} }]);
  });

  it("resolves a command without a value with null", async () => {
    new FakeBridge().answer("feishu_logout", undefined).install();
    await expect(invoke("feishu_logout")).resolves.toBeNull();
  });

  it.each([
    ["a text", "项目名称已存在", "项目名称已存在"],
    ["an Error", new Error("boom"), "boom"],
    ["an object", { code: 1 }, '{"code":1}'],
  ])("rejects with the plain text when the native side rejects with %s", async (_, value, text) => {
    new FakeBridge().on("feishu_delete_project", () => Promise.reject(value)).install();
    await expect(invoke("feishu_delete_project", { recordId: "p1" })).rejects.toBe(text);
  });

  it("rejects with a text when the primitive is missing", async () => {
    await expect(invoke("feishu_logout")).rejects.toMatch(/window.__KAVRO__/);
  });

  it("passes a channel as a reference to its callback", async () => {
    const bridge = new FakeBridge().answer("plugin:updater|download_and_install", null).install();
    const channel = new Channel<DownloadEvent>();
    await invoke("plugin:updater|download_and_install", { onEvent: channel, rid: 7 });
    expect(bridge.calls[0].args).toEqual({ onEvent: { __channel__: channel.id }, rid: 7 });
  });
});

describe("listen", () => {
  it("registers a callback, hands it the event record and stops in two steps", async () => {
    const bridge = new FakeBridge().install();
    const seen: unknown[] = [];
    const unlisten = await listen("deep-link://new-url", (e) => seen.push(e.payload));
    const listenCall = bridge.callsOf("plugin:event|listen")[0];
    expect(listenCall).toEqual({
      event: "deep-link://new-url",
      target: { kind: "Any" },
      handler: expect.any(Number),
    });
    bridge.emit("deep-link://new-url", ["kavro://x"]);
    expect(seen).toEqual([["kavro://x"]]);

    await unlisten();
    expect(bridge.callbacks.has(listenCall.handler as number)).toBe(false);
    expect(bridge.callsOf("plugin:event|unlisten")).toEqual([
      { event: "deep-link://new-url", eventId: 100 },
    ]);
    await unlisten();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("drops its callback when the shell refuses the listener", async () => {
    const bridge = new FakeBridge().fail("plugin:event|listen", "Command plugin:event|listen not allowed by ACL").install();
    await expect(listen("x", () => {})).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(bridge.callbacks.size).toBe(0);
  });
});

describe("Channel", () => {
  it("hands messages on in index order and drops its callback after the end mark", () => {
    const bridge = new FakeBridge().install();
    const got: number[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    const send = bridge.callbacks.get(channel.id)!;
    send({ index: 1, message: 11 });
    expect(got).toEqual([]);
    send({ index: 0, message: 10 });
    send({ index: 3, end: true });
    expect(got).toEqual([10, 11]);
    expect(bridge.callbacks.has(channel.id)).toBe(true);
    send({ index: 2, message: 12 });
    expect(got).toEqual([10, 11, 12]);
    expect(bridge.callbacks.has(channel.id)).toBe(false);
  });
});

describe("errorText", () => {
  it.each([
    ["text", "text"],
    [null, "null"],
    [undefined, "undefined"],
    [5, "5"],
  ])("writes %j as %j", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});
