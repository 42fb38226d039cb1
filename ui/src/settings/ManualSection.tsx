import { useRef, useState } from "react";
import { errorText, invoke, type ManualRecord, type ProjectSummary } from "../bridge";
import { useLoadOnMount, useMountedRef } from "../shared/mountLoad";
import { submitWith } from "../shared/submit";
import type { FocusKeeper } from "../shared/useFocusKeeper";
import { readFileBase64 } from "./fileContent";
import { manualSizeError, readingErrorText } from "./manualSize";

/** Resolves once the page has painted: a busy label is seen before a long read or hand-over. */
function afterPaint(): Promise<void> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
  });
}

/**
 * The manuals of a chosen project, and the upload of a new one. While an upload runs its card
 * holds the focus of 上传手册 (disabled meanwhile), and gives it back to the button when that is
 * enabled again (a failed upload); after an upload the button stays disabled until a new file
 * is chosen, so the focus goes to the new file field, where the next upload starts.
 */
export function ManualSection({ focus }: { focus: FocusKeeper }) {
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [manuals, setManuals] = useState<ManualRecord[]>([]);
  const [loadingManuals, setLoadingManuals] = useState(false);
  const [projectId, setProjectId] = useState("");
  const [title, setTitle] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [uploading, setUploading] = useState(false);
  const [uploadError, setUploadError] = useState<string | null>(null);
  // A new key gives a fresh file field, so the same file can be chosen again after an upload.
  const [fileFieldKey, setFileFieldKey] = useState(0);
  const card = useRef<HTMLDivElement>(null);
  const fileField = useRef<HTMLInputElement>(null);
  const mounted = useMountedRef();
  // The newest list request wins when a reload after an upload meets a load of the button; a
  // project chosen anew drops the list shown and any load under way.
  const loadGeneration = useRef(0);
  // The project the list shown was loaded for.
  const [listedFor, setListedFor] = useState<string | null>(null);

  useLoadOnMount(() => invoke("feishu_fetch_projects"), setProjects);

  const loadManuals = async (forProject: string) => {
    if (forProject === "") return;
    const generation = ++loadGeneration.current;
    setLoadingManuals(true);
    try {
      const list = await invoke("fetch_manuals", { projectId: forProject });
      if (mounted.current && generation === loadGeneration.current) {
        setManuals(list);
        setListedFor(forProject);
      }
    } catch {
      // The list keeps what it showed.
    } finally {
      if (mounted.current && generation === loadGeneration.current) setLoadingManuals(false);
    }
  };

  const trimmedTitle = title.trim();

  const handleUploadManual = async () => {
    if (!file || trimmedTitle === "" || projectId === "") return;
    const forProject = projectId;
    // Refused before anything is read: a file above the limit would fail only after it had
    // been read whole, with the page stopped meanwhile.
    const tooLarge = manualSizeError(file.size);
    if (tooLarge) {
      setUploadError(tooLarge);
      return;
    }
    setUploading(true);
    setUploadError(null);
    try {
      await afterPaint();
      let fileContent: string;
      try {
        fileContent = await readFileBase64(file);
      } catch (e) {
        throw readingErrorText(e);
      }
      await afterPaint();
      await invoke("upload_manual", {
        fileContent,
        fileName: file.name,
        title: trimmedTitle,
        projectId: forProject,
      });
      if (!mounted.current) return;
      setTitle("");
      setFile(null);
      // 上传手册's focus, held by the card meanwhile (a focus in the title field stays there).
      if (document.activeElement === card.current) focus.expect(() => fileField.current);
      setFileFieldKey((key) => key + 1);
      // The upload's project's list, named as such under whatever project is chosen now.
      await loadManuals(forProject);
    } catch (e) {
      console.error("上传手册失败:", e);
      if (mounted.current) setUploadError(errorText(e));
    } finally {
      if (mounted.current) setUploading(false);
    }
  };

  return (
    <section className="kv-settings-section">
      <h2 className="kv-settings-section-title">手册管理</h2>
      <div
        ref={card}
        className="kv-card kv-focus-holder"
        data-focus-holder
        tabIndex={-1}
        style={{ padding: 24, display: "flex", flexDirection: "column", gap: 16 }}
      >
        <div style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>
          上传手册后，后台会异步切块并生成向量，供问答功能检索。
        </div>
        <div style={{ display: "flex", gap: 8 }}>
          <select
            className="kv-select kv-manual-project"
            style={{ flex: 1 }}
            value={projectId}
            onChange={(event) => {
              const next = event.target.value;
              setProjectId(next);
              if (next === listedFor) return;
              loadGeneration.current++;
              setLoadingManuals(false);
              setManuals([]);
              setListedFor(null);
            }}
          >
            <option value="">选择项目</option>
            {projects.map((project) => (
              <option key={project.record_id} value={project.record_id}>
                {project.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="kv-btn kv-btn-secondary kv-btn-sm"
            disabled={projectId === "" || loadingManuals}
            onClick={() => void loadManuals(projectId)}
          >
            {loadingManuals ? "加载中…" : "加载列表"}
          </button>
        </div>
        {listedFor !== null && (
          <div className="kv-manual-list-for" style={{ fontSize: 13, color: "var(--kv-text-secondary)", overflowWrap: "anywhere" }}>
            {`${projects.find((p) => p.record_id === listedFor)?.name ?? "项目"} 的手册${manuals.length === 0 ? "：暂无" : `（${manuals.length}）`}`}
          </div>
        )}
        {manuals.length > 0 && (
          <div style={{ display: "flex", flexDirection: "column", gap: 6 }}>
            {manuals.map((manual) => (
              <div
                key={manual.id}
                className="kv-manual-row"
                data-id={manual.id}
                style={{
                  display: "flex",
                  alignItems: "center",
                  gap: 8,
                  fontSize: 14,
                  padding: 6,
                  background: "var(--kv-surface)",
                  borderRadius: "var(--kv-radius-sm)",
                }}
              >
                <span className="kv-manual-title" style={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>
                  {manual.title}
                </span>
                <span
                  className="kv-manual-status"
                  style={{
                    fontSize: 12,
                    flexShrink: 0,
                    color: manual.status === "done" ? "var(--kv-success)" : "var(--kv-text-muted)",
                  }}
                >
                  {manual.status}
                </span>
                {manual.error_message && (
                  <span
                    className="kv-manual-error"
                    // a long message wraps in at most half the row, beside the title
                    style={{ fontSize: 12, color: "var(--kv-coral)", maxWidth: "50%", overflowWrap: "anywhere" }}
                  >
                    {manual.error_message}
                  </span>
                )}
              </div>
            ))}
          </div>
        )}
        <form
          style={{
            borderTop: "1px solid rgba(93,202,165,0.2)",
            paddingTop: 12,
            display: "flex",
            flexDirection: "column",
            gap: 10,
          }}
          onSubmit={submitWith(handleUploadManual)}
        >
          <div style={{ display: "flex", gap: 8 }}>
            <input
              key={fileFieldKey}
              ref={fileField}
              className="kv-modal-input kv-manual-file"
              style={{ flex: 1, paddingTop: 8 }}
              type="file"
              onChange={(event) => setFile(event.target.files?.[0] ?? null)}
            />
            <input
              className="kv-modal-input kv-manual-title-input"
              style={{ flex: 1 }}
              placeholder="手册标题"
              value={title}
              onChange={(event) => setTitle(event.target.value)}
            />
          </div>
          <div>
            <button
              type="submit"
              className="kv-btn kv-btn-primary kv-btn-sm"
              disabled={uploading || !file || trimmedTitle === "" || projectId === ""}
            >
              {uploading ? "上传中…" : "上传手册"}
            </button>
          </div>
          {uploadError !== null && <div className="kv-modal-error">{uploadError}</div>}
        </form>
      </div>
    </section>
  );
}
