import { vi } from "vitest";

// A stand-in for ResizeObserver (jsdom has none and lays nothing out): tests report a new
// content width of the watched boxes.
export class FakeResizeObserver {
  static all: FakeResizeObserver[] = [];
  readonly watched: Element[] = [];
  disconnected = false;

  constructor(readonly callback: ResizeObserverCallback) {
    FakeResizeObserver.all.push(this);
  }

  observe(target: Element) {
    this.watched.push(target);
  }
  unobserve() {}
  disconnect() {
    this.disconnected = true;
  }

  /** Reports to every live observer that each box it watches is now `width` px wide inside. */
  static resize(width: number) {
    for (const o of FakeResizeObserver.all.filter((x) => !x.disconnected)) {
      const entries = o.watched.map((target) => ({ target, contentRect: { width } }) as unknown as ResizeObserverEntry);
      o.callback(entries, o as unknown as ResizeObserver);
    }
  }

  static install() {
    FakeResizeObserver.all = [];
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  }
}
