import { primitive } from "./primitive";

// An ordered message stream from the native side to a page callback. The native side calls the
// callback with {index, message} for each message and finally with {index, end: true}; messages
// are handed to `onmessage` in index order, an early one waiting for those before it. The
// callback is dropped once the end mark has come and every message before it was handed on.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  #next = 0;
  #pending = new Map<number, T>();
  #endIndex: number | null = null;
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.id = primitive().transformCallback((raw) => this.#receive(raw));
  }

  #receive(raw: unknown): void {
    if (this.#closed || typeof raw !== "object" || raw === null) return;
    const item = raw as { index?: unknown; message?: unknown; end?: unknown };
    if (typeof item.index !== "number") return;
    if (item.end === true) {
      this.#endIndex = item.index;
    } else {
      this.#pending.set(item.index, item.message as T);
    }
    while (this.#pending.has(this.#next)) {
      const message = this.#pending.get(this.#next) as T;
      this.#pending.delete(this.#next);
      this.#next += 1;
      this.onmessage(message);
    }
    if (this.#endIndex !== null && this.#next >= this.#endIndex) this.close();
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#pending.clear();
    primitive().unregisterCallback(this.id);
  }

  /** The form in which a channel travels as a command argument. */
  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}
