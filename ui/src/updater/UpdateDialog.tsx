import { Modal } from "../shared/Modal";
import { formatBytes } from "./formatBytes";
import type { UpdateStage } from "./useUpdater";

interface UpdateDialogProps {
  stage: UpdateStage;
  progress: number;
  version: string | null;
  onDownload: () => void;
  onRelaunch: () => void;
  onClose: () => void;
}

/** The offer of a new version, the download with its byte count, and the restart prompt. */
export function UpdateDialog({
  stage,
  progress,
  version,
  onDownload,
  onRelaunch,
  onClose,
}: UpdateDialogProps) {
  const downloading = stage === "downloading";
  // "稍后" and the stage's action: the download when offered, the restart once downloaded.
  const action =
    stage === "available"
      ? { label: "下载更新", run: onDownload }
      : stage === "downloaded"
        ? { label: "立即重启", run: onRelaunch }
        : null;
  const footer = action && (
    <>
      <button type="button" className="kv-btn kv-btn-secondary" onClick={() => onClose()}>
        稍后
      </button>
      <button type="button" className="kv-btn kv-btn-primary" onClick={() => action.run()}>
        {action.label}
      </button>
    </>
  );
  return (
    <Modal
      title="发现新版本"
      width={420}
      onClose={onClose}
      // The download runs in the dialog: it stays, with its byte count, until the download has
      // ended (then offering the restart) or failed (then the error toast shows instead).
      busy={downloading}
      footer={footer}
    >
      {stage === "available" && (
        <p className="kv-update-text">检测到新版本 v{version}，是否立即下载更新？</p>
      )}
      {downloading && (
        <>
          <p className="kv-update-text">正在下载更新（{formatBytes(progress)}）...</p>
          <div className="kv-update-progress" role="progressbar" aria-label="下载进度">
            <div className="kv-update-progress-bar kv-update-progress-indeterminate" />
          </div>
        </>
      )}
      {stage === "downloaded" && (
        <p className="kv-update-text">更新已下载完成，重启应用以完成安装。</p>
      )}
    </Modal>
  );
}
