"""The local authorisation page and redirect page of the sign-in, and the avatar image of the
default user. As the real ones: the authorisation page sends the browser to the caller's
redirect_uri with the code and state; the redirect page sends it on to the
kavro://oauth-callback link."""

import copy
import html
import secrets
from urllib.parse import parse_qsl, quote

AVATAR_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64">'
              b'<rect width="64" height="64" rx="32" fill="#3b82f6"/>'
              b'<text x="32" y="41" font-size="26" text-anchor="middle" fill="#fff">K</text></svg>')




class Service:
    def issue_code(self, redirect_uri):
        state = self.server.state
        code = secrets.token_urlsafe(24).replace("-", "A").replace("_", "B")
        with state.lock:
            user = copy.deepcopy(state.oauth_user or state.default_user())
            user["access_token"] = "u-" + secrets.token_hex(16)
            state.codes[code] = {"user": user, "redirect_uri": redirect_uri, "remaining": 1,
                                 "issued": True}
        return code

    def send_redirect(self, location):
        link = html.escape(location, quote=True)
        page = ("<!doctype html><html><head><meta charset=\"utf-8\"><title>kavro sign-in</title>"
                "</head><body><p>Sign-in done. <a id=\"continue\" href=\"%s\">Return to kavro</a></p>"
                "</body></html>" % link)
        self.send(302, page, [("Location", location), ("Cache-Control", "no-store")],
                  content_type="text/html; charset=utf-8")

    def authorize(self, query):
        state = self.server.state
        params = dict(parse_qsl(query, keep_blank_values=True))
        if params.get("client_id") != state.args.app_id:
            return self.send(400, "<p>unknown client_id</p>", content_type="text/html; charset=utf-8")
        if params.get("response_type") != "code":
            return self.send(400, "<p>response_type must be code</p>",
                             content_type="text/html; charset=utf-8")
        redirect_uri = params.get("redirect_uri", "")
        if not redirect_uri.startswith(("http://", "https://")):
            return self.send(400, "<p>redirect_uri must be an http(s) address</p>",
                             content_type="text/html; charset=utf-8")
        code = self.issue_code(redirect_uri)
        location = "%s%scode=%s&state=%s" % (
            redirect_uri, "&" if "?" in redirect_uri else "?",
            quote(code, safe=""), quote(params.get("state", ""), safe=""))
        with state.lock:
            state.codes[code]["state"] = params.get("state", "")
        self.send_redirect(location)

    def redirect_page(self, query):
        params = dict(parse_qsl(query, keep_blank_values=True))
        location = "kavro://oauth-callback?code=%s&state=%s" % (
            quote(params.get("code", ""), safe=""), quote(params.get("state", ""), safe=""))
        self.send_redirect(location)


def register(routes):
    routes.exact("/open-apis/authen/v1/authorize", lambda h, path, query, body, mods: h.authorize(query))
    routes.exact("/oauth/redirect", lambda h, path, query, body, mods: h.redirect_page(query))
    routes.exact("/static/avatar.svg",
                 lambda h, path, query, body, mods: h.send(200, AVATAR_SVG, content_type="image/svg+xml"),
                 methods=("GET", "HEAD"))
