/*
 * Maps each saved-file folder kind to a path on disk and, at start, removes what interrupted
 * writes left in those folders. remove_interrupted_saves resolves each folder through saved_folder
 * and skips any file whose folder cannot be resolved.
 */
#include "kavro/platform/saved_files.hpp"

#include <string>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/platform/app_data_dir.hpp"
#include "xdg_paths.hpp"

namespace kavro::platform {

std::optional<std::filesystem::path> saved_folder(SavedFolder folder) {
    switch (folder) {
        case SavedFolder::Data: return resolve_app_data_dir(settings::kIdentifier);
        case SavedFolder::SecretStore:
            if (auto base = detail::config_home()) return *base / settings::kIdentifier / "secret-store";
            return std::nullopt;
    }
    // Reached only for a value outside the switch's listed cases.
    return std::nullopt;
}

void remove_interrupted_saves() {
    for (const SavedFile* file : kSavedFiles) {
        if (auto dir = saved_folder(file->folder)) {
            const std::string_view names[] = {file->name};
            remove_interrupted_writes(*dir, names, file->temp);
        }
    }
}

}  // namespace kavro::platform
