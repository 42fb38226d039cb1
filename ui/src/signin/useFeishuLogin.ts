import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, listen, type FeishuUserInfo, type UnlistenFn } from "../bridge";
import { TOAST_DURATION_MS, type ToastMessage } from "../shared/toastMessage";
import { parseOAuthCallbackUrl, redactLink } from "./callbackUrl";
import { takeSavedUserCheck } from "./savedUserCheck";

export type LoginStatus = "idle" | "pending" | "success" | "error";

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const OAUTH_CALLBACK_EVENT = "oauth-callback";

export interface FeishuLogin {
  status: LoginStatus;
  user: FeishuUserInfo | null;
  error: string | null;
  checkingSaved: boolean;
  toast: ToastMessage | null;
  clearToast: () => void;
  handleLogin: () => Promise<void>;
  cancelLogin: () => void;
  logout: () => Promise<void>;
}

interface Startup {
  alive: boolean;
  stop: () => void;
}

function stopQuietly(pending: Promise<UnlistenFn>): void {
  pending.then((unlisten) => unlisten()).catch(() => {});
}

/**
 * The sign-in state of the interface: the saved-user check at start, the browser sign-in, the
 * callback links from the deep-link and "oauth-callback" events, sign-out and the sign-in toasts.
 */
export function useFeishuLogin(): FeishuLogin {
  const [status, setStatus] = useState<LoginStatus>("idle");
  const [user, setUser] = useState<FeishuUserInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checkingSaved, setCheckingSaved] = useState(true);
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const linkCount = useRef(0);
  const startup = useRef<Startup | null>(null);

  const clearToast = useCallback(() => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    hideTimer.current = null;
    setToast(null);
  }, []);

  const showToast = useCallback((text: string, type: ToastMessage["type"]) => {
    if (hideTimer.current !== null) clearTimeout(hideTimer.current);
    setToast({ text, type });
    hideTimer.current = setTimeout(() => {
      hideTimer.current = null;
      setToast(null);
    }, TOAST_DURATION_MS);
  }, []);

  const handleDeepLink = useCallback(
    async (url: string) => {
      // The link carries a one-time code and the sign-in state: log it without its values.
      const shown = redactLink(url);
      console.log("[kavro] deep link received:", shown);
      linkCount.current += 1;
      console.log(`[kavro] deep link received (第${linkCount.current}次):`, shown);

      const callback = parseOAuthCallbackUrl(url);
      if (!callback) {
        setStatus("error");
        setError(`回调参数缺失: ${url}`);
        showToast("回调参数缺失", "error");
        return;
      }
      try {
        const signedIn = await invoke("feishu_login_exchange", {
          code: callback.code,
          state: callback.state,
        });
        setUser(signedIn);
        setStatus("success");
        showToast("登录成功", "success");
      } catch (e) {
        const text = errorText(e);
        if (text.includes("已处理")) {
          console.log("[kavro] 重复的deep link触发，已忽略");
          return;
        }
        setStatus("error");
        setError(text);
        showToast(text, "error");
      }
    },
    [showToast],
  );

  // Start-up work runs once per mounted root. Under React's strict mode the effect is run, cleaned
  // up and run again at once; the stop is deferred to a microtask and called off by the second
  // run, so the listeners are registered (and each link handled) exactly once.
  useEffect(() => {
    let life = startup.current;
    if (life) {
      life.alive = true;
    } else {
      const current: Startup = { alive: true, stop: () => {} };
      startup.current = current;
      life = current;

      takeSavedUserCheck()
        .then((saved) => {
          if (saved) {
            setUser(saved);
            setStatus("success");
          }
        })
        .catch(() => {})
        .finally(() => setCheckingSaved(false));

      const deepLinks = listen<unknown>(DEEP_LINK_EVENT, (event) => {
        const urls = event.payload;
        if (Array.isArray(urls) && typeof urls[0] === "string" && urls[0] !== "") {
          void handleDeepLink(urls[0]);
        }
      });
      const oauthCallbacks = listen<unknown>(OAUTH_CALLBACK_EVENT, (event) => {
        const payload = (event.payload ?? {}) as { code?: unknown; state?: unknown };
        const code = encodeURIComponent(String(payload.code ?? ""));
        const state = encodeURIComponent(String(payload.state ?? ""));
        void handleDeepLink(`kavro://oauth-callback?code=${code}&state=${state}`);
      });
      for (const [name, pending] of [
        [DEEP_LINK_EVENT, deepLinks],
        [OAUTH_CALLBACK_EVENT, oauthCallbacks],
      ] as const) {
        pending.catch((e: unknown) =>
          console.error(`[kavro] listening to ${name} failed:`, errorText(e)),
        );
      }
      current.stop = () => {
        stopQuietly(deepLinks);
        stopQuietly(oauthCallbacks);
        if (hideTimer.current !== null) clearTimeout(hideTimer.current);
        hideTimer.current = null;
      };
    }
    const mine = life;
    return () => {
      mine.alive = false;
      queueMicrotask(() => {
        if (mine.alive) return;
        mine.stop();
        if (startup.current === mine) startup.current = null;
      });
    };
  }, [handleDeepLink]);

  const handleLogin = useCallback(async () => {
    setStatus("pending");
    setError(null);
    try {
      await invoke("feishu_login_start");
    } catch (e) {
      setStatus("error");
      setError(errorText(e));
    }
  }, []);

  const cancelLogin = useCallback(() => {
    setStatus("idle");
    setError(null);
  }, []);

  const logout = useCallback(async () => {
    await invoke("feishu_logout");
    setUser(null);
    setStatus("idle");
    setError(null);
  }, []);

  return {
    status,
    user,
    error,
    checkingSaved,
    toast,
    clearToast,
    handleLogin,
    cancelLogin,
    logout,
  };
}
