// The sending rule of every backend call: the primary client, and after a certificate
// failure one more try on the fallback client.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kavro/http/client.hpp"

namespace kavro::http {

namespace {

// The fallback client is taken only when it is needed, so a process without a certificate
// failure never creates it.
rt::Task<Result<Response>> send_rule(std::shared_ptr<Client> primary, std::function<std::shared_ptr<Client>()> fallback,
                                     std::string context, Request request) {
    // The same request, built again for the second client; its body (a manual's 50 MB) is
    // shared, not copied.
    if (request.body) {
        request.shared_body = std::make_shared<const std::string>(std::move(*request.body));
        request.body.reset();
    }
    Request again = request;
    SendResult first = co_await primary->send(std::move(request));
    if (first.ok()) co_return std::move(first).response();
    std::string kept = describe_error_chain(context, first.error());
    if (!is_certificate_error(first.error())) co_return err(std::move(kept));
    SendResult second = co_await fallback()->send(std::move(again));
    if (second.ok()) co_return std::move(second).response();
    // clang-format off
    co_return err(kept + "\xEF\xBC\x9B" "TLS 兜底重试仍失败 \u2190 " + describe_error_chain("", second.error()));
    // clang-format on
}

}  // namespace

rt::Task<Result<Response>> send_with_fallback(std::shared_ptr<Client> primary, std::shared_ptr<Client> fallback,
                                              std::string context, Request request) {
    return send_rule(
        std::move(primary), [fallback] { return fallback; }, std::move(context), std::move(request));
}

rt::Task<Result<Response>> send_with_fallback(std::string context, Request request) {
    return send_rule(
        primary_client(), [] { return fallback_client(); }, std::move(context), std::move(request));
}

}  // namespace kavro::http
