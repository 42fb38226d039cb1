import { BrowserRouter } from "react-router-dom";
import { Toast } from "../shared/Toast";
import { LoginScreen } from "../signin/LoginScreen";
import { useFeishuLogin } from "../signin/useFeishuLogin";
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
  const login = useFeishuLogin();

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
      {/* The update-error toast and the update dialog follow here, above the sign-in toast. */}
    </>
  );
}
