// Reading a chosen file for the upload: its bytes as standard base64, through the engine's data URL.

/**
 * The base64 part of a data URL: the text after the first comma. The engines write an empty
 * file as "data:" without a comma, which is empty content.
 */
export function dataUrlBase64(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  return comma < 0 ? "" : dataUrl.slice(comma + 1);
}

/** Reads the whole file; rejects with the reading error. */
export function readFileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(dataUrlBase64(typeof reader.result === "string" ? reader.result : ""));
    reader.onerror = () => reject(reader.error ?? new Error("读取文件失败"));
    reader.readAsDataURL(file);
  });
}
