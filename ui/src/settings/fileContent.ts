// Reading a chosen file for the upload: its bytes as standard base64, through the engine's data
// URLs, a part of the file at a time.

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

function readPart(part: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(dataUrlBase64(typeof reader.result === "string" ? reader.result : ""));
    reader.onerror = () => reject(reader.error ?? new Error("读取文件失败"));
    reader.readAsDataURL(part);
  });
}

/** Reads the whole file; rejects with the reading error. */
export async function readFileBase64(file: Blob, partBytes: number = READ_PART_BYTES): Promise<string> {
  // Joined as the parts come (the engine keeps such a text as its parts until it is read):
  // joining them all at the end held the page for a tenth of a second with a large manual.
  let whole = "";
  for (let at = 0; at < file.size; at += partBytes) {
    whole += await readPart(file.slice(at, Math.min(file.size, at + partBytes)));
  }
  return whole;
}
