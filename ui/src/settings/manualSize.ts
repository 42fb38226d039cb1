// The largest manual the program uploads. The page reads the file a part at a time into one
// base64 text (a third larger than the file) and hands it to the native side in one call, which
// the bridge passes on in pieces through a memory file; the web process holds the text and,
// for a while, the parts it was read in, so its memory grows by a few times the file's size.

/** The size limit of a manual, in bytes. */
export const MANUAL_SIZE_LIMIT = 50 * 1024 * 1024;

/** A size in MB with one decimal (bytes under 0.1 MB still show as 0.1 MB). */
function megabytes(bytes: number): string {
  const mb = bytes / (1024 * 1024);
  return `${Math.max(0.1, Math.ceil(mb * 10) / 10).toFixed(1)} MB`;
}

/** Why a file cannot be uploaded as a manual, or null when its size is within the limit. */
export function manualSizeError(size: number, limit: number = MANUAL_SIZE_LIMIT): string | null {
  if (size <= limit) return null;
  return `文件过大：${megabytes(size)}，手册最大 ${limit / (1024 * 1024)} MB`;
}

/** The text form of an error that reading the file gave: its name and its message. */
export function readingErrorText(error: unknown): string {
  if (error instanceof Error || (typeof DOMException !== "undefined" && error instanceof DOMException)) {
    const { name, message } = error as Error;
    return message ? `${name}: ${message}` : name;
  }
  return String(error);
}
