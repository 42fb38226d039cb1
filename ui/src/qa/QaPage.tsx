import { useRef, useState } from "react";
import { errorText, invoke, type ProjectSummary, type QaAnswer } from "../bridge";
import { useLoadOnMount, useMountedRef } from "../shared/mountLoad";
import { AnswerView } from "./AnswerView";

/** The question screen: a project, a question, and the backend's answer with its sources. */
export function QaPage() {
  const [projects, setProjects] = useState<ProjectSummary[]>([]);
  const [projectId, setProjectId] = useState("");
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState<QaAnswer | null>(null);
  // The question being answered and the project it is about. The page is busy with it while
  // that project is the one shown; a switch to another project ends the busy state, and a
  // switch back before the reply has come shows it busy again.
  const [pending, setPending] = useState<{ generation: number; projectId: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const mounted = useMountedRef();
  // Each ask moves this on: only the reply of the latest ask is ever shown.
  const askGeneration = useRef(0);
  // The project shown when a reply arrives: the reply is shown only under the project asked about.
  const shownProject = useRef(projectId);
  shownProject.current = projectId;
  const busy = pending !== null && pending.projectId === projectId;

  useLoadOnMount(() => invoke("feishu_fetch_projects"), setProjects);

  const trimmed = question.trim();
  const canAsk = !busy && trimmed !== "" && projectId !== "";

  const handleAsk = async () => {
    if (trimmed === "" || projectId === "") return;
    const generation = ++askGeneration.current;
    const askedProject = projectId;
    setPending({ generation, projectId: askedProject });
    setError(null);
    setAnswer(null);
    const current = () =>
      mounted.current &&
      generation === askGeneration.current &&
      shownProject.current === askedProject;
    try {
      const reply = await invoke("ask_question", { question: trimmed, projectId: askedProject });
      if (current()) setAnswer(reply);
    } catch (e) {
      if (current()) setError(errorText(e));
    } finally {
      if (mounted.current && generation === askGeneration.current) setPending(null);
    }
  };

  const chooseProject = (id: string) => {
    setProjectId(id);
    if (id === projectId) return;
    // What is shown belongs to the project left; a reply still due for the project asked about
    // is shown if that project is the one shown when it comes.
    setAnswer(null);
    setError(null);
  };

  return (
    <div style={{ maxWidth: 720, margin: "0 auto", padding: "24px 16px" }}>
      <h1 className="kv-page-title" style={{ marginBottom: 20 }}>
        问答
      </h1>
      <div
        className="kv-card"
        style={{ padding: 20, display: "flex", flexDirection: "column", gap: 14 }}
      >
        <div>
          <label className="kv-modal-label" htmlFor="kv-qa-project" style={{ marginBottom: 6 }}>
            选择项目
          </label>
          <select
            id="kv-qa-project"
            className="kv-select"
            value={projectId}
            onChange={(event) => chooseProject(event.target.value)}
          >
            <option value="">-- 请选择项目 --</option>
            {projects.map((project) => (
              <option key={project.record_id} value={project.record_id}>
                {project.name}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label className="kv-modal-label" htmlFor="kv-qa-question" style={{ marginBottom: 6 }}>
            问题
          </label>
          <textarea
            id="kv-qa-question"
            className="kv-modal-textarea"
            rows={4}
            placeholder="输入你想了解的运维问题，例如：档案系统导出附件丢失怎么处理？（Ctrl+Enter 提问）"
            aria-keyshortcuts="Control+Enter"
            value={question}
            onChange={(event) => setQuestion(event.target.value)}
            onKeyDown={(event) => {
              // Enter is a new line; Ctrl+Enter asks, as 提问 does.
              if (event.key !== "Enter" || !(event.ctrlKey || event.metaKey) || event.nativeEvent.isComposing) return;
              event.preventDefault();
              if (canAsk) void handleAsk();
            }}
          />
        </div>
        <button
          type="button"
          className="kv-btn kv-btn-primary"
          style={{ width: "100%" }}
          disabled={!canAsk}
          aria-keyshortcuts="Control+Enter"
          onClick={() => void handleAsk()}
        >
          {busy ? "回答中…" : "提问"}
        </button>
        {error !== null && <div className="kv-modal-error">{error}</div>}
        {answer && <AnswerView answer={answer.answer} sources={answer.sources} />}
      </div>
    </div>
  );
}
