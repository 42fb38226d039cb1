import { Suspense, useEffect, useRef, useState, type ReactNode } from "react";
import { Link, Route, Routes, useLocation } from "react-router-dom";
import { forgetKeptBatches } from "../batch/keptBatch";
import { errorText, type FeishuUserInfo } from "../bridge";
import { ProjectsPage } from "../projects/ProjectsPage";
import { useMountedRef } from "../shared/mountLoad";
import { MenuConfirm, MenuItem, PopupMenu } from "../shared/PopupMenu";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { LoginStatus } from "../signin/useFeishuLogin";
import { lazyScreen, preloadWhenIdle } from "./lazyScreen";
import { APP_LOGO } from "./logo";
import { BarChartIcon, GearIcon, HouseIcon, QuestionIcon } from "./navIcons";
import { isNavLinkActive } from "./navRules";

interface MainLayoutProps {
  user: FeishuUserInfo;
  onLogout: () => Promise<void>;
  onLogin: () => void;
  status: LoginStatus;
}

// The projects screen is the first one a signed-in user sees and comes with the page; the
// others are chunks of their own, loaded once the first screen stands.
const InsightsPage = lazyScreen(() => import("../insights/InsightsPage").then((m) => m.InsightsPage));
const RecordsPage = lazyScreen(() => import("../records/RecordsPage").then((m) => m.RecordsPage));
const BatchImportPage = lazyScreen(() =>
  import("../batch/BatchImportPage").then((m) => m.BatchImportPage),
);
const QaPage = lazyScreen(() => import("../qa/QaPage").then((m) => m.QaPage));
const SettingsPage = lazyScreen(() => import("../settings/SettingsPage").then((m) => m.SettingsPage));
export const LATER_SCREENS = [InsightsPage, RecordsPage, BatchImportPage, QaPage, SettingsPage];

const NAV_LINKS: { label: string; to: string; icon: () => ReactNode }[] = [
  { label: "项目", to: "/", icon: HouseIcon },
  { label: "洞察", to: "/insights", icon: BarChartIcon },
  { label: "问答", to: "/qa", icon: QuestionIcon },
  { label: "设置", to: "/settings", icon: GearIcon },
];

function UserBlock({ user, onLogout }: { user: FeishuUserInfo; onLogout: () => Promise<void> }) {
  const [menuOpen, setMenuOpen] = useState(false);
  // 退出登录 asks first, as the account settings do.
  const [confirming, setConfirming] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const [logoutError, setLogoutError] = useState<string | null>(null);
  const blockRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const mounted = useMountedRef();

  const closeMenu = () => {
    setMenuOpen(false);
    setConfirming(false);
    setLogoutError(null);
  };

  useEffect(() => {
    if (!menuOpen) return;
    const onMouseDown = (event: MouseEvent) => {
      const block = blockRef.current;
      if (block && !block.contains(event.target as Node)) closeMenu();
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [menuOpen]);

  const confirmLogout = async () => {
    if (signingOut) return;
    setSigningOut(true);
    setLogoutError(null);
    try {
      await onLogout();
    } catch (e) {
      // Still signed in: the question stays, with the reason.
      if (mounted.current) setLogoutError(errorText(e));
    } finally {
      if (mounted.current) setSigningOut(false);
    }
  };

  const initial = Array.from(user.name)[0] ?? "";
  return (
    <div
      className="kv-nav-user"
      ref={blockRef}
      title={user.name}
      onClick={() => (menuOpen ? closeMenu() : setMenuOpen(true))}
    >
      {/* A press anywhere in the block toggles the menu; the button is its keyboard door. */}
      <button
        ref={buttonRef}
        type="button"
        className="kv-nav-user-button"
        aria-label={user.name}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onKeyDown={(event) => {
          if (event.key === "Escape" && menuOpen) {
            event.preventDefault();
            closeMenu();
          }
        }}
      >
        {user.avatar_url ? (
          <img className="kv-nav-avatar" src={user.avatar_url} alt="" />
        ) : (
          <div className="kv-nav-avatar-fallback" aria-hidden="true">
            {initial}
          </div>
        )}
      </button>
      {menuOpen && (
        <PopupMenu
          trigger={buttonRef}
          label="账号"
          className="kv-nav-user-menu"
          confirming={confirming}
          busy={signingOut}
          onClose={closeMenu}
          // A click on the name or the divider closes the menu, as one on the avatar does.
          passClicks
        >
          <div className="kv-nav-user-menu-name">{user.name}</div>
          <div className="kv-nav-user-menu-divider" />
          {confirming ? (
            <MenuConfirm
              className="kv-nav-user-menu-confirm"
              question="退出后需重新授权"
              confirmLabel="确认退出"
              busy={signingOut}
              busyLabel="退出中…"
              error={logoutError}
              onConfirm={() => void confirmLogout()}
              onCancel={() => {
                setConfirming(false);
                setLogoutError(null);
              }}
              confirmClassName="kv-nav-user-menu-item"
            />
          ) : (
            <MenuItem label="退出登录" className="kv-nav-user-menu-item" onChoose={() => setConfirming(true)} asks />
          )}
        </PopupMenu>
      )}
    </div>
  );
}

/** The signed-in frame: the navigation rail and the routed content area. */
export function MainLayout({ user, onLogout, onLogin, status }: MainLayoutProps) {
  const { pathname } = useLocation();
  useEffect(() => preloadWhenIdle(LATER_SCREENS), []);
  // The batch imports kept for the user go with the sign-out.
  useEffect(() => () => forgetKeptBatches(), []);
  // The rail keeps the focus of its menu; a sign-out from it hands the focus to the login screen.
  const rail = useRef<HTMLElement>(null);
  useFocusKeeper(rail);
  return (
    <div className="kv-shell">
      <nav className="kv-nav" ref={rail}>
        <div className="kv-nav-top">
          <img className="kv-nav-logo" src={APP_LOGO} alt="凯沃" width={36} height={36} />
          {NAV_LINKS.map(({ label, to, icon: Icon }) => (
            <Link
              key={to}
              to={to}
              className={
                isNavLinkActive(to, pathname)
                  ? "kv-nav-icon-link kv-nav-icon-link-active"
                  : "kv-nav-icon-link"
              }
            >
              <Icon />
              <span>{label}</span>
            </Link>
          ))}
        </div>
        <div className="kv-nav-bottom">
          <UserBlock user={user} onLogout={onLogout} />
        </div>
      </nav>
      <main className="kv-main">
        <Suspense fallback={null}>
          <Routes>
            <Route path="/" element={<ProjectsPage />} />
            <Route path="/insights" element={<InsightsPage />} />
            <Route path="/project/:projectId" element={<RecordsPage />} />
            <Route path="/project/:projectId/batch" element={<BatchImportPage />} />
            <Route path="/qa" element={<QaPage />} />
            <Route
              path="/settings"
              element={
                <SettingsPage user={user} onLogout={onLogout} onLogin={onLogin} status={status} />
              }
            />
          </Routes>
        </Suspense>
      </main>
    </div>
  );
}
