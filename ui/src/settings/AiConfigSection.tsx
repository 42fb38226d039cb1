import { useState } from "react";
import { errorText, invoke, type AiConfig } from "../bridge";
import { useLoadOnMount, useMountedRef } from "../shared/mountLoad";
import { submitWith } from "../shared/submit";
import { DEFAULT_AI_ENDPOINT, DEFAULT_AI_MODEL, modelAfterList } from "./aiDefaults";

interface TestResult {
  ok: boolean;
  msg: string;
}

/** The user's AI endpoint, key and model: a model list, saving and a connection test. */
export function AiConfigSection() {
  const [endpoint, setEndpoint] = useState(DEFAULT_AI_ENDPOINT);
  const [apiKey, setApiKey] = useState("");
  const [model, setModel] = useState(DEFAULT_AI_MODEL);
  const [models, setModels] = useState<string[]>([]);
  const [loadingModels, setLoadingModels] = useState(false);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestResult | null>(null);
  const [saveMessage, setSaveMessage] = useState<string | null>(null);
  const mounted = useMountedRef();

  useLoadOnMount(
    () => invoke("load_ai_config"),
    (config: AiConfig) => {
      setEndpoint(config.endpoint);
      setApiKey(config.api_key);
      setModel(config.model);
    },
  );

  const trimmedEndpoint = endpoint.trim();

  const handleFetchModels = async () => {
    if (trimmedEndpoint === "" || apiKey === "") return;
    setLoadingModels(true);
    try {
      const list = await invoke("fetch_ai_models", { endpoint: trimmedEndpoint, apiKey });
      if (!mounted.current) return;
      setModels(list);
      setModel((current) => modelAfterList(list, current));
    } catch (e) {
      if (mounted.current) setTestResult({ ok: false, msg: errorText(e) });
    } finally {
      if (mounted.current) setLoadingModels(false);
    }
  };

  const handleSaveAiConfig = async () => {
    setSaving(true);
    setSaveMessage(null);
    try {
      await invoke("save_ai_config", { endpoint: trimmedEndpoint, apiKey, model });
      if (mounted.current) setSaveMessage("保存成功");
    } catch (e) {
      if (mounted.current) setSaveMessage(errorText(e));
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const handleTestConnection = async () => {
    setTesting(true);
    setTestResult(null);
    try {
      const text = await invoke("test_ai_connection", { endpoint: trimmedEndpoint, apiKey, model });
      if (mounted.current) setTestResult({ ok: true, msg: text });
    } catch (e) {
      if (mounted.current) setTestResult({ ok: false, msg: errorText(e) });
    } finally {
      if (mounted.current) setTesting(false);
    }
  };

  return (
    <section className="kv-settings-section">
      <h2 className="kv-settings-section-title">AI 配置</h2>
      {/* A button disabled while its call runs leaves the focus on the form, and takes it back. */}
      <form
        className="kv-card kv-focus-holder"
        data-focus-holder
        tabIndex={-1}
        style={{ padding: 24, display: "flex", flexDirection: "column", gap: 16 }}
        noValidate
        onSubmit={submitWith(handleSaveAiConfig)}
      >
        <div>
          <label className="kv-modal-label" htmlFor="kv-ai-endpoint" style={{ marginBottom: 6 }}>
            API 地址
          </label>
          <input
            id="kv-ai-endpoint"
            className="kv-modal-input"
            type="text"
            placeholder={DEFAULT_AI_ENDPOINT}
            value={endpoint}
            onChange={(event) => setEndpoint(event.target.value)}
          />
        </div>
        <div>
          <label className="kv-modal-label" htmlFor="kv-ai-key" style={{ marginBottom: 6 }}>
            API Key
          </label>
          <input
            id="kv-ai-key"
            className="kv-modal-input"
            type="password"
            autoComplete="off"
            placeholder="sk-xxxxxxxxxxxxxxxxxxxxxxxx"
            value={apiKey}
            onChange={(event) => setApiKey(event.target.value)}
          />
        </div>
        <div>
          <label className="kv-modal-label" htmlFor="kv-ai-model" style={{ marginBottom: 6 }}>
            模型
          </label>
          <div style={{ display: "flex", gap: 8 }}>
            <select
              id="kv-ai-model"
              className="kv-select"
              style={{ flex: 1 }}
              disabled={models.length === 0}
              value={model}
              onChange={(event) => setModel(event.target.value)}
            >
              {models.length === 0 ? (
                <option value={model}>{model}</option>
              ) : (
                // an endpoint may list an id twice: keyed by place, a later list replaces
                // every option
                models.map((id, i) => (
                  <option key={`${i}-${id}`} value={id}>
                    {id}
                  </option>
                ))
              )}
            </select>
            <button
              type="button"
              className="kv-btn kv-btn-secondary kv-btn-sm"
              disabled={loadingModels || trimmedEndpoint === "" || apiKey === ""}
              onClick={() => void handleFetchModels()}
            >
              {loadingModels ? "加载中…" : "获取模型列表"}
            </button>
          </div>
        </div>
        {/* A long result moves to a line of its own under the buttons. */}
        <div style={{ display: "flex", flexWrap: "wrap", alignItems: "center", gap: 8 }}>
          <button type="submit" className="kv-btn kv-btn-primary kv-btn-sm" disabled={saving}>
            {saving ? "保存中…" : "保存配置"}
          </button>
          <button
            type="button"
            className="kv-btn kv-btn-secondary kv-btn-sm"
            disabled={testing || apiKey === ""}
            onClick={() => void handleTestConnection()}
          >
            {testing ? "测试中…" : "连通性测试"}
          </button>
          {testResult && (
            <span
              className="kv-ai-test-result"
              data-ok={testResult.ok}
              style={{
                fontSize: 13,
                marginLeft: 8,
                color: testResult.ok ? "var(--kv-success)" : "var(--kv-coral)",
                overflowWrap: "anywhere",
              }}
            >
              {testResult.msg}
            </span>
          )}
          {saveMessage !== null && (
            <span
              className="kv-ai-save-message"
              style={{
                fontSize: 13,
                marginLeft: 8,
                color: "var(--kv-text-secondary)",
                overflowWrap: "anywhere",
              }}
            >
              {saveMessage}
            </span>
          )}
        </div>
      </form>
    </section>
  );
}
