import { act, render, screen } from "@testing-library/react";
import { Suspense } from "react";
import { describe, expect, it, vi } from "vitest";
import { lazyScreen, preloadWhenIdle } from "./lazyScreen";

function Greeting({ name }: { name: string }) {
  return <p>你好 {name}</p>;
}

/** A chunk load that the test settles by hand. */
function manualLoad() {
  let settle!: (ok: boolean) => void;
  const load = vi.fn(
    () =>
      new Promise<typeof Greeting>((resolve, reject) => {
        settle = (ok) => (ok ? resolve(Greeting) : reject(new Error("chunk failed")));
      }),
  );
  return { load, settle: (ok: boolean) => settle(ok) };
}

describe("a screen in a chunk of its own", () => {
  it("shows the fallback until its chunk arrives, then the screen with its props", async () => {
    const { load, settle } = manualLoad();
    const Screen = lazyScreen(load);
    render(
      <Suspense fallback={<p>等待</p>}>
        <Screen name="张三" />
      </Suspense>,
    );
    expect(screen.getByText("等待")).toBeInTheDocument();
    await act(async () => settle(true));
    expect(await screen.findByText("你好 张三")).toBeInTheDocument();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("renders at once, without the fallback, once preloaded; the chunk is loaded once", async () => {
    const { load, settle } = manualLoad();
    const Screen = lazyScreen(load);
    const first = Screen.preload();
    const second = Screen.preload();
    settle(true);
    await Promise.all([first, second]);
    render(
      <Suspense fallback={<p>等待</p>}>
        <Screen name="李四" />
      </Suspense>,
    );
    expect(screen.getByText("你好 李四")).toBeInTheDocument();
    expect(screen.queryByText("等待")).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("tries a failed load again on the next preload", async () => {
    const attempts: ((ok: boolean) => void)[] = [];
    const load = vi.fn(
      () =>
        new Promise<typeof Greeting>((resolve, reject) => {
          attempts.push((ok) => (ok ? resolve(Greeting) : reject(new Error("chunk failed"))));
        }),
    );
    const Screen = lazyScreen(load);
    const failed = Screen.preload();
    attempts[0](false);
    await expect(failed).rejects.toThrow("chunk failed");
    const again = Screen.preload();
    attempts[1](true);
    await again;
    expect(load).toHaveBeenCalledTimes(2);
    render(<Screen name="王五" />);
    expect(screen.getByText("你好 王五")).toBeInTheDocument();
  });
});

describe("loading the later screens when the page is idle", () => {
  it("loads none before the page is idle and none after a cancel; a failure is not thrown", async () => {
    vi.useFakeTimers();
    try {
      const ok = { preload: vi.fn(() => Promise.resolve()) };
      const failing = { preload: vi.fn(() => Promise.reject(new Error("chunk failed"))) };
      const cancel = preloadWhenIdle([ok, failing]);
      expect(ok.preload).not.toHaveBeenCalled();
      cancel();
      await vi.runAllTimersAsync();
      expect(ok.preload).not.toHaveBeenCalled();

      preloadWhenIdle([ok, failing]);
      await vi.runAllTimersAsync();
      expect(ok.preload).toHaveBeenCalledTimes(1);
      expect(failing.preload).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
