export interface OAuthCallback {
  code: string;
  state: string;
}

function rawQueryValue(text: string, key: string): string | null {
  const needle = `${key}=`;
  let from = 0;
  for (;;) {
    const at = text.indexOf(needle, from);
    if (at < 0) return null;
    const before = at > 0 ? text[at - 1] : "";
    if (before === "?" || before === "&") {
      const start = at + needle.length;
      const end = text.indexOf("&", start);
      return text.slice(start, end < 0 ? text.length : end);
    }
    from = at + 1;
  }
}

/**
 * Takes the code and the state out of a sign-in callback link
 * (kavro://oauth-callback?code=…&state=…). A link that does not parse as a URL is searched
 * raw, its values left undecoded.
 */
export function parseOAuthCallbackUrl(text: string): OAuthCallback | null {
  try {
    const url = new URL(text);
    const code = url.searchParams.get("code");
    const state = url.searchParams.get("state");
    if (code && state) return { code, state };
  } catch {
    // not a URL: fall through to the raw search
  }
  const code = rawQueryValue(text, "code");
  const state = rawQueryValue(text, "state");
  if (code && state) return { code, state };
  return null;
}

/** The link with every query value (and any fragment) replaced by "***", for log lines. */
export function redactLink(text: string): string {
  const q = text.indexOf("?");
  const h = text.indexOf("#");
  if (q < 0 && h < 0) return text;
  const baseEnd = Math.min(q < 0 ? text.length : q, h < 0 ? text.length : h);
  let out = text.slice(0, baseEnd);
  if (q >= 0 && (h < 0 || q < h)) {
    const query = text.slice(q + 1, h < 0 ? text.length : h);
    const parts = query.split("&").map((part) => {
      const eq = part.indexOf("=");
      return eq < 0 ? part : `${part.slice(0, eq)}=***`;
    });
    out += `?${parts.join("&")}`;
  }
  if (h >= 0) out += h + 1 < text.length ? "#***" : "#";
  return out;
}
