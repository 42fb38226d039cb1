// The two JSON flavours of the program.
//  - Json: keys kept in ascending byte order; request bodies are written from it, compact.
//  - OrderedJson: keys kept in insertion order; replies to the interface and local files.
#pragma once

#include <nlohmann/json.hpp>

namespace kavro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace kavro
