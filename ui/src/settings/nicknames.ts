import type { NicknameMapRecord } from "../bridge";

/**
 * The list after a saved nickname map came back: every entry of the same nickname gives way to
 * the saved record, and the list is sorted by nickname in the user's locale.
 */
export function mergeNickname(
  list: readonly NicknameMapRecord[],
  saved: NicknameMapRecord,
): NicknameMapRecord[] {
  return [...list.filter((entry) => entry.nickname !== saved.nickname), saved].sort((a, b) =>
    a.nickname.localeCompare(b.nickname),
  );
}
