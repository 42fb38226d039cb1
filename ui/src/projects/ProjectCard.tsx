import { useRef, type RefObject } from "react";
import { Link, useNavigate } from "react-router-dom";
import type { ProjectSummary } from "../bridge";
import { MenuConfirm, MenuItem, PopupMenu } from "../shared/PopupMenu";
import { formatRelativeTime } from "./formatRelativeTime";

/** The focus key of a card's ⋯ and of its menu: a menu item that goes gives the focus to the ⋯. */
export function menuKey(recordId: string): string {
  return `menu:${recordId}`;
}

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
  /** The title is the screen's start: it takes the focus when the screen is arrived at with the focus lost. */
  focusStart?: boolean;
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
  /** Closes the menu (Escape, Tab). */
  onCloseMenu: () => void;
}

type ProjectMenuProps = Omit<ProjectCardProps, "project" | "menuOpen" | "onToggleMenu"> & {
  trigger: RefObject<HTMLButtonElement>;
};

/** The card's menu: rename, units, and delete behind a confirmation. */
function ProjectMenu({
  trigger,
  confirming,
  deleting,
  onRename,
  onUnits,
  onAskDelete,
  onConfirmDelete,
  onCancelDelete,
  onCloseMenu,
}: ProjectMenuProps) {
  return (
    <PopupMenu
      trigger={trigger}
      label="项目操作"
      className="kv-project-card-menu"
      confirming={confirming}
      busy={deleting}
      onClose={onCloseMenu}
    >
      <MenuItem label="重命名" onChoose={onRename} />
      <MenuItem label="编辑单位" onChoose={onUnits} />
      {confirming ? (
        <MenuConfirm
          className="kv-project-card-menu-confirm"
          question="删除项目及其单位？"
          confirmLabel="确认"
          busy={deleting}
          busyLabel="删除中…"
          onConfirm={onConfirmDelete}
          onCancel={onCancelDelete}
          confirmClassName="kv-project-card-menu-danger kv-project-card-menu-confirm-delete"
          cancelClassName="kv-project-card-menu-cancel"
        />
      ) : (
        <MenuItem
          label="删除"
          onChoose={onAskDelete}
          className="kv-project-card-menu-danger kv-project-card-menu-delete"
          asks
        />
      )}
    </PopupMenu>
  );
}

/** A project's card: a click opens its records; its menu renames it, edits its units, deletes it. */
export function ProjectCard({ project, focusStart = false, menuOpen, onToggleMenu, ...menuProps }: ProjectCardProps) {
  const navigate = useNavigate();
  const trigger = useRef<HTMLButtonElement>(null);
  const path = recordsPath(project.record_id);
  return (
    <div
      className="kv-card kv-project-card"
      data-record-id={project.record_id}
      // Not a tab stop: the focus is put here after the project was created, and Enter (or
      // Space) opens it then as on its title.
      tabIndex={-1}
      onClick={(event) => {
        // The title link has navigated already.
        if (!event.defaultPrevented) navigate(path);
      }}
      onKeyDown={(event) => {
        if (event.target !== event.currentTarget || event.altKey || event.ctrlKey || event.metaKey) return;
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          navigate(path);
        }
      }}
    >
      <div className="kv-project-card-header">
        {/* The card's keyboard door: Tab reaches it, Enter (and Space) opens it. */}
        <Link
          to={path}
          className="kv-card-title kv-project-card-link"
          data-focus-start={focusStart || undefined}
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
          ref={trigger}
          type="button"
          data-focus-key={menuKey(project.record_id)}
          className="kv-project-card-menu-trigger"
          aria-label={`项目操作：${project.name}`}
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          onClick={(event) => {
            event.stopPropagation();
            onToggleMenu();
          }}
          onKeyDown={(event) => {
            if (event.key === "Escape" && menuOpen) {
              event.preventDefault();
              menuProps.onCloseMenu();
            }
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
        <div data-focus-key={menuKey(project.record_id)} style={{ display: "contents" }}>
          <ProjectMenu trigger={trigger} {...menuProps} />
        </div>
      )}
    </div>
  );
}
