import { useState } from "react";
import { errorText, type FeishuUserInfo } from "../bridge";

interface AccountSectionProps {
  user: FeishuUserInfo;
  onLogout: () => Promise<void>;
}

/** The signed-in user and signing out behind a confirmation row. */
export function AccountSection({ user, onLogout }: AccountSectionProps) {
  const [confirming, setConfirming] = useState(false);
  const [logoutError, setLogoutError] = useState<string | null>(null);

  const confirmLogout = async () => {
    setLogoutError(null);
    try {
      await onLogout();
    } catch (e) {
      // Still signed in: the confirmation stays, with the reason.
      setLogoutError(errorText(e));
    }
  };

  const cancel = () => {
    setConfirming(false);
    setLogoutError(null);
  };

  const initial = Array.from(user.name)[0] ?? "";
  return (
    <section className="kv-settings-section">
      <h2 className="kv-settings-section-title">账号</h2>
      <div className="kv-card kv-focus-holder" data-focus-holder tabIndex={-1} style={{ padding: 24 }}>
        <div style={{ display: "flex", alignItems: "center", gap: 16 }}>
          {user.avatar_url ? (
            <img
              className="kv-settings-avatar"
              src={user.avatar_url}
              alt=""
              style={{ width: 40, height: 40, borderRadius: "50%", objectFit: "cover" }}
            />
          ) : (
            <div
              className="kv-nav-avatar-fallback"
              style={{
                width: 40,
                height: 40,
                fontSize: 16,
                flexShrink: 0,
                // the badge as the rail shows it: its light tint over the rail's colour
                background: "linear-gradient(#ffffff33, #ffffff33), var(--kv-moss)",
              }}
            >
              {initial}
            </div>
          )}
          <div style={{ flex: 1, minWidth: 0, overflowWrap: "anywhere" }}>
            <div
              className="kv-settings-user-name"
              style={{ fontSize: 15, fontWeight: 600, color: "var(--kv-text-primary)" }}
            >
              {user.name}
            </div>
            {user.en_name !== "" && (
              <div
                className="kv-settings-user-en-name"
                style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}
              >
                {user.en_name}
              </div>
            )}
          </div>
          {confirming ? (
            // The question takes the focus on 取消 (the safe choice); Escape cancels it, and the
            // focus goes back to 退出登录.
            <div
              className="kv-account-confirm"
              role="group"
              aria-label="退出后需重新授权"
              style={{ display: "flex", alignItems: "center", gap: 8 }}
              onKeyDown={(event) => {
                if (event.key !== "Escape" || event.defaultPrevented) return;
                event.preventDefault();
                cancel();
              }}
            >
              <span style={{ fontSize: 13, color: "var(--kv-text-secondary)" }}>
                退出后需重新授权
              </span>
              <button
                type="button"
                className="kv-btn kv-btn-danger kv-btn-sm"
                onClick={() => void confirmLogout()}
              >
                确认退出
              </button>
              <button
                type="button"
                className="kv-btn kv-btn-secondary kv-btn-sm"
                data-focus-key="account-logout"
                onClick={cancel}
              >
                取消
              </button>
            </div>
          ) : (
            <button
              type="button"
              className="kv-btn kv-btn-secondary kv-btn-sm"
              data-focus-key="account-logout"
              onClick={() => setConfirming(true)}
            >
              退出登录
            </button>
          )}
        </div>
        {logoutError !== null && (
          <div className="kv-modal-error" style={{ marginTop: 12 }}>
            {logoutError}
          </div>
        )}
      </div>
    </section>
  );
}
