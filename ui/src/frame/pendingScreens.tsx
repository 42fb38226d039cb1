// Screens whose routes exist already but whose content lands later: until then each shows an
// empty content area, as a path without a route does.
import type { FeishuUserInfo } from "../bridge";
import type { LoginStatus } from "../signin/useFeishuLogin";

export function InsightsPage() {
  return null;
}

export function QaPage() {
  return null;
}

export interface SettingsPageProps {
  user: FeishuUserInfo;
  onLogout: () => Promise<void>;
  onLogin: () => void;
  status: LoginStatus;
}

export function SettingsPage(_props: SettingsPageProps) {
  return null;
}
