import { useEffect, useRef } from "react";
import { SpinnerIcon } from "../shared/icons";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { LoginStatus } from "./useFeishuLogin";

interface LoginScreenProps {
  status: LoginStatus;
  error: string | null;
  onLogin: () => void;
  onCancel: () => void;
}

function LoginIcon() {
  return (
    <svg width="32" height="32" viewBox="0 0 24 24" aria-hidden="true">
      <rect width="24" height="24" rx="5" fill="#0F6E56" />
      <rect x="1" y="1" width="22" height="22" rx="2" fill="#E1F5EE" />
      <rect x="1" y="1" width="3" height="22" rx="1" fill="#085041" />
      <path d="M6 7H21M6 11H21M6 15H14" stroke="#5DCAA5" strokeWidth="2" strokeLinecap="round" />
      <circle cx="19" cy="19" r="5.5" fill="#D85A30" />
      <path
        d="M16 19L17.5 20.5L21.5 17"
        fill="none"
        stroke="#FAECE7"
        strokeWidth="2"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

function SignInIcon() {
  return (
    <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M15 3h4a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-4" />
      <path d="M10 17l5-5-5-5" />
      <path d="M15 12H3" />
    </svg>
  );
}

function WarningIcon() {
  return (
    <svg className="kv-login-error-icon" width="16" height="16" viewBox="0 0 24 24" fill="none"
      stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round"
      aria-hidden="true">
      <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <path d="M12 9v4" />
      <path d="M12 17h.01" />
    </svg>
  );
}

/** The card shown while nobody is signed in. */
export function LoginScreen({ status, error, onLogin, onCancel }: LoginScreenProps) {
  const pending = status === "pending";
  // The sign-in button is disabled while the browser is out for the authorisation, so the focus
  // moves to 取消, of the same focus key (and back to the button when the wait ends); after a
  // sign-out, and after a dialog shown at start, the focus comes to the sign-in button, the
  // screen's start. It never falls to the page.
  const page = useRef<HTMLDivElement>(null);
  useFocusKeeper(page);
  // Escape while waiting does what 取消 does.
  const latestCancel = useRef(onCancel);
  latestCancel.current = onCancel;
  useEffect(() => {
    if (!pending) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      latestCancel.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [pending]);
  return (
    <div className="kv-login-page" ref={page}>
      <div className="kv-login-card">
        <div className="kv-login-inner">
          <div className="kv-login-icon">
            <LoginIcon />
          </div>
          <div className="kv-login-text">
            <div className="kv-login-title">凯沃</div>
            <div className="kv-login-desc">运维记录，从群聊到台账</div>
          </div>
          <button
            type="button"
            data-focus-start
            data-focus-key="login"
            className={pending ? "kv-login-btn kv-login-btn-pending" : "kv-login-btn"}
            disabled={pending}
            onClick={() => onLogin()}
          >
            {pending ? (
              <>
                <SpinnerIcon />
                <span>请在浏览器中完成授权...</span>
              </>
            ) : (
              <>
                <SignInIcon />
                <span>使用飞书登录</span>
              </>
            )}
          </button>
          {pending && (
            <button
              type="button"
              data-focus-key="login"
              className="kv-login-cancel"
              aria-keyshortcuts="Escape"
              onClick={() => onCancel()}
            >
              取消
            </button>
          )}
          {error && (
            <div className="kv-login-error" role="alert">
              <WarningIcon />
              <span>{error}</span>
            </div>
          )}
          <div className="kv-login-version">v0.1.0</div>
        </div>
      </div>
    </div>
  );
}
