import { useRef, useState } from "react";
import { errorText, invoke, type NicknameMapRecord } from "../bridge";
import { useLoadOnMount, useMountedRef } from "../shared/mountLoad";
import { submitWith } from "../shared/submit";
import { mergeNickname } from "./nicknames";

function ArrowIcon() {
  return (
    <svg
      width={16}
      height={16}
      viewBox="0 0 24 24"
      fill="none"
      stroke="var(--kv-text-muted)"
      strokeWidth={1.5}
      strokeLinecap="round"
      aria-hidden="true"
      style={{ flexShrink: 0 }}
    >
      <path d="M5 12h14" />
    </svg>
  );
}

/** The table that maps chat nicknames to full names, shared by every project. */
export function NicknameSection() {
  const [maps, setMaps] = useState<NicknameMapRecord[]>([]);
  const [nickname, setNickname] = useState("");
  const [realName, setRealName] = useState("");
  const [error, setError] = useState<string | null>(null);
  // One save at a time: an Enter pressed again while it runs sends nothing.
  const [adding, setAdding] = useState(false);
  const addRunning = useRef(false);
  const mounted = useMountedRef();

  useLoadOnMount(() => invoke("feishu_fetch_nickname_maps"), setMaps);

  const handleAddNickname = async () => {
    if (addRunning.current) return;
    setError(null);
    const nick = nickname.trim();
    const name = realName.trim();
    if (nick === "" || name === "") {
      setError("昵称和真实姓名都不能为空");
      return;
    }
    addRunning.current = true;
    setAdding(true);
    try {
      const saved = await invoke("feishu_save_nickname_map", { nickname: nick, realName: name });
      if (!mounted.current) return;
      setMaps((list) => mergeNickname(list, saved));
      setNickname("");
      setRealName("");
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      addRunning.current = false;
      if (mounted.current) setAdding(false);
    }
  };

  // One delete at a time: a second press, on this row or another, sends nothing while it runs.
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const deleteRunning = useRef(false);
  const handleDeleteNickname = async (recordId: string) => {
    if (deleteRunning.current) return;
    deleteRunning.current = true;
    setDeletingId(recordId);
    setError(null);
    try {
      await invoke("feishu_delete_nickname_map", { recordId });
      if (mounted.current) setMaps((list) => list.filter((entry) => entry.record_id !== recordId));
    } catch (e) {
      if (mounted.current) setError(errorText(e));
    } finally {
      deleteRunning.current = false;
      if (mounted.current) setDeletingId(null);
    }
  };

  return (
    <section className="kv-settings-section">
      <h2 className="kv-settings-section-title">处理人昵称映射</h2>
      {/* A deleted row's focus goes to the row now in its place, else to the fields. */}
      <div
        className="kv-card kv-focus-holder"
        data-focus-holder
        tabIndex={-1}
        style={{ padding: 24, display: "flex", flexDirection: "column", gap: 16 }}
      >
        <div style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>
          将对话中的昵称/显示名映射为真实姓名，所有项目共享。AI 提取处理人和提报人时会自动转换。
        </div>
        <form style={{ display: "flex", alignItems: "center", gap: 8 }} onSubmit={submitWith(handleAddNickname)}>
          <input
            className="kv-modal-input kv-nickname-input"
            style={{ flex: 1 }}
            placeholder="昵称/显示名，如：老王"
            value={nickname}
            onChange={(event) => setNickname(event.target.value)}
          />
          <input
            className="kv-modal-input kv-real-name-input"
            style={{ flex: 1 }}
            placeholder="真实姓名，如：王建国"
            value={realName}
            onChange={(event) => setRealName(event.target.value)}
          />
          <button
            type="submit"
            className="kv-btn kv-btn-primary kv-btn-sm"
            disabled={adding || nickname.trim() === "" || realName.trim() === ""}
          >
            添加
          </button>
        </form>
        {error !== null && <div className="kv-modal-error">{error}</div>}
        {maps.length === 0 ? (
          <div style={{ fontSize: 13, color: "var(--kv-text-muted)" }}>
            暂无映射，添加后 AI 提取时会自动将昵称转换为真实姓名。
          </div>
        ) : (
          <div data-focus-list="nicknames" style={{ display: "flex", flexDirection: "column", gap: 8 }}>
            {maps.map((entry) => (
              <div
                key={entry.record_id}
                data-focus-item
                className="kv-nickname-row"
                data-record-id={entry.record_id}
                // Columns shared by every row: a long nickname wraps in its own column and the
                // full names start at one line whatever the nickname.
                style={{
                  display: "grid",
                  gridTemplateColumns: "minmax(100px, 40%) 16px minmax(0, 1fr) auto",
                  alignItems: "center",
                  gap: 8,
                  fontSize: 14,
                }}
              >
                <span
                  className="kv-nickname-row-nickname"
                  style={{ minWidth: 0, overflowWrap: "anywhere", color: "var(--kv-text-primary)" }}
                >
                  {entry.nickname}
                </span>
                <ArrowIcon />
                <span
                  className="kv-nickname-row-real-name"
                  style={{ minWidth: 0, overflowWrap: "anywhere", color: "var(--kv-text-primary)" }}
                >
                  {entry.real_name}
                </span>
                <button
                  type="button"
                  className="kv-nickname-delete"
                  // Named by its row: "删除" alone does not say which mapping it removes.
                  aria-label={`删除 ${entry.nickname} → ${entry.real_name}`}
                  aria-disabled={deletingId !== null || undefined}
                  style={{
                    background: "none",
                    border: "none",
                    cursor: deletingId !== null ? "default" : "pointer",
                    color: "var(--kv-coral)",
                    opacity: deletingId !== null && deletingId !== entry.record_id ? 0.5 : 1,
                    fontSize: 13,
                    padding: "2px 6px",
                    flexShrink: 0,
                  }}
                  onClick={() => void handleDeleteNickname(entry.record_id)}
                >
                  {deletingId === entry.record_id ? "删除中…" : "删除"}
                </button>
              </div>
            ))}
          </div>
        )}
      </div>
    </section>
  );
}
