// Times of the record editor, in the computer's local time zone.

function pad2(n: number): string {
  return String(n).padStart(2, "0");
}

/**
 * The local date and time of Unix seconds as a datetime-local value (YYYY-MM-DDTHH:MM, seconds
 * dropped); 0, a missing value or one that is not a number gives the current local time.
 */
export function toDateTimeLocal(seconds?: number | null): string {
  const usable = typeof seconds === "number" && Number.isFinite(seconds) && seconds !== 0;
  const date = usable ? new Date(seconds * 1000) : new Date();
  if (Number.isNaN(date.getTime())) return toDateTimeLocal(0);
  return (
    `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}` +
    `T${pad2(date.getHours())}:${pad2(date.getMinutes())}`
  );
}

/**
 * Reads a time text as the web view's date reading does (YYYY-MM-DDTHH:MM with or without
 * seconds is local time, with Z or an offset that instant, a date alone midnight UTC) and gives
 * whole Unix seconds, rounded down; null when the text names no date and time.
 */
export function readTimeText(text: string): number | null {
  const ms = new Date(text).getTime();
  if (Number.isNaN(ms)) return null;
  return Math.floor(ms / 1000);
}

/**
 * The `submittedAt` of a save: the current time for an empty time text (as a batch card without
 * a time is saved: 0 would store the record as of 1970, at the end of the list and outside every
 * insight period), null for a text that cannot be read (which must not reach the command: the
 * bridge would refuse it only after earlier writes).
 */
export function submittedAtOf(timeText: string, nowMs: number = Date.now()): number | null {
  if (timeText === "") return Math.floor(nowMs / 1000);
  return readTimeText(timeText);
}

/** The message shown when the time text cannot be read; nothing is written then. */
export function unreadableTimeMessage(timeText: string): string {
  return `提报时间无法识别：「${timeText}」，请重新选择提报时间`;
}

/**
 * An extracted time as the time field holds it: a text the date reading understands (with an
 * offset, or a date alone) becomes its local date and time, so the field shows what a save
 * stores; a text it cannot read stays as it is, and the save then says so.
 */
export function extractedTimeText(text: string): string {
  const seconds = readTimeText(text);
  return seconds === null ? text : toDateTimeLocal(seconds);
}
