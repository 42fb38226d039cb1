// The saved-user check, started before the first render so that the command's round trip
// overlaps React's start instead of following it. The sign-in hook takes it once; without an
// early start (a remount, the tests) the hook asks itself.
import { invoke, type CommandResult } from "../bridge";

type SavedUser = CommandResult<"feishu_get_saved_user">;

let early: Promise<SavedUser> | null = null;

export function startSavedUserCheck(): void {
  if (early !== null) return;
  early = invoke("feishu_get_saved_user");
  // Handled where it is taken; this keeps an early failure from counting as unhandled.
  early.catch(() => {});
}

export function takeSavedUserCheck(): Promise<SavedUser> {
  const p = early ?? invoke("feishu_get_saved_user");
  early = null;
  return p;
}
