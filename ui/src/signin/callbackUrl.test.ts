import { describe, expect, it } from "vitest";
import { parseOAuthCallbackUrl, redactLink } from "./callbackUrl";

describe("parseOAuthCallbackUrl", () => {
  it.each([
    ["kavro://oauth-callback?code=abc&state=xyz", { code: "abc", state: "xyz" }],
    ["kavro://oauth-callback?state=xyz&code=abc", { code: "abc", state: "xyz" }],
    ["kavro://oauth-callback?code=a%2Bb&state=x+y", { code: "a+b", state: "x y" }],
    ["kavro://oauth-callback?code=1&code=2&state=s", { code: "1", state: "s" }],
    ["kavro://other/path?xcode=1&code=2&state=s", { code: "2", state: "s" }],
    // not a URL: searched raw, values left undecoded
    ["?code=abc&state=xyz", { code: "abc", state: "xyz" }],
    ["garbage ?code=a%2Bb&state=s", { code: "a%2Bb", state: "s" }],
  ])("takes the code and state of %s", (link, expected) => {
    expect(parseOAuthCallbackUrl(link)).toEqual(expected);
  });

  it.each([
    "kavro://oauth-callback?code=abc&state=",
    "kavro://oauth-callback?state=xyz",
    "kavro://oauth-callback",
    "no link at all",
    "?code=&state=x",
    "xcode=1&xstate=2",
  ])("gives nothing for %s", (link) => {
    expect(parseOAuthCallbackUrl(link)).toBeNull();
  });
});

describe("redactLink", () => {
  it.each([
    ["kavro://oauth-callback?code=abc&state=xyz", "kavro://oauth-callback?code=***&state=***"],
    ["kavro://oauth-callback?code=abc#frag", "kavro://oauth-callback?code=***#***"],
    ["kavro://oauth-callback?flag&code=", "kavro://oauth-callback?flag&code=***"],
    ["kavro://oauth-callback", "kavro://oauth-callback"],
  ])("writes %s as %s", (link, shown) => {
    expect(redactLink(link)).toBe(shown);
  });
});
