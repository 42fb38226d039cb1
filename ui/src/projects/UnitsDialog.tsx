import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type UnitRecord } from "../bridge";
import { Modal, useDialogFrame } from "../shared/Modal";
import { submitWith } from "../shared/submit";

interface UnitsDialogProps {
  projectId: string;
  projectName: string;
  onClose: () => void;
}

const textButton = {
  padding: "4px 8px",
  fontSize: 13,
  cursor: "pointer",
} as const;

interface RenameRowProps {
  text: string;
  onText: (text: string) => void;
  saving: boolean;
  onSave: () => void;
  onCancel: () => void;
}

/** A unit's row in rename mode: its name in a field, 保存 and 取消. */
function RenameRow({ text, onText, saving, onSave, onCancel }: RenameRowProps) {
  const frame = useDialogFrame();
  const row = useRef<HTMLFormElement>(null);
  return (
    <form
      ref={row}
      data-unit-rename
      style={{ display: "flex", alignItems: "center", gap: 8, padding: "6px 0" }}
      onSubmit={submitWith(onSave)}
    >
      <input
        className="kv-modal-input"
        aria-label="单位名称"
        value={text}
        autoFocus
        onChange={(event) => onText(event.target.value)}
        onKeyDown={(event) => {
          // Escape leaves the rename, as its 取消 does (asking first when the name was
          // changed); the next one closes the dialog.
          if (event.key === "Escape" && !event.nativeEvent.isComposing) {
            event.preventDefault();
            frame.leave(onCancel, row.current);
          }
        }}
      />
      <button type="submit" className="kv-btn kv-btn-sm kv-btn-primary" disabled={saving}>
        {saving ? "保存中…" : "保存"}
      </button>
      <button type="button" className="kv-btn kv-btn-sm kv-btn-secondary" onClick={onCancel}>
        取消
      </button>
    </form>
  );
}

interface UnitRowProps {
  unit: UnitRecord;
  deletingId: string | null;
  onRename: () => void;
  onDelete: () => void;
}

/** A unit's row: its name, 编辑 and 删除. */
function UnitRow({ unit, deletingId, onRename, onDelete }: UnitRowProps) {
  const frame = useDialogFrame();
  return (
    <div
      style={{
        display: "flex",
        alignItems: "center",
        gap: 4,
        padding: "6px 0",
        borderBottom: "1px solid var(--kv-border)",
      }}
    >
      <span style={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>{unit.name}</span>
      <button
        type="button"
        style={{ ...textButton, color: "var(--kv-text-secondary)" }}
        onClick={(event) => {
          // Another unit's rename open with a changed name: the frame asks before it is dropped,
          // as Escape in it does.
          const open = event.currentTarget.closest(".kv-modal")?.querySelector("[data-unit-rename]");
          if (open) frame.leave(onRename, open);
          else onRename();
        }}
      >
        编辑
      </button>
      <button
        type="button"
        style={{ ...textButton, color: "var(--kv-coral)" }}
        disabled={deletingId !== null}
        onClick={onDelete}
      >
        {deletingId === unit.record_id ? "删除中…" : "删除"}
      </button>
    </div>
  );
}

/** Lists a project's units and adds, renames and deletes them. */
export function UnitsDialog({ projectId, projectName, onClose }: UnitsDialogProps) {
  const [units, setUnits] = useState<UnitRecord[]>([]);
  const [loading, setLoading] = useState(true);
  const [newName, setNewName] = useState("");
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const [error, setError] = useState<string | null>(null);
  // Each action has its own busy flag: a second press while it runs does nothing (a double
  // click on "+ 新增" would otherwise create the unit twice). The refs answer at once, before
  // the disabled buttons are drawn.
  const [adding, setAdding] = useState(false);
  const [savingRename, setSavingRename] = useState(false);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const addingRef = useRef(false);
  const savingRenameRef = useRef(false);
  const deletingRef = useRef(false);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setUnits(await invoke("feishu_fetch_units", { projectId }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [projectId]);

  useEffect(() => {
    void load();
  }, [load]);

  const add = async () => {
    const name = newName.trim();
    if (!name || addingRef.current) return;
    addingRef.current = true;
    setAdding(true);
    setError(null);
    try {
      await invoke("feishu_create_unit", { projectId, name, description: "" });
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      addingRef.current = false;
      setAdding(false);
    }
    setNewName("");
    await load();
  };

  const saveRename = async (recordId: string) => {
    const name = renameText.trim();
    if (!name || savingRenameRef.current) return;
    savingRenameRef.current = true;
    setSavingRename(true);
    setError(null);
    try {
      await invoke("feishu_update_unit", { projectId, recordId, name, description: "" });
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      savingRenameRef.current = false;
      setSavingRename(false);
    }
    setRenamingId(null);
    await load();
  };

  const remove = async (recordId: string) => {
    if (deletingRef.current) return;
    deletingRef.current = true;
    setDeletingId(recordId);
    setError(null);
    try {
      await invoke("feishu_delete_unit", { recordId });
    } catch (e) {
      setError(errorText(e));
      return;
    } finally {
      deletingRef.current = false;
      setDeletingId(null);
    }
    await load();
  };

  return (
    // What is typed in the fields the frame sees by itself: closing with a new name or a
    // changed rename asks first. While an add, a rename or a delete runs, the dialog stays
    // (and takes no Enter) until it has ended, so that a failure is shown with what was typed.
    <Modal
      title={`编辑单位 — ${projectName}`}
      onClose={onClose}
      busy={adding || savingRename || deletingId !== null}
    >
      {loading ? (
        <div style={{ textAlign: "center", color: "var(--kv-text-muted)", padding: "16px 0" }}>
          加载中...
        </div>
      ) : (
        <>
          {units.length === 0 ? (
            <div style={{ color: "var(--kv-text-muted)", fontSize: 13 }}>暂无关联单位</div>
          ) : (
            // Kept at its height when a long error text makes the body scroll, instead of being
            // squeezed out of sight.
            <div style={{ maxHeight: "40vh", overflowY: "auto", flexShrink: 0 }}>
              {units.map((unit) =>
                unit.record_id === renamingId ? (
                  <RenameRow
                    key={unit.record_id}
                    text={renameText}
                    onText={setRenameText}
                    saving={savingRename}
                    onSave={() => saveRename(unit.record_id)}
                    onCancel={() => setRenamingId(null)}
                  />
                ) : (
                  <UnitRow
                    key={unit.record_id}
                    unit={unit}
                    deletingId={deletingId}
                    onRename={() => {
                      setRenamingId(unit.record_id);
                      setRenameText(unit.name);
                    }}
                    onDelete={() => void remove(unit.record_id)}
                  />
                ),
              )}
            </div>
          )}
          <form
            style={{ display: "flex", alignItems: "center", gap: 8, marginTop: 8 }}
            onSubmit={submitWith(add)}
          >
            {/* Back after each reload of the list, ready for the next name. */}
            <input
              className="kv-modal-input"
              placeholder="新增单位名称"
              aria-label="新增单位名称"
              value={newName}
              autoFocus
              onChange={(event) => setNewName(event.target.value)}
            />
            <button type="submit" className="kv-btn kv-btn-primary" disabled={!newName.trim() || adding}>
              {adding ? "新增中…" : "+ 新增"}
            </button>
          </form>
          {error && <div className="kv-modal-error">{error}</div>}
        </>
      )}
    </Modal>
  );
}
