// The AI settings the page starts from before the stored ones arrive, and the model rule of a
// fetched model list.

/**
 * The default AI endpoint: the same base URL the native side stores by default, handed to the
 * interface's build (VITE_KAVRO_DEFAULT_AI_ENDPOINT, from the build setting
 * KAVRO_DEFAULT_AI_ENDPOINT); the build setting's own default when the build has none.
 */
export const DEFAULT_AI_ENDPOINT: string =
  (import.meta.env.VITE_KAVRO_DEFAULT_AI_ENDPOINT as string | undefined) || "http://127.0.0.1:54321";

export const DEFAULT_AI_MODEL = "deepseek-chat";

/** The model after a model list arrived: the current one when listed, else the list's first. */
export function modelAfterList(models: readonly string[], current: string): string {
  if (models.includes(current) || models.length === 0) return current;
  return models[0];
}
