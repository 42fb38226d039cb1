/** A transient message: shown as success for "success", as an error for any other type. */
export interface ToastMessage {
  text: string;
  type: "success" | "error";
}

export const TOAST_DURATION_MS = 3000;
