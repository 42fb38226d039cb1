import { useRef } from "react";
import type { FeishuUserInfo } from "../bridge";
import { useFocusKeeper } from "../shared/useFocusKeeper";
import type { LoginStatus } from "../signin/useFeishuLogin";
import { AccountSection } from "./AccountSection";
import { AiConfigSection } from "./AiConfigSection";
import { ManualSection } from "./ManualSection";
import { NicknameSection } from "./NicknameSection";

export interface SettingsPageProps {
  user: FeishuUserInfo;
  onLogout: () => Promise<void>;
  /** Passed by the frame; the page does not use it. */
  onLogin: () => void;
  /** Passed by the frame; the page does not use it. */
  status: LoginStatus;
}

/**
 * The settings screen: account, AI settings, the nickname table and manuals. Each section shows
 * its results and errors inline; the page raises no toast. The three sections that load on mount
 * start their requests together, in page order (AI settings, nicknames, projects).
 */
export function SettingsPage({ user, onLogout }: SettingsPageProps) {
  // Each section holds the focus of its busy or redrawn controls (see useFocusKeeper).
  const page = useRef<HTMLDivElement>(null);
  const focus = useFocusKeeper(page);
  return (
    <div ref={page}>
      <div className="kv-page-header">
        <h1 className="kv-page-title">设置</h1>
      </div>
      <AccountSection user={user} onLogout={onLogout} />
      <AiConfigSection />
      <NicknameSection />
      <ManualSection focus={focus} />
    </div>
  );
}
