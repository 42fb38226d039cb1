// The table of the program's commands, the one list of them: each row's name, mode, arguments
// and result type (a C++ type: void for none, a type with a reply::Shape table, a
// std::vector or std::optional of one, std::string...). The registry declares the commands from
// it (and refuses to start while one has no body bound); a body is bound by its row's name
// (bind<"name">) and must give the row's result type, so a body of another type does not build;
// tools/gen writes the page's argument and result types from it (it needs no command body).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavro/ai_config/ai_config.hpp"
#include "kavro/ai_extract/extract.hpp"
#include "kavro/common/reply_fields.hpp"
#include "kavro/feishu_auth/saved_user.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/lib/registry.hpp"
#include "kavro/rag/rag.hpp"

namespace kavro::lib {

// A command's name as a template argument.
template <std::size_t N>
struct CommandName {
    char chars[N]{};
    consteval CommandName(const char (&name)[N]) {  // NOLINT: implicit, for bind<"name">
        for (std::size_t i = 0; i < N; ++i) chars[i] = name[i];
    }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

// One row: the command's declaration, its name and its result type R.
template <CommandName Name, class R>
struct CommandRow {
    static constexpr std::string_view name = Name.view();
    using result = R;
    CommandSpec spec;
};

template <CommandName Name, class R>
CommandRow<Name, R> row(Mode mode, std::vector<ArgSpec> args) {
    return {CommandSpec{Name.view(), mode, std::move(args), &reply::page_type<R>}};
}

namespace table_detail {

namespace op = feishu_bitable::op_inputs;

// The arguments of an op-record write: the shared config, the record's id on update, then the
// inputs of the op-record input table that the write takes.
inline std::vector<ArgSpec> op_record_args(op::Write write) {
    std::vector<ArgSpec> args{{"supabase", WireType::Supabase}};
    if (write == op::Write::update) args.push_back({"recordId", WireType::Text});
    for (const op::Input& in : op::kOpInputs) {
        if (!op::takes(in, write)) continue;
        switch (in.type) {
            case op::Type::text: args.push_back({in.arg, WireType::Text}); break;
            case op::Type::i64: args.push_back({in.arg, WireType::I64}); break;
            case op::Type::opt_text: args.push_back({in.arg, WireType::OptText}); break;
        }
    }
    return args;
}

}  // namespace table_detail

// The inputs of an op-record write, read from its arguments as the input table declares them (a
// nullable text the call left out is not given).
inline feishu_bitable::op_inputs::OpRecordInput op_record_input(const CallArgs& a,
                                                                feishu_bitable::op_inputs::Write write) {
    namespace op = feishu_bitable::op_inputs;
    op::OpRecordInput in;
    for (const op::Input& f : op::kOpInputs) {
        if (!op::takes(f, write)) continue;
        switch (f.type) {
            case op::Type::text: in.set(f.arg, a.text(f.arg)); break;
            case op::Type::i64: in.set(f.arg, a.i64(f.arg)); break;
            case op::Type::opt_text:
                if (a.given(f.arg)) in.set(f.arg, a.opt_text(f.arg));
                break;
        }
    }
    return in;
}

// The rows, in the order of the interface's documentation.
inline auto command_rows() {
    using W = WireType;
    namespace fb = feishu_bitable;
    using table_detail::op_record_args;
    namespace op = feishu_bitable::op_inputs;
    constexpr Mode I = Mode::Immediate;
    constexpr Mode T = Mode::Task;
    return std::tuple{
        row<"load_ai_config", ai_config::AiConfig>(I, {{"appHandle", W::AppHandle}}),
        row<"save_ai_config", void>(
            I, {{"appHandle", W::AppHandle}, {"endpoint", W::Text}, {"apiKey", W::Text}, {"model", W::Text}}),
        row<"feishu_get_saved_user", std::optional<feishu_auth::FeishuUserInfo>>(I, {{"appHandle", W::AppHandle}}),
        row<"feishu_logout", void>(I, {{"appHandle", W::AppHandle}}),
        row<"test_ai_connection", std::string>(T, {{"endpoint", W::Text}, {"apiKey", W::Text}, {"model", W::Text}}),
        row<"fetch_ai_models", std::vector<std::string>>(T, {{"endpoint", W::Text}, {"apiKey", W::Text}}),
        row<"ai_extract_op_record", ai_extract::AiExtractedRecord>(
            T, {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}}),
        row<"ai_batch_extract", std::vector<ai_extract::AiExtractedRecord>>(
            T, {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}}),
        row<"fetch_manuals", std::vector<rag::ManualRecord>>(T, {{"supabase", W::Supabase}, {"projectId", W::Text}}),
        row<"upload_manual", std::string>(T, {{"supabase", W::Supabase},
                                              {"fileContent", W::Text},
                                              {"fileName", W::Text},
                                              {"title", W::Text},
                                              {"projectId", W::Text}}),
        row<"ask_question", rag::QaAnswer>(T,
                                           {{"supabase", W::Supabase}, {"question", W::Text}, {"projectId", W::Text}}),
        row<"feishu_login_start", void>(T, {{"loginState", W::LoginState}, {"appHandle", W::AppHandle}}),
        row<"feishu_login_exchange", feishu_auth::FeishuUserInfo>(T, {{"code", W::Text},
                                                                      {"state", W::Text},
                                                                      {"loginState", W::LoginState},
                                                                      {"appHandle", W::AppHandle},
                                                                      {"supabase", W::Supabase}}),
        row<"feishu_fetch_projects", std::vector<fb::ProjectSummary>>(T, {{"supabase", W::Supabase}}),
        row<"feishu_create_project", fb::ProjectSummary>(
            T, {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"name", W::Text}, {"description", W::Text}}),
        row<"feishu_update_project", void>(
            T, {{"supabase", W::Supabase}, {"recordId", W::Text}, {"name", W::Text}, {"description", W::Text}}),
        row<"feishu_delete_project", void>(T, {{"supabase", W::Supabase}, {"recordId", W::Text}}),
        row<"feishu_fetch_units", std::vector<fb::UnitRecord>>(T, {{"supabase", W::Supabase}, {"projectId", W::Text}}),
        row<"feishu_fetch_all_units", std::vector<fb::UnitRecord>>(T, {{"supabase", W::Supabase}}),
        row<"feishu_create_unit", fb::UnitRecord>(
            T, {{"supabase", W::Supabase}, {"projectId", W::Text}, {"name", W::Text}, {"description", W::Text}}),
        row<"feishu_update_unit", void>(T, {{"supabase", W::Supabase},
                                            {"projectId", W::Text},
                                            {"recordId", W::Text},
                                            {"name", W::Text},
                                            {"description", W::Text}}),
        row<"feishu_delete_unit", void>(T, {{"supabase", W::Supabase}, {"recordId", W::Text}}),
        row<"feishu_fetch_ops_records_page", fb::OpsRecordPage>(T, {{"supabase", W::Supabase},
                                                                    {"projectId", W::Text},
                                                                    {"statusFilter", W::Text},
                                                                    {"offset", W::U32},
                                                                    {"limit", W::U32}}),
        row<"feishu_fetch_ops_records", std::vector<fb::OpsRecord>>(
            T, {{"supabase", W::Supabase}, {"projectId", W::Text}}),
        row<"feishu_fetch_all_ops_records", std::vector<fb::OpsRecord>>(T, {{"supabase", W::Supabase}}),
        row<"feishu_fetch_insight_records", std::vector<fb::InsightRecord>>(
            T, {{"supabase", W::Supabase}, {"since", W::I64}}),
        row<"feishu_fetch_conversation", fb::ConversationRecord>(
            T, {{"supabase", W::Supabase}, {"conversationId", W::Text}}),
        row<"feishu_save_conversation", fb::ConversationRecord>(
            T, {{"appHandle", W::AppHandle}, {"supabase", W::Supabase}, {"projectId", W::Text}, {"rawText", W::Text}}),
        row<"feishu_fetch_nickname_maps", std::vector<fb::NicknameMapRecord>>(T, {{"supabase", W::Supabase}}),
        row<"feishu_save_nickname_map", fb::NicknameMapRecord>(
            T, {{"supabase", W::Supabase}, {"nickname", W::Text}, {"realName", W::Text}}),
        row<"feishu_delete_nickname_map", void>(T, {{"supabase", W::Supabase}, {"recordId", W::Text}}),
        row<"feishu_create_op_record", fb::OpsRecord>(T, op_record_args(op::Write::create)),
        row<"feishu_update_op_record", void>(T, op_record_args(op::Write::update)),
        row<"feishu_delete_op_record", void>(T, {{"supabase", W::Supabase}, {"recordId", W::Text}}),
    };
}

using CommandRows = decltype(command_rows());

namespace table_detail {

template <CommandName Name, class Rows>
struct Find;
template <CommandName Name, class... Rows>
struct Find<Name, std::tuple<Rows...>> {
    static constexpr std::size_t count = (std::size_t{Rows::name == Name.view()} + ...);
    static constexpr std::size_t index = [] {
        std::size_t i = 0;
        bool found = false;
        ((found = found || Rows::name == Name.view(), i += found ? 0 : 1), ...);
        return i;
    }();
};

}  // namespace table_detail

// The result type of the command `Name` (no such row: does not build).
template <CommandName Name>
requires(table_detail::Find<Name, CommandRows>::count == 1) using ResultOf =
    typename std::tuple_element_t<table_detail::Find<Name, CommandRows>::index, CommandRows>::result;

// A body of the command `Name`: an immediate one gives Result<R>, a task one rt::Task<Result<R>> or
// rt::Task<Result<reply::Text<R>>> (the value already written as JSON text), R the row's type.
template <CommandName Name, class Body>
concept BodyOf = requires {
    typename ResultOf<Name>;
}
&&((std::is_invocable_v<Body, const CallArgs&> &&
    std::is_same_v<std::invoke_result_t<Body, const CallArgs&>, Result<ResultOf<Name>>>) ||
   (std::is_invocable_v<Body, CallArgs> &&
    (std::is_same_v<std::invoke_result_t<Body, CallArgs>, rt::Task<Result<ResultOf<Name>>>> ||
     std::is_same_v<std::invoke_result_t<Body, CallArgs>, rt::Task<Result<reply::Text<ResultOf<Name>>>>>)));

namespace table_detail {

template <class R>
CommandResult command_value(Result<R>&& r) {
    if (!r) return std::move(r).take_error();
    if constexpr (std::is_void_v<R>) {
        return OrderedJson(nullptr);
    } else {
        return reply::value(r.value());
    }
}

template <class R, class Body>
rt::Task<CommandResult> value_task(Body body, CallArgs args) {
    co_return command_value(co_await body(std::move(args)));
}

template <class R, class Body>
rt::Task<Result<std::string>> text_task(Body body, CallArgs args) {
    auto r = co_await body(std::move(args));
    if (!r) co_return std::move(r).take_error();
    co_return std::move(r->text);
}

}  // namespace table_detail

// Binds the body of the command `Name` (its value written for the page from the row's type).
// Throws std::logic_error as CommandRegistry's bind does.
template <CommandName Name, class Body>
requires BodyOf<Name, Body>
void bind(CommandRegistry& registry, Body body) {
    using R = ResultOf<Name>;
    if constexpr (std::is_invocable_v<Body, const CallArgs&> &&
                  std::is_same_v<std::invoke_result_t<Body, const CallArgs&>, Result<R>>) {
        registry.bind_immediate(Name.view(),
                                [body](const CallArgs& a) { return table_detail::command_value(body(a)); });
    } else if constexpr (std::is_same_v<std::invoke_result_t<Body, CallArgs>, rt::Task<Result<R>>>) {
        registry.bind_task(Name.view(),
                           TaskBody([body](CallArgs a) { return table_detail::value_task<R>(body, std::move(a)); }));
    } else {
        registry.bind_task(Name.view(),
                           TextTaskBody([body](CallArgs a) { return table_detail::text_task<R>(body, std::move(a)); }));
    }
}

}  // namespace kavro::lib
