import { useRef, useState } from "react";
import { useLocation } from "react-router-dom";
import { errorText, invoke, type ProjectSummary } from "../bridge";
import { EmptyState } from "../shared/EmptyState";
import { AlertCircleIcon, DocumentCheckIcon } from "../shared/icons";
import { Toast } from "../shared/Toast";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { ToastMessage } from "../shared/toastMessage";
import { menuKey, ProjectCard, SkeletonCard } from "./ProjectCard";
import { ProjectDialog } from "./ProjectDialog";
import { UnitsDialog } from "./UnitsDialog";
import { useProjectList } from "./useProjectList";

/** What the projects screen is told when it is navigated to. */
export interface ProjectsState {
  /** The project whose records the user left (返回): its card takes the focus. */
  leftProject?: string;
}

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

  const page = useRef<HTMLDivElement>(null);
  const gridShown = !loading && loadError === null && projects.length > 0;
  // The focus, by the focus keeper's rules: a control of the list that goes (重试 while the list
  // is read again) leaves it on the list's place until the cards are drawn, then on the first
  // card; a dialog gives it back to what opened it, the card's ⋯ for the dialogs of its menu
  // (whose items are gone); after an action that reads the list again it goes, once the list is
  // drawn, to the new card after a create (so that a second Enter does not open the dialog
  // again), to the card's ⋯ after a rename, to the next card's title after a delete (else to
  // what the list's place starts with); meanwhile it waits on the header or the list's place.
  const focus = useFocusKeeper(page);
  const cardOf = (id: string) =>
    Array.from(page.current?.querySelectorAll<HTMLElement>("[data-record-id]") ?? []).find((c) => c.dataset.recordId === id);
  const expectMenuButton = (id: string) => focus.expect(() => cardOf(id)?.querySelector<HTMLElement>(`[data-focus-key="${menuKey(id)}"]`));
  // Arrived from a project's records (返回), its card is the screen's start.
  const location = useLocation();
  const left = (location.state as ProjectsState | null)?.leftProject;
  const startId = projects.some((p) => p.record_id === left) ? left : projects[0]?.record_id;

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
    if (deleteRunning.current) return;
    deleteRunning.current = true;
    setDeleting(true);
    try {
      await invoke("feishu_delete_project", { recordId: project.record_id });
      setOpenMenuId(null);
      setConfirmDeleteId(null);
      const at = projects.findIndex((p) => p.record_id === project.record_id);
      const next = projects[at + 1] ?? projects[at - 1];
      if (next) focus.expect(() => cardOf(next.record_id)?.querySelector<HTMLElement>("a[href]"));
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
        {projects.map((project) => {
          const id = project.record_id;
          return (
            <ProjectCard
              key={id}
              project={project}
              focusStart={id === startId}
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
      <div className="kv-page-header" data-focus-holder tabIndex={-1} style={{ outline: "none" }}>
        <h1 className="kv-page-title">我的项目</h1>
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
          onClose={() => setCreating(false)}
          onCreated={(project) => {
            if (project) focus.expect(() => cardOf(project.record_id));
            void reload();
          }}
        />
      )}
      {editedProject && gridShown && (
        <ProjectDialog
          project={editedProject}
          onClose={() => {
            setEditedProject(null);
            expectMenuButton(editedProject.record_id);
          }}
          onCreated={() => {
            setEditedProject(null);
            expectMenuButton(editedProject.record_id);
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
            expectMenuButton(unitsProject.record_id);
          }}
        />
      )}
      {toast && !loading && <Toast message={toast} onClose={() => setToast(null)} />}
    </div>
  );
}
