import { useCallback, useEffect, useRef, useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import { errorText, invoke, type ProjectSummary } from "../bridge";
import { AlertCircleIcon, DocumentCheckIcon } from "../shared/icons";
import { Toast } from "../shared/Toast";
import type { ToastMessage } from "../shared/toastMessage";
import { formatRelativeTime } from "./formatRelativeTime";
import { ProjectDialog } from "./ProjectDialog";
import { UnitsDialog } from "./UnitsDialog";

function SkeletonCard({ index }: { index: number }) {
  return (
    <div className="kv-card kv-project-card" style={{ cursor: "default" }} aria-hidden="true">
      <div
        style={{
          display: "flex",
          alignItems: "center",
          justifyContent: "space-between",
          marginBottom: 12,
        }}
      >
        <div className="kv-skeleton" style={{ height: 18, width: `${40 + index * 10}%` }} />
        <div className="kv-skeleton" style={{ width: 20, height: 20, borderRadius: "50%" }} />
      </div>
      <div className="kv-skeleton" style={{ height: 12, width: "85%", marginBottom: 8 }} />
      <div className="kv-skeleton" style={{ height: 12, width: "55%", marginBottom: 16 }} />
      <div className="kv-skeleton" style={{ height: 11, width: "40%" }} />
    </div>
  );
}

function recordsPath(recordId: string): string {
  return `/project/${encodeURIComponent(recordId)}`;
}

function cardSummary(project: ProjectSummary): string {
  if (project.last_record_summary) return project.last_record_summary;
  if (project.description) return project.description;
  return "暂无记录";
}

/** The projects screen: a card per project, with its menu, dialogs and delete confirmation. */
export function ProjectsPage() {
  const navigate = useNavigate();
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  // The open menu and the delete confirmation name a project by its record_id, so a reload of
  // the list can never move them onto another project.
  const [openMenuId, setOpenMenuId] = useState<string | null>(null);
  const [confirmDeleteId, setConfirmDeleteId] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [creating, setCreating] = useState(false);
  const [editedProject, setEditedProject] = useState<ProjectSummary | null>(null);
  const [unitsProject, setUnitsProject] = useState<ProjectSummary | null>(null);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const loadGeneration = useRef(0);

  const loadProjects = useCallback(async () => {
    const generation = ++loadGeneration.current;
    setLoading(true);
    setLoadError(null);
    try {
      const list = await invoke("feishu_fetch_projects");
      if (generation !== loadGeneration.current) return;
      setProjects(list);
    } catch (e) {
      if (generation !== loadGeneration.current) return;
      const text = errorText(e);
      console.error("加载项目失败:", e);
      setLoadError(text);
      setToast({ type: "error", text: `加载项目失败: ${text}` });
    } finally {
      if (generation === loadGeneration.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadProjects();
  }, [loadProjects]);

  const openCreate = () => {
    setOpenMenuId(null);
    setCreating(true);
  };

  const askDelete = (project: ProjectSummary) => {
    if (project.record_count > 0) {
      setToast({ type: "error", text: "该项目下存在运维记录，无法删除" });
      return;
    }
    setConfirmDeleteId(project.record_id);
  };

  const confirmDelete = async (project: ProjectSummary) => {
    setDeleting(true);
    try {
      await invoke("feishu_delete_project", { recordId: project.record_id });
      setOpenMenuId(null);
      setConfirmDeleteId(null);
      await loadProjects();
    } catch (e) {
      setToast({ type: "error", text: errorText(e) });
    } finally {
      setDeleting(false);
    }
  };

  const gridShown = !loading && loadError === null && projects.length > 0;
  const emptyShown = !loading && loadError === null && projects.length === 0;

  let content;
  if (loading) {
    content = (
      <div className="kv-project-grid">
        {[0, 1, 2, 3, 4, 5].map((i) => (
          <SkeletonCard key={i} index={i} />
        ))}
      </div>
    );
  } else if (loadError !== null) {
    content = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <AlertCircleIcon size={96} />
        </span>
        <div className="kv-empty-text">加载项目失败，请检查网络连接</div>
        <button type="button" className="kv-btn kv-btn-secondary" onClick={() => void loadProjects()}>
          重试
        </button>
      </div>
    );
  } else if (projects.length === 0) {
    content = (
      <div className="kv-empty-state">
        <span style={{ color: "var(--kv-text-muted)" }}>
          <DocumentCheckIcon size={96} />
        </span>
        <div className="kv-empty-text">还没有项目，新建一个开始记录运维工作</div>
        <button type="button" className="kv-btn kv-btn-primary" onClick={openCreate}>
          新建项目
        </button>
      </div>
    );
  } else {
    content = (
      <div className="kv-project-grid" onClick={() => setOpenMenuId(null)}>
        {projects.map((project) => {
          const id = project.record_id;
          const menuOpen = openMenuId === id;
          const confirming = confirmDeleteId === id;
          return (
            <div
              key={id}
              className="kv-card kv-project-card"
              data-record-id={id}
              onClick={(event) => {
                // The title link has navigated already.
                if (!event.defaultPrevented) navigate(recordsPath(id));
              }}
            >
              <div className="kv-project-card-header">
                {/* The card's keyboard door: Tab reaches it, Enter (and Space) opens it. */}
                <Link
                  to={recordsPath(id)}
                  className="kv-card-title kv-project-card-link"
                  onKeyDown={(event) => {
                    if (event.key === " ") {
                      event.preventDefault();
                      navigate(recordsPath(id));
                    }
                  }}
                >
                  {project.name}
                </Link>
                <button
                  type="button"
                  className="kv-project-card-menu-trigger"
                  aria-label={`项目操作：${project.name}`}
                  aria-haspopup="menu"
                  aria-expanded={menuOpen}
                  onClick={(event) => {
                    event.stopPropagation();
                    setConfirmDeleteId(null);
                    setOpenMenuId((open) => (open === id ? null : id));
                  }}
                >
                  ⋯
                </button>
              </div>
              <div className="kv-card-desc kv-project-card-summary">{cardSummary(project)}</div>
              <div className="kv-project-card-meta">
                {`${project.record_count} 条记录 · ${formatRelativeTime(project.last_updated)}`}
              </div>
              {menuOpen && (
                <div className="kv-project-card-menu" onClick={(event) => event.stopPropagation()}>
                  <button
                    type="button"
                    onClick={() => {
                      setOpenMenuId(null);
                      setEditedProject(project);
                    }}
                  >
                    重命名
                  </button>
                  <button
                    type="button"
                    onClick={() => {
                      setOpenMenuId(null);
                      setUnitsProject(project);
                    }}
                  >
                    编辑单位
                  </button>
                  {confirming ? (
                    <div className="kv-project-card-menu-confirm">
                      <div
                        style={{
                          padding: "8px 12px 4px",
                          fontSize: 13,
                          color: "var(--kv-text-secondary)",
                        }}
                      >
                        删除项目及其单位？
                      </div>
                      <button
                        type="button"
                        disabled={deleting}
                        onClick={() => void confirmDelete(project)}
                      >
                        {deleting ? "删除中…" : "确认"}
                      </button>
                      <button type="button" onClick={() => setConfirmDeleteId(null)}>
                        取消
                      </button>
                    </div>
                  ) : (
                    <button type="button" onClick={() => askDelete(project)}>
                      删除
                    </button>
                  )}
                </div>
              )}
            </div>
          );
        })}
        <button type="button" className="kv-card kv-project-card-new" onClick={openCreate}>
          <span style={{ fontSize: 32, lineHeight: 1 }} aria-hidden="true">
            +
          </span>
          <span>新建项目</span>
        </button>
      </div>
    );
  }

  return (
    <div>
      <div className="kv-page-header">
        <h1 className="kv-page-title">我的项目</h1>
        {gridShown && (
          <button type="button" className="kv-btn kv-btn-primary" onClick={openCreate}>
            + 新建项目
          </button>
        )}
      </div>
      {content}
      {creating && (gridShown || emptyShown) && (
        <ProjectDialog onClose={() => setCreating(false)} onCreated={() => void loadProjects()} />
      )}
      {editedProject && gridShown && (
        <ProjectDialog
          project={editedProject}
          onClose={() => setEditedProject(null)}
          onCreated={() => {
            setEditedProject(null);
            void loadProjects();
          }}
        />
      )}
      {unitsProject && gridShown && (
        <UnitsDialog
          projectId={unitsProject.record_id}
          projectName={unitsProject.name}
          onClose={() => setUnitsProject(null)}
        />
      )}
      {toast && !loading && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
