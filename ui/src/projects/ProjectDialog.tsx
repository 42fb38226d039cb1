import { useRef, useState } from "react";
import { errorText, invoke, type ProjectSummary } from "../bridge";
import { Modal } from "../shared/Modal";

interface ProjectDialogProps {
  /** The project to edit; absent to create one. */
  project?: ProjectSummary;
  onClose: () => void;
  /** After a save: the project created (absent after an edit). */
  onCreated: (created?: ProjectSummary) => void;
}

// A long error text makes the body scroll; the fields above it keep their height instead of
// being squeezed to fit.
const keepHeight = { flexShrink: 0 } as const;

/** Creates a project, or renames one and changes its description. */
export function ProjectDialog({ project, onClose, onCreated }: ProjectDialogProps) {
  const editing = project !== undefined;
  const [name, setName] = useState(project?.name ?? "");
  const [description, setDescription] = useState(project?.description ?? "");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Set at once: a second Enter before the next drawing saves nothing twice.
  const running = useRef(false);
  const save = async () => {
    if (!name.trim() || running.current) return;
    running.current = true;
    setSaving(true);
    setError(null);
    try {
      let created: ProjectSummary | undefined;
      if (project) {
        await invoke("feishu_update_project", {
          recordId: project.record_id,
          name: name.trim(),
          description: description.trim(),
        });
      } else {
        created = await invoke("feishu_create_project", {
          name: name.trim(),
          description: description.trim(),
        });
      }
      onCreated(created);
      onClose();
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
    } finally {
      running.current = false;
    }
  };

  let saveLabel = editing ? "保存" : "创建项目";
  if (saving) saveLabel = editing ? "正在保存…" : "正在创建…";

  return (
    <Modal
      title={editing ? "编辑项目" : "新建项目"}
      onClose={onClose}
      onSubmit={save}
      // The frame sees what is typed in the fields; while the save runs, closing drops nothing.
      busy={saving}
      footer={
        <>
          <button
            type="button"
            className="kv-btn kv-btn-secondary"
            disabled={saving}
            onClick={() => onClose()}
          >
            取消
          </button>
          <button type="submit" className="kv-btn kv-btn-primary" disabled={saving || !name.trim()}>
            {saveLabel}
          </button>
        </>
      }
    >
      <label className="kv-modal-label" htmlFor="kv-project-name">
        项目名称
      </label>
      <input
        id="kv-project-name"
        className="kv-modal-input"
        placeholder="输入项目名称"
        value={name}
        disabled={saving}
        style={keepHeight}
        onChange={(event) => setName(event.target.value)}
      />
      <label className="kv-modal-label" htmlFor="kv-project-description">
        项目描述
      </label>
      <textarea
        id="kv-project-description"
        className="kv-modal-textarea"
        placeholder="输入项目描述（可选）"
        rows={4}
        value={description}
        disabled={saving}
        style={keepHeight}
        onChange={(event) => setDescription(event.target.value)}
      />
      {error && <div className="kv-modal-error">{error}</div>}
    </Modal>
  );
}
