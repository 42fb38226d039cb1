// The inputs of the op-record writes, declared once: each argument the create and update
// commands take (its key and type, in the order they are taken), the body member it becomes
// and how. The commands' argument lists (registry.cpp), the reading of the arguments
// (bind_record.cpp), the request bodies and the page's argument types (tools/gen) are all made
// from kOpInputs: a new field of an op record's writes is one line there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kavro/common/json.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"

namespace kavro::feishu_bitable::op_inputs {

enum class Type {
    text,      // a JSON string
    i64,       // a signed 64-bit integer
    opt_text,  // absent, null or a JSON string
};

// How an argument becomes its body member.
enum class Rule {
    kept,          // the text unchanged, always sent
    trimmed,       // the text trimmed, always sent
    time,          // format_submitted_at of the seconds, always sent
    unit,          // unchanged; left out on create and sent as null on update when it is empty
    conversation,  // create: unchanged, sent when given and not empty; update: trimmed, sent when
                   // given and the trimmed text is not empty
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

// Each rule reads the argument type it is written for.
constexpr bool rules_fit_types() {
    for (const Input& in : kOpInputs) {
        const Type wanted = in.rule == Rule::time           ? Type::i64
                            : in.rule == Rule::conversation ? Type::opt_text
                                                            : Type::text;
        if (in.type != wanted) return false;
    }
    return true;
}
static_assert(rules_fit_types(), "an op-record input's rule does not fit its argument type");

// Every written column is one the op record's reader reads back (Shape<OpsRecord>), so a field
// is never written and then lost on the way back to the page.
constexpr bool columns_read_back() {
    for (const Input& in : kOpInputs) {
        bool read = false;
        for (const auto& f : fields::Shape<OpsRecord>::fields) read = read || f.column == in.column;
        if (!read) return false;
    }
    return true;
}
static_assert(columns_read_back(), "an op-record input's column is missing from Shape<OpsRecord> (record_fields.hpp)");

enum class Write { create, update };

// Whether `write` takes the input.
constexpr bool takes(const Input& in, Write write) { return write == Write::create || !in.create_only; }

// The values of one call's inputs, by argument key (a key never set reads as empty / 0 / none).
class OpRecordInput {
  public:
    using Value = std::variant<std::string, std::int64_t, std::optional<std::string>>;

    OpRecordInput();
    // Sets the value of the input `arg`; throws std::logic_error for a key that is no input or a
    // value of another type.
    void set(std::string_view arg, Value v);
    const Value& get(std::string_view arg) const;

  private:
    std::array<Value, kOpInputs.size()> values_;
};

// The request bodies (keys go out in byte order).
Json create_body(const OpRecordInput& in);
Json update_body(const OpRecordInput& in);

}  // namespace kavro::feishu_bitable::op_inputs
