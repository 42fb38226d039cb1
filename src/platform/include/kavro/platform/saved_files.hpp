// The files the program saves for the user, each declared once: its folder, its name and how
// its writer names its temporary files. The writers take their files' names from here, and the
// start's cleaner (remove_interrupted_saves) removes what killed writes of each of them left.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kavro/platform/files.hpp"

namespace kavro::platform {

enum class SavedFolder {
    Data,         // the data folder (app_data_dir)
    SecretStore,  // the secret store's own folder, in the user's configuration folder
};

struct SavedFile {
    SavedFolder folder;
    std::string_view name;
    TempName temp;
};

// The AI settings, written whole by write_file_atomic.
inline constexpr SavedFile kAiConfigFile{SavedFolder::Data, "ai_config.json", kWriteTemp};
// The signed-in user, written whole by write_file_atomic.
inline constexpr SavedFile kSavedUserFile{SavedFolder::Data, "feishu_user.json", kWriteTemp};
// The secret store's key, written once to a temporary file ("master.key.new-XXXXXX", a copy of
// the key) that is then linked into place.
inline constexpr SavedFile kMasterKeyFile{SavedFolder::SecretStore, "master.key", TempName{"", ".new-"}};

// Every saved file, for the cleaner.
inline constexpr const SavedFile* kSavedFiles[] = {&kAiConfigFile, &kSavedUserFile, &kMasterKeyFile};

// Where the files of `folder` live for this program (the build's identifier), or nullopt when
// no base folder can be resolved. Creates nothing.
std::optional<std::filesystem::path> saved_folder(SavedFolder folder);

// Removes the temporary files that writes of kSavedFiles left in their folders when their
// process was killed before they were done (remove_interrupted_writes: only those names, only
// regular files of this user that no live writer holds, never through a link). Nothing for a
// folder that cannot be resolved. For a start that holds the single instance, so that no other
// instance of the program saves meanwhile.
void remove_interrupted_saves();

}  // namespace kavro::platform
