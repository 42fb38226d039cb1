import { useLayoutEffect, useRef, useState } from "react";
import { errorText, invoke, type ProjectSummary } from "../bridge";
import { EmptyState } from "../shared/EmptyState";
import { AlertCircleIcon, DocumentCheckIcon } from "../shared/icons";
import { Toast } from "../shared/Toast";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { ToastMessage } from "../shared/toastMessage";
import { ProjectCard, SkeletonCard } from "./ProjectCard";
import { ProjectDialog } from "./ProjectDialog";
import { UnitsDialog } from "./UnitsDialog";
import { useProjectList } from "./useProjectList";

type ReturnTo = { card: string; part: "menu" | "card" | "link" } | "create";

/** The projects screen: a card per project, with its menu, dialogs and delete confirmation. */
export function ProjectsPage() {
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const { projects, loading, loadError, reload } = useProjectList((text) =>
    setToast({ type: "error", text: `加载项目失败: ${text}` }),
  );
  // The open menu and the delete confirmation name a project by its record_id, so a reload of
  // the list can never move them onto another project.
  const [openMenuId, setOpenMenuId] = useState<string | null>(null);
  const [confirmDeleteId, setConfirmDeleteId] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  // Set at once: a second 确认 before the next drawing sends no second delete.
  const deleteRunning = useRef(false);
  const [creating, setCreating] = useState(false);
  const [editedProject, setEditedProject] = useState<ProjectSummary | null>(null);
  const [unitsProject, setUnitsProject] = useState<ProjectSummary | null>(null);

  // Where the focus goes when a dialog has closed or a project was deleted, once the list is
  // drawn (again, after a change): a card's ⋯ for the dialogs of its menu (the menu item that
  // opened them is gone), the new card after a create (so that a second Enter does not open the
  // dialog again), the next card's title after a delete, the header's + 新建项目 otherwise. Only
  // a focus that fell to the page is moved; while the list reloads it waits on the title.
  const [returnTo, setReturnTo] = useState<ReturnTo | null>(null);
  const created = useRef<string | null>(null);
  const page = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLHeadingElement>(null);
  const gridShown = !loading && loadError === null && projects.length > 0;
  // A control of the list that goes (重试 while the list is read again) leaves the focus on the
  // list's place until the cards are drawn, then on the first card.
  useFocusKeeper(page);
  useLayoutEffect(() => {
    if (returnTo === null) return;
    const active = document.activeElement;
    // After a create, a focus given back to a create button counts as fallen too: the new card
    // takes it.
    const onCreateButton =
      returnTo !== "create" &&
      returnTo.part === "card" &&
      active instanceof HTMLElement &&
      active.matches(".kv-page-header .kv-btn-primary, .kv-project-card-new, .kv-empty-state button");
    const fell = !active || active === document.body || onCreateButton;
    if (loading) {
      if (fell) title.current?.focus();
      return;
    }
    setReturnTo(null);
    if (!fell && active !== title.current) return;
    const root = page.current;
    if (!root) return;
    const card =
      returnTo === "create"
        ? undefined
        : Array.from(root.querySelectorAll<HTMLElement>(".kv-project-card")).find(
            (c) => c.dataset.recordId === returnTo.card,
          );
    let target: HTMLElement | null | undefined;
    if (card && returnTo !== "create") {
      if (returnTo.part === "menu") target = card.querySelector<HTMLElement>(".kv-project-card-menu-trigger");
      else if (returnTo.part === "link") target = card.querySelector<HTMLElement>(".kv-project-card-link");
      else target = card;
    }
    target ??= root.querySelector<HTMLElement>(".kv-page-header .kv-btn-primary, .kv-empty-state button");
    target?.focus();
  }, [returnTo, loading, projects]);

  const openCreate = () => {
    // A project just created still waits to give the focus to its card: an Enter pressed twice
    // that reaches a create button before then opens nothing.
    if (returnTo !== null && returnTo !== "create" && returnTo.part === "card") return;
    created.current = null;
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
    if (deleteRunning.current) return;
    deleteRunning.current = true;
    setDeleting(true);
    try {
      await invoke("feishu_delete_project", { recordId: project.record_id });
      setOpenMenuId(null);
      setConfirmDeleteId(null);
      const at = projects.findIndex((p) => p.record_id === project.record_id);
      const next = projects[at + 1] ?? projects[at - 1];
      setReturnTo(next ? { card: next.record_id, part: "link" } : "create");
      await reload();
    } catch (e) {
      setToast({ type: "error", text: errorText(e) });
    } finally {
      deleteRunning.current = false;
      setDeleting(false);
    }
  };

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
      <EmptyState
        icon={<AlertCircleIcon size={96} />}
        text="加载项目失败，请检查网络连接"
        action={{ label: "重试", onClick: () => void reload() }}
      />
    );
  } else if (projects.length === 0) {
    content = (
      <EmptyState
        icon={<DocumentCheckIcon size={96} />}
        text="还没有项目，新建一个开始记录运维工作"
        action={{ label: "新建项目", primary: true, onClick: openCreate }}
      />
    );
  } else {
    content = (
      <div className="kv-project-grid" onClick={() => setOpenMenuId(null)}>
        {projects.map((project, at) => {
          const id = project.record_id;
          return (
            <ProjectCard
              key={id}
              project={project}
              focusStart={at === 0}
              menuOpen={openMenuId === id}
              confirming={confirmDeleteId === id}
              deleting={deleting}
              onToggleMenu={() => {
                setConfirmDeleteId(null);
                setOpenMenuId((open) => (open === id ? null : id));
              }}
              onRename={() => {
                setOpenMenuId(null);
                setEditedProject(project);
              }}
              onUnits={() => {
                setOpenMenuId(null);
                setUnitsProject(project);
              }}
              onAskDelete={() => askDelete(project)}
              onConfirmDelete={() => void confirmDelete(project)}
              onCancelDelete={() => setConfirmDeleteId(null)}
              onCloseMenu={() => {
                setConfirmDeleteId(null);
                setOpenMenuId(null);
              }}
            />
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
    <div ref={page}>
      <div className="kv-page-header">
        <h1 ref={title} className="kv-page-title" tabIndex={-1} style={{ outline: "none" }}>
          我的项目
        </h1>
        {gridShown && (
          <button type="button" className="kv-btn kv-btn-primary" onClick={openCreate}>
            + 新建项目
          </button>
        )}
      </div>
      <div className="kv-focus-holder" data-focus-holder tabIndex={-1}>
        {content}
      </div>
      {creating && (gridShown || emptyShown) && (
        <ProjectDialog
          onClose={() => {
            setCreating(false);
            const id = created.current;
            created.current = null;
            setReturnTo(id ? { card: id, part: "card" } : "create");
          }}
          onCreated={(project) => {
            if (project) {
              created.current = project.record_id;
              setReturnTo({ card: project.record_id, part: "card" });
            }
            void reload();
          }}
        />
      )}
      {editedProject && gridShown && (
        <ProjectDialog
          project={editedProject}
          onClose={() => {
            setEditedProject(null);
            setReturnTo({ card: editedProject.record_id, part: "menu" });
          }}
          onCreated={() => {
            setEditedProject(null);
            setReturnTo({ card: editedProject.record_id, part: "menu" });
            void reload();
          }}
        />
      )}
      {unitsProject && gridShown && (
        <UnitsDialog
          projectId={unitsProject.record_id}
          projectName={unitsProject.name}
          onClose={() => {
            setUnitsProject(null);
            setReturnTo({ card: unitsProject.record_id, part: "menu" });
          }}
        />
      )}
      {toast && !loading && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
