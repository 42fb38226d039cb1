import { BrowserRouter } from "react-router-dom";
import { useEffect, useMemo } from "react";
import { installPressGuard } from "../shared/pressGuard";
import { Toast } from "../shared/Toast";
import type { ToastMessage } from "../shared/toastMessage";
import { LoginScreen } from "../signin/LoginScreen";
import { useFeishuLogin } from "../signin/useFeishuLogin";
import { UpdateDialog } from "../updater/UpdateDialog";
import { useUpdater } from "../updater/useUpdater";
import { MainLayout } from "./MainLayout";

function CheckingScreen() {
  return (
    <div
      style={{
        minHeight: "100vh",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        background: "var(--kv-bg)",
        color: "var(--kv-text-muted)",
        fontSize: 14,
      }}
    >
      加载中...
    </div>
  );
}

/** The root: the saved-user check, then the main layout or the login screen; toasts on top. */
export function App() {
  // Every screen's presses act on what the user aimed at (see pressGuard).
  useEffect(() => installPressGuard(), []);
  const login = useFeishuLogin();
  const updater = useUpdater();
  // One message object per failure, so that the toast's 3,000 ms start with the failure only.
  const updateToast = useMemo<ToastMessage | null>(
    () => (updater.error === null ? null : { text: `检查更新失败: ${updater.error}`, type: "error" }),
    [updater.error],
  );
  const updateShown =
    updater.stage === "available" || updater.stage === "downloading" || updater.stage === "downloaded";

  let screen;
  if (login.checkingSaved) {
    screen = <CheckingScreen />;
  } else if (login.user) {
    screen = (
      <BrowserRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
        <MainLayout
          user={login.user}
          onLogout={login.logout}
          onLogin={login.handleLogin}
          status={login.status}
        />
      </BrowserRouter>
    );
  } else {
    screen = (
      <LoginScreen
        status={login.status}
        error={login.error}
        onLogin={login.handleLogin}
        onCancel={login.cancelLogin}
      />
    );
  }

  return (
    <>
      {screen}
      {login.toast && <Toast message={login.toast} onClose={login.clearToast} />}
      {updateToast && <Toast message={updateToast} onClose={updater.dismiss} />}
      {updateShown && (
        <UpdateDialog
          stage={updater.stage}
          progress={updater.progress}
          version={updater.version}
          onDownload={updater.downloadAndInstall}
          onRelaunch={updater.relaunchApp}
          onClose={updater.dismiss}
        />
      )}
    </>
  );
}
