import { Link, useNavigate } from "react-router-dom";
import type { ProjectSummary } from "../bridge";
import { formatRelativeTime } from "./formatRelativeTime";

export function recordsPath(recordId: string): string {
  return `/project/${encodeURIComponent(recordId)}`;
}

function cardSummary(project: ProjectSummary): string {
  if (project.last_record_summary) return project.last_record_summary;
  if (project.description) return project.description;
  return "暂无记录";
}

export function SkeletonCard({ index }: { index: number }) {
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

interface ProjectCardProps {
  project: ProjectSummary;
  menuOpen: boolean;
  /** The menu asks whether to delete the project. */
  confirming: boolean;
  deleting: boolean;
  onToggleMenu: () => void;
  onRename: () => void;
  onUnits: () => void;
  onAskDelete: () => void;
  onConfirmDelete: () => void;
  onCancelDelete: () => void;
}

/** A project's card: a click opens its records; its menu renames it, edits its units, deletes it. */
export function ProjectCard({
  project,
  menuOpen,
  confirming,
  deleting,
  onToggleMenu,
  onRename,
  onUnits,
  onAskDelete,
  onConfirmDelete,
  onCancelDelete,
}: ProjectCardProps) {
  const navigate = useNavigate();
  const path = recordsPath(project.record_id);
  return (
    <div
      className="kv-card kv-project-card"
      data-record-id={project.record_id}
      onClick={(event) => {
        // The title link has navigated already.
        if (!event.defaultPrevented) navigate(path);
      }}
    >
      <div className="kv-project-card-header">
        {/* The card's keyboard door: Tab reaches it, Enter (and Space) opens it. */}
        <Link
          to={path}
          className="kv-card-title kv-project-card-link"
          onKeyDown={(event) => {
            if (event.key === " ") {
              event.preventDefault();
              navigate(path);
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
            onToggleMenu();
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
          <button type="button" onClick={onRename}>
            重命名
          </button>
          <button type="button" onClick={onUnits}>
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
              <button type="button" disabled={deleting} onClick={onConfirmDelete}>
                {deleting ? "删除中…" : "确认"}
              </button>
              <button type="button" onClick={onCancelDelete}>
                取消
              </button>
            </div>
          ) : (
            <button type="button" onClick={onAskDelete}>
              删除
            </button>
          )}
        </div>
      )}
    </div>
  );
}
