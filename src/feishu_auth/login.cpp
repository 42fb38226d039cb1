#include "kavro/feishu_auth/login.hpp"

#include <iconv.h>
#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "kavro/build_settings.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/common/test_overrides.hpp"
#include "kavro/common/text.hpp"
#include "kavro/http/client.hpp"
#include "kavro/supabase/rest.hpp"

namespace kavro::feishu_auth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kRejectFrom = 62u << 26;  // 4,160,749,568

// One line to standard error, written whole (outside text may hold NUL characters).
void diag_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The function key as a query value: the bytes that a query parser would not give back
// unchanged ('+' read as a blank, '&', '#', '%', blanks and controls) are percent-encoded;
// everything else (a Base64 key's letters, digits, '/' and '=') goes out as configured.
std::string query_value(std::string_view v) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (c <= 0x20 || c >= 0x7F || c == '+' || c == '&' || c == '#' || c == '%') {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Replaces every occurrence of `secret` in `text` by "***" (secrets of fewer than eight
// bytes are too short to tell from ordinary text and are left alone).
std::string mask(std::string text, std::string_view secret) {
    if (secret.size() < 8) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
        text.replace(at, secret.size(), "***");
    }
    return text;
}

bool names_token(std::string_view raw_key) {
    // The key as written between its quotes; JSON escapes are resolved when they parse.
    std::string key(raw_key);
    try {
        key = Json::parse("\"" + std::string(raw_key) + "\"").get<std::string>();
    } catch (const std::exception&) {
    }
    std::string lower;
    for (char c : key) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.find("token") != std::string::npos;
}

// End of the JSON string whose opening quote is at `open` (index of the closing quote, or
// npos when it never closes).
std::size_t string_end(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i;
        }
    }
    return std::string_view::npos;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The charset parameter of a Content-Type value, lower case ("" when there is none).
std::string declared_charset(std::string_view content_type) {
    const std::string ct = lower_ascii(content_type);
    std::size_t at = ct.find("charset=");
    while (at != std::string::npos && at > 0 && ct[at - 1] != ';' && ct[at - 1] != ' ' && ct[at - 1] != '\t') {
        at = ct.find("charset=", at + 1);
    }
    if (at == std::string::npos) return "";
    std::string v = ct.substr(at + 8);
    v = v.substr(0, v.find(';'));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// `bytes` decoded from `charset` to UTF-8, every undecodable byte as U+FFFD; nullopt when
// the charset is unknown.
std::optional<std::string> decode_charset(const std::string& bytes, const std::string& charset) {
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::string in = bytes;
    char* inp = in.data();
    std::size_t inleft = in.size();
    char buf[4096];
    while (inleft > 0) {
        char* outp = buf;
        std::size_t outleft = sizeof buf;
        std::size_t rc = ::iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, static_cast<std::size_t>(outp - buf));
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) continue;
            out += "\xEF\xBF\xBD";  // EILSEQ or a cut sequence at the end: one byte replaced
            ++inp;
            --inleft;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    ::iconv_close(cd);
    return out;
}

// The reply body as text, in the character set the reply declares (UTF-8 when it declares
// none or one that is not known), bad bytes replaced; the empty text when it could not be
// read.
std::string reply_text(const http::Response& resp) {
    if (resp.body_error) return "";
    std::string cs = declared_charset(resp.header("content-type").value_or(""));
    if (cs.empty() || cs == "utf-8" || cs == "utf8") return resp.text();
    // Web browsers read these labels as windows-1252.
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii" || cs == "ascii") cs = "WINDOWS-1252";
    if (auto text = decode_charset(resp.body, cs)) return *text;
    return resp.text();
}

// A reply body as error texts and diagnostic lines quote it: token values masked, and the
// function key masked should the reply echo it.
std::string quoted_reply(const std::string& body, const std::string& key) {
    return mask(mask(redact_tokens(body), key), query_value(key));
}

}  // namespace

AuthSettings default_auth_settings() {
    AuthSettings s{settings::kFeishuAuthorizeUrl, settings::kFeishuAppId, settings::kOauthRedirectUrl,
                   settings::kOauthExchangeUrl, settings::kOauthExchangeKey};
    take_test_override("KAVRO_TEST_FEISHU_AUTHORIZE_URL", s.authorize_url);
    take_test_override("KAVRO_TEST_OAUTH_REDIRECT_URL", s.redirect_url);
    take_test_override("KAVRO_TEST_OAUTH_EXCHANGE_URL", s.exchange_url);
    take_test_override("KAVRO_TEST_OAUTH_EXCHANGE_KEY", s.exchange_key);
    return s;
}

std::string generate_oauth_state() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::string state;
    state.reserve(32);
    while (state.size() < 32) {
        std::uint32_t word = randombytes_random();
        if (word >= kRejectFrom) continue;
        state.push_back(kAlphabet[word >> 26]);
    }
    return state;
}

std::string authorization_url(const AuthSettings& s, std::string_view state) {
    std::string url = s.authorize_url;
    url += "?client_id=";
    url += s.app_id;
    url += "&redirect_uri=";
    url += text::percent_encode(s.redirect_url);
    url += "&response_type=code&state=";
    url += state;
    return url;
}

std::string redact_state(std::string_view url) { return text::redact_query_values(url, {"state"}); }

Status login_start(LoginState& state, shell::AppHandle& app, const AuthSettings& settings) {
    std::string st = generate_oauth_state();
    {
        std::lock_guard lock(state.pending_mu);
        state.pending = PendingLogin{st};
    }
    std::string url = authorization_url(settings, st);
    diag_line("[kavro] opening auth URL: " + redact_state(url) + "\n");
    return app.open_url(url);
}

std::string redact_tokens(std::string_view body) {
    std::string out;
    std::size_t i = 0;
    while (i < body.size()) {
        if (body[i] != '"') {
            out.push_back(body[i++]);
            continue;
        }
        std::size_t close = string_end(body, i);
        if (close == std::string_view::npos) {
            out.append(body.substr(i));
            break;
        }
        std::string_view raw_key = body.substr(i + 1, close - i - 1);
        out.append(body.substr(i, close - i + 1));
        i = close + 1;
        std::size_t colon = skip_ws(body, i);
        if (colon >= body.size() || body[colon] != ':' || !names_token(raw_key)) continue;
        std::size_t value = skip_ws(body, colon + 1);
        if (value >= body.size() || body[value] != '"') continue;
        out.append(body.substr(i, value - i + 1));  // blanks, ':', blanks, opening quote
        out += "***";
        std::size_t vclose = string_end(body, value);
        if (vclose == std::string_view::npos) return out;  // an unclosed token: all masked
        out.push_back('"');
        i = vclose + 1;
    }
    return out;
}

Json users_row(const FeishuUserInfo& user) {
    Json row = Json::object();
    if (user.access_token) row["access_token"] = *user.access_token;
    row["avatar_url"] = user.avatar_url;
    if (user.email) row["email"] = *user.email;
    row["en_name"] = user.en_name;
    row["name"] = user.name;
    row["open_id"] = user.open_id;
    return row;
}

rt::Task<Result<FeishuUserInfo>> login_exchange(LoginState& state, const supabase::SupabaseConfig& supabase,
                                                std::string code, std::string state_arg, AuthSettings settings,
                                                platform::SecretStore* store) {
    // One-time code guard: compared and stored under its own lock.
    {
        std::lock_guard lock(state.last_code_mu);
        if (state.last_code && *state.last_code == code) co_return err(std::string(kRepeatedCodeText));
        state.last_code = code;
    }
    std::optional<PendingLogin> pending;
    {
        std::lock_guard lock(state.pending_mu);
        pending = std::move(state.pending);
        state.pending.reset();
    }
    if (!pending || pending->state != state_arg) co_return err(std::string(kStateMismatchText));

    http::Request req;
    req.method = "POST";
    req.url = settings.exchange_url + "?code=" + query_value(settings.exchange_key);
    req.header("Content-Type", "application/json");
    Json body = Json::object();
    body["code"] = code;
    body["redirect_uri"] = settings.redirect_url;
    req.body = json::compact(body);

    auto client = http::make_plain_client();
    http::SendResult sent = co_await client->send(std::move(req));
    if (!sent) {
        std::string text = mask(sent.error().message, settings.exchange_key);
        co_return err("调用登录服务失败: " + mask(text, query_value(settings.exchange_key)));
    }
    const http::Response& resp = sent.response();
    const std::string reply = reply_text(resp);
    if (!is_2xx(resp.status)) {
        const std::string shown = quoted_reply(reply, settings.exchange_key);
        const std::string status = http::status_text(resp.status);
        diag_line("[kavro] Azure Function error " + status + ": " + shown + "\n");
        co_return err("登录服务返回错误状态 " + status + ": " + shown);
    }
    auto user = parse_feishu_user(reply);
    if (!user) {
        co_return err("解析用户信息失败: " + user.error() +
                      " (原始响应: " + quoted_reply(reply, settings.exchange_key) + ")");
    }

    if (auto saved = save_feishu_user(*user, store ? *store : platform::secret_store()); !saved) {
        co_return std::move(saved).take_error();
    }

    auto upsert = co_await http::send_with_fallback("保存用户信息失败",
                                                    supabase::build_user_upsert_request(supabase, users_row(*user)));
    if (!upsert) co_return std::move(upsert).take_error();
    if (!is_2xx(upsert->status)) {
        // A refusal may quote the failing row, the token in the clear among its values.
        std::string shown = redact_tokens(upsert->text());
        if (user->access_token) shown = mask(std::move(shown), *user->access_token);
        co_return err(supabase::api_error_text(upsert->status, shown));
    }
    co_return std::move(*user);
}

}  // namespace kavro::feishu_auth
