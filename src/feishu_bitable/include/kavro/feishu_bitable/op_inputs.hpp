// The inputs of the op-record writes, declared once: each argument the create and update
// commands take (its key and type, in the order they are taken), the body member it becomes
// and how. The commands' argument lists (command_table.hpp), the reading of the arguments
// (bind_record.cpp), the request bodies and the page's argument types (tools/gen) are all made
// from kOpInputs: a new field of an op record's writes is one line there (a nullable text is
// Type::opt_text with Rule::trimmed or Rule::kept).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"

namespace kavro::feishu_bitable::op_inputs {

enum class Type {
    text,      // a JSON string
    i64,       // a signed 64-bit integer
    opt_text,  // absent, null or a JSON string (a nullable text)
};

// How an argument becomes its body member. A nullable text (Type::opt_text) under kept or
// trimmed is sent only when its key is given: absent leaves the column as it is (the default on
// create), null clears it, a text goes as the rule says.
enum class Rule {
    kept,          // the text unchanged, always sent
    trimmed,       // the text trimmed, always sent
    time,          // format_submitted_at of the seconds, always sent
    unit,          // unchanged; left out on create and sent as null on update when it is empty
    conversation,  // create: unchanged, sent when given and not empty; update: trimmed, sent when
                   // given and the trimmed text is not empty (never cleared)
};

struct Input {
    std::string_view arg;  // the command's argument key
    Type type;
    std::string_view column;  // the body's member
    Rule rule;
    bool create_only = false;  // taken and sent by create only
};

inline constexpr std::array kOpInputs{
    Input{"projectId", Type::text, "project_id", Rule::kept, true},
    Input{"unitId", Type::text, "unit_id", Rule::unit},
    Input{"description", Type::text, "description", Rule::trimmed},
    Input{"handling", Type::text, "handling", Rule::trimmed},
    Input{"status", Type::text, "status", Rule::trimmed},
    Input{"category", Type::text, "category", Rule::trimmed},
    Input{"reporter", Type::text, "reporter", Rule::trimmed},
    Input{"handler", Type::text, "handler", Rule::trimmed},
    Input{"submittedAt", Type::i64, "submitted_at", Rule::time},
    Input{"conversationId", Type::opt_text, "conversation_id", Rule::conversation},
};

// Whether the rule reads the argument type it is given (kept and trimmed read a text or a
// nullable text).
constexpr bool rule_fits_type(Rule rule, Type type) {
    switch (rule) {
        case Rule::kept:
        case Rule::trimmed: return type == Type::text || type == Type::opt_text;
        case Rule::time: return type == Type::i64;
        case Rule::unit: return type == Type::text;
        case Rule::conversation: return type == Type::opt_text;
    }
    return false;
}

template <std::size_t N>
constexpr bool rules_fit_types(const std::array<Input, N>& inputs) {
    for (const Input& in : inputs) {
        if (!rule_fits_type(in.rule, in.type)) return false;
    }
    return true;
}
static_assert(rules_fit_types(kOpInputs), "an op-record input's rule does not fit its argument type");

// Whether the input may clear its column (send null), so its field must read null back.
constexpr bool may_clear(const Input& in) {
    return in.type == Type::opt_text && (in.rule == Rule::kept || in.rule == Rule::trimmed);
}

// Every written column is read back by a field of R's table of the input's kind (a time by a
// time field, a text by a text field, a column the input may clear by a nullable text), so a
// field is never written and then lost, or read back as something else, on the way to the page.
// A bare column (reply::column) or a field the reader's own rule fills does not count.
template <class R, std::size_t N>
constexpr bool columns_read_back(const std::array<Input, N>& inputs) {
    for (const Input& in : inputs) {
        bool read = false;
        for (const fields::ColumnRead& c : fields::column_reads<R>()) {
            if (!c.field || c.column != in.column) continue;
            const bool kind_fits = in.rule == Rule::time
                                       ? c.read == reply::Read::time
                                       : c.read == reply::Read::text || c.read == reply::Read::trimmed;
            read = read || (kind_fits && (!may_clear(in) || c.nullable));
        }
        if (!read) return false;
    }
    return true;
}
static_assert(columns_read_back<OpsRecord>(kOpInputs),
              "an op-record input's column is not read back by a field of its kind in Shape<OpsRecord> "
              "(record_fields.hpp)");

enum class Write { create, update };

// Whether `write` takes the input.
constexpr bool takes(const Input& in, Write write) { return write == Write::create || !in.create_only; }

// The values of one call's inputs, by argument key (a key never set reads as empty / 0 / none
// and is not given: a nullable text not given is left out of the body).
class OpRecordInput {
  public:
    using Value = std::variant<std::string, std::int64_t, std::optional<std::string>>;

    // The inputs of `table` (kOpInputs; another table in the tests of the rules).
    explicit OpRecordInput(std::span<const Input> table = kOpInputs);
    // Sets the value of the input `arg` (it is given); throws std::logic_error for a key that is
    // no input or a value of another type.
    void set(std::string_view arg, Value v);
    const Value& get(std::string_view arg) const;
    bool given(std::string_view arg) const;
    std::span<const Input> table() const { return table_; }

  private:
    std::size_t index_of(std::string_view arg) const;

    std::span<const Input> table_;
    std::vector<Value> values_;
    std::vector<bool> given_;
};

// The request bodies (keys go out in byte order).
Json create_body(const OpRecordInput& in);
Json update_body(const OpRecordInput& in);

}  // namespace kavro::feishu_bitable::op_inputs
