import { useLayoutEffect, useRef, type KeyboardEvent, type RefObject } from "react";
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
  /** Closes the menu (Escape, Tab). */
  onCloseMenu: () => void;
}

type ProjectMenuProps = Omit<ProjectCardProps, "project" | "menuOpen" | "onToggleMenu"> & {
  trigger: RefObject<HTMLButtonElement>;
};

const MENU_STEPS: Record<string, "prev" | "next" | "first" | "last"> = {
  ArrowUp: "prev",
  ArrowDown: "next",
  Home: "first",
  End: "last",
};

/**
 * The card's menu, a menu in the desktop sense: it takes the focus on its first item when it
 * opens; Up and Down (round the ends), Home and End move; Enter or Space chooses; Escape closes
 * it and gives the focus back to ⋯; Tab closes it and goes on from ⋯. Asking to delete puts the
 * focus on the confirmation's 取消, the safe choice.
 */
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
  const menu = useRef<HTMLDivElement>(null);
  const items = () =>
    Array.from(menu.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]") ?? []).filter((b) => !b.disabled);
  const shown = useRef<{ confirming: boolean; deleting: boolean } | null>(null);
  useLayoutEffect(() => {
    const root = menu.current;
    if (!root) return;
    const before = shown.current;
    shown.current = { confirming, deleting };
    const active = document.activeElement;
    const focusIsOurs = active === null || active === document.body || root.contains(active) || active === trigger.current;
    if (!focusIsOurs) return;
    const pick = (selector: string) => root.querySelector<HTMLButtonElement>(selector);
    let target: HTMLElement | null = null;
    if (before === null) target = items()[0] ?? null;
    else if (confirming && !before.confirming) target = pick(".kv-project-card-menu-cancel");
    else if (!confirming && before.confirming) target = pick(".kv-project-card-menu-delete");
    // 确认 is disabled while the delete runs: the menu holds the focus meanwhile, and a delete
    // that failed gives it back to 确认.
    else if (deleting && !before.deleting) target = root;
    else if (!deleting && before.deleting && active === root) target = pick(".kv-project-card-menu-confirm-delete");
    target?.focus();
  });

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      trigger.current?.focus();
      onCloseMenu();
      return;
    }
    if (event.key === "Tab") {
      // Tab goes on from ⋯, as if the menu had not been opened.
      trigger.current?.focus();
      onCloseMenu();
      return;
    }
    const step = MENU_STEPS[event.key];
    if (step === undefined) return;
    event.preventDefault();
    const list = items();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const next = {
      prev: at <= 0 ? list.length - 1 : at - 1,
      next: at < 0 || at === list.length - 1 ? 0 : at + 1,
      first: 0,
      last: list.length - 1,
    }[step];
    list[next].focus();
  };

  const item = (label: string, onChoose: () => void, className?: string, disabled = false) => (
    <button type="button" role="menuitem" tabIndex={-1} className={className} disabled={disabled} onClick={onChoose}>
      {label}
    </button>
  );
  return (
    <div
      ref={menu}
      className="kv-project-card-menu"
      role="menu"
      aria-label="项目操作"
      tabIndex={-1}
      onClick={(event) => event.stopPropagation()}
      onKeyDown={onKeyDown}
    >
      {item("重命名", onRename)}
      {item("编辑单位", onUnits)}
      {confirming ? (
        <div className="kv-project-card-menu-confirm" role="group" aria-label="删除项目及其单位？">
          <div
            style={{
              padding: "8px 12px 4px",
              fontSize: 13,
              color: "var(--kv-text-secondary)",
            }}
          >
            删除项目及其单位？
          </div>
          {item(
            deleting ? "删除中…" : "确认",
            onConfirmDelete,
            "kv-project-card-menu-danger kv-project-card-menu-confirm-delete",
            deleting,
          )}
          {item("取消", onCancelDelete, "kv-project-card-menu-cancel")}
        </div>
      ) : (
        item("删除", onAskDelete, "kv-project-card-menu-danger kv-project-card-menu-delete")
      )}
    </div>
  );
}

/** A project's card: a click opens its records; its menu renames it, edits its units, deletes it. */
export function ProjectCard({ project, menuOpen, onToggleMenu, ...menuProps }: ProjectCardProps) {
  const navigate = useNavigate();
  const trigger = useRef<HTMLButtonElement>(null);
  const path = recordsPath(project.record_id);
  return (
    <div
      className="kv-card kv-project-card"
      data-record-id={project.record_id}
      // Not a tab stop: the focus is put here after the project was created.
      tabIndex={-1}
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
          ref={trigger}
          type="button"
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
      {menuOpen && <ProjectMenu trigger={trigger} {...menuProps} />}
    </div>
  );
}
