// The request bodies of the op-record writes, made from the input table.
#include "kavro/feishu_bitable/op_inputs.hpp"

#include <stdexcept>

#include "kavro/common/text.hpp"
#include "kavro/feishu_bitable/records.hpp"

namespace kavro::feishu_bitable::op_inputs {

namespace {

// Gives each slot the variant alternative its type needs (opt_text starts as an empty optional).
// set later checks new values against this alternative.
OpRecordInput::Value empty_value(Type type) {
    switch (type) {
        case Type::text: return std::string();
        case Type::i64: return std::int64_t{0};
        case Type::opt_text: break;
    }
    return std::optional<std::string>();
}

// Walks the table in its own order and skips every entry that takes() excludes for this write.
Json body_of(const OpRecordInput& in, Write write) {
    Json body = Json::object();
    for (const Input& f : in.table()) {
        if (!takes(f, write)) continue;
        const std::string column(f.column);
        const auto& v = in.get(f.arg);
        if (may_clear(f)) {
            // A nullable text: absent leaves the column, null clears it.
            if (!in.given(f.arg)) continue;
            const auto& t = std::get<std::optional<std::string>>(v);
            if (!t) {
                body[column] = nullptr;
            } else {
                // The trimmed rule applies to nullable texts too. Any other rule sends the text as
                // given.
                body[column] = f.rule == Rule::trimmed ? std::string(text::trim(*t)) : *t;
            }
            continue;
        }
        // Non-nullable entries are written whether or not they were given. An unset text goes out
        // as "", and an unset time as format_submitted_at(0), which is
        // "1970-01-01T00:00:00+00:00".
        switch (f.rule) {
            case Rule::kept: body[column] = std::get<std::string>(v); break;
            case Rule::trimmed: body[column] = std::string(text::trim(std::get<std::string>(v))); break;
            case Rule::time: body[column] = format_submitted_at(std::get<std::int64_t>(v)); break;
            // An empty unit is left out on create and sent as null on update.
            case Rule::unit: {
                const auto& t = std::get<std::string>(v);
                if (!t.empty()) {
                    body[column] = t;
                } else if (write == Write::update) {
                    body[column] = nullptr;
                }
                break;
            }
            case Rule::conversation: {
                const auto& t = std::get<std::optional<std::string>>(v);
                if (!t) break;
                // Update trims the conversation id and create keeps it as given. Either way an
                // empty result is left out, so this rule never clears the column.
                const std::string_view sent = write == Write::update ? text::trim(*t) : std::string_view(*t);
                if (!sent.empty()) body[column] = std::string(sent);
                break;
            }
        }
    }
    return body;
}

}  // namespace

// Every value starts empty with its type's alternative and not given. table_ is a span, so the
// table must outlive this input.
OpRecordInput::OpRecordInput(std::span<const Input> table) : table_(table), given_(table.size(), false) {
    values_.reserve(table.size());
    for (const Input& in : table) values_.push_back(empty_value(in.type));
}

// A linear search, so an arg listed twice resolves to its first entry. An unknown arg throws
// std::logic_error.
std::size_t OpRecordInput::index_of(std::string_view arg) const {
    for (std::size_t i = 0; i < table_.size(); ++i) {
        if (table_[i].arg == arg) return i;
    }
    throw std::logic_error("no op-record input `" + std::string(arg) + "`");
}

// Rejects a value of another alternative, such as an int64 for a text. Setting an empty optional
// still marks the entry as given, which is how a nullable column gets cleared.
void OpRecordInput::set(std::string_view arg, Value v) {
    const std::size_t i = index_of(arg);
    if (v.index() != values_[i].index()) {
        throw std::logic_error("op-record input `" + std::string(arg) + "` set with a value of another type");
    }
    values_[i] = std::move(v);
    given_[i] = true;
}

// get and given throw, like set, on an unknown arg.
const OpRecordInput::Value& OpRecordInput::get(std::string_view arg) const { return values_[index_of(arg)]; }

bool OpRecordInput::given(std::string_view arg) const { return given_[index_of(arg)]; }

Json create_body(const OpRecordInput& in) { return body_of(in, Write::create); }
Json update_body(const OpRecordInput& in) { return body_of(in, Write::update); }

}  // namespace kavro::feishu_bitable::op_inputs
