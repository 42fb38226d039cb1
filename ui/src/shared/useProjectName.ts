import { useEffect, useState } from "react";
import { invoke } from "../bridge";

/** The title of a project's screen before (or without) the project list naming it. */
export const UNNAMED_PROJECT = "项目";

/**
 * The name of the project a screen shows, from the project list: 项目 until the list names it,
 * and for a project the list does not hold or a list that failed (logged). A list that arrives
 * after the screen moved to another project, or was left, is dropped.
 */
export function useProjectName(projectId: string): string {
  const [named, setNamed] = useState<{ projectId: string; name: string } | null>(null);
  useEffect(() => {
    if (!projectId) return;
    let live = true;
    invoke("feishu_fetch_projects").then(
      (projects) => {
        const project = projects.find((p) => p.record_id === projectId);
        if (live && project) setNamed({ projectId, name: project.name });
      },
      (e) => console.error("加载项目名称失败:", e),
    );
    return () => {
      live = false;
    };
  }, [projectId]);
  return named?.projectId === projectId ? named.name : UNNAMED_PROJECT;
}
