// The command table's declarations, in the table's order (the rows: command_table.hpp).
#include "kavro/lib/command_table.hpp"

#include <vector>

namespace kavro::lib {

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table =
        std::apply([](auto&&... rows) { return std::vector<CommandSpec>{std::move(rows.spec)...}; }, command_rows());
    return table;
}

}  // namespace kavro::lib
