// The largest manual the program uploads. The page reads the file whole and hands it to the
// native side in one call (as base64, a third larger); far above this size the web view runs
// out of memory on the way, and well before that the page and the native side's immediate
// commands wait for seconds while the text is handed over.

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
