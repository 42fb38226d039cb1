import { useCallback, useEffect, useRef, useState } from "react";
import { Channel, errorText, invoke, type DownloadEvent, type UpdateInfo } from "../bridge";

export type UpdateStage =
  | "idle"
  | "checking"
  | "none"
  | "available"
  | "downloading"
  | "downloaded"
  | "error";

export interface Updater {
  stage: UpdateStage;
  progress: number;
  error: string | null;
  version: string | null;
  checkForUpdate: () => Promise<void>;
  downloadAndInstall: () => Promise<void>;
  relaunchApp: () => Promise<void>;
  dismiss: () => void;
}

/** The update check at start, the download with its byte count, and the restart. */
export function useUpdater(): Updater {
  const [stage, setStage] = useState<UpdateStage>("idle");
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const offered = useRef<UpdateInfo | null>(null);

  const fail = useCallback((e: unknown) => {
    setStage("error");
    setError(errorText(e));
  }, []);

  const checkForUpdate = useCallback(async () => {
    setStage("checking");
    setError(null);
    try {
      const update = await invoke("plugin:updater|check");
      if (!update) {
        setStage("none");
        return;
      }
      offered.current = update;
      setVersion(update.version);
      setStage("available");
    } catch (e) {
      fail(e);
    }
  }, [fail]);

  const downloadAndInstall = useCallback(async () => {
    const update = offered.current;
    if (!update) return;
    setStage("downloading");
    setProgress(0);
    const onEvent = new Channel<DownloadEvent>((message) => {
      if (message.event === "Progress") setProgress((p) => p + message.data.chunkLength);
    });
    try {
      await invoke("plugin:updater|download_and_install", { onEvent, rid: update.rid });
      setStage("downloaded");
    } catch (e) {
      fail(e);
    }
  }, [fail]);

  const relaunchApp = useCallback(async () => {
    try {
      await invoke("plugin:process|restart");
    } catch (e) {
      fail(e);
    }
  }, [fail]);

  const dismiss = useCallback(() => {
    setStage("idle");
    offered.current = null;
    setVersion(null);
    setError(null);
  }, []);

  // Once, when the hook first runs (StrictMode's second mount of development builds aside).
  const checked = useRef(false);
  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void checkForUpdate();
  }, [checkForUpdate]);

  return { stage, progress, error, version, checkForUpdate, downloadAndInstall, relaunchApp, dismiss };
}
