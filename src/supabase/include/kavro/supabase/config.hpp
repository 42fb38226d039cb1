// The backend settings: built once at start-up, shared state afterwards.
#pragma once

#include <string>

namespace kavro::supabase {

struct SupabaseConfig {
    std::string base_url;  // without "/rest/v1/"
    std::string key;       // never logged, never in an error text
};

// `SUPABASE_URL` when it is set and valid UTF-8 (verbatim), else the build's default;
// the key is the build setting. Cannot fail.
SupabaseConfig load_supabase_config();

}  // namespace kavro::supabase
