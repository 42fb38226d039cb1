// Reading a chosen file for the upload: its bytes as standard base64, a part of the file at a
// time: each part's bytes encoded by the engine (Uint8Array's toBase64), or, in an engine
// without it, through a data URL.

/**
 * The base64 part of a data URL: the text after the first comma. The engines write an empty
 * file as "data:" without a comma, which is empty content.
 */
export function dataUrlBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? "" : dataUrl.slice(comma + 1);
}

/**
 * The bytes read at a time: a multiple of 3, so that the parts' base64 texts joined are the
 * whole file's. Each part's text is made in a task of its own; the whole of a large manual at
 * once kept the page from drawing for as long as it took.
 */
export const READ_PART_BYTES = 3 * 1024 * 1024;

type Base64Encoder = (this: Uint8Array) => string;

/** The engine's own encoder, where it has one. */
function engineEncoder(): Base64Encoder | undefined {
  const f = (Uint8Array.prototype as Uint8Array & { toBase64?: unknown }).toBase64;
  return typeof f === "function" ? (f as Base64Encoder) : undefined;
}

function read<T>(start: (reader: FileReader) => void, result: (reader: FileReader) => T): Promise<T> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(result(reader));
    reader.onerror = () => reject(reader.error ?? new Error("读取文件失败"));
    start(reader);
  });
}

// A part's base64: its bytes encoded directly where the engine can, which leaves the engine
// fewer and smaller texts to collect than a data URL (its prefix, its copy of the text).
function readPart(part: Blob, encode: Base64Encoder | undefined): Promise<string> {
  if (encode !== undefined) {
    return read(
      (r) => r.readAsArrayBuffer(part),
      (r) => (r.result instanceof ArrayBuffer ? encode.call(new Uint8Array(r.result)) : ""),
    );
  }
  return read(
    (r) => r.readAsDataURL(part),
    (r) => dataUrlBase64(typeof r.result === "string" ? r.result : ""),
  );
}

/** Reads the whole file; rejects with the reading error. */
export async function readFileBase64(file: Blob, partBytes: number = READ_PART_BYTES): Promise<string> {
  const encode = engineEncoder();
  // Joined as the parts come (the engine keeps such a text as its parts until it is read):
  // joining them all at the end held the page for a tenth of a second with a large manual.
  let whole = "";
  for (let at = 0; at < file.size; at += partBytes) {
    whole += await readPart(file.slice(at, Math.min(file.size, at + partBytes)), encode);
  }
  return whole;
}
