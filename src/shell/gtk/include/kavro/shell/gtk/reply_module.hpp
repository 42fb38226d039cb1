// The web-process module as the program carries it, and the folder it is written to for
// WebKit to load: made fresh for each run under the user's runtime folder, readable by the
// user alone, and removed with everything in it when the program ends. The folder's name
// carries the program's process number: one that a killed program left behind is removed by
// the next one that starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kavro/shell/shell.hpp"

namespace kavro::shell::gtk {

// The module's bytes, built with this program.
std::string_view embedded_reply_module();

class ReplyModuleFolder {
  public:
    // A new folder (mode 0700) under `parent` holding `bytes` as kReplyModuleFile (mode 0500),
    // or the reason it could not be made.
    static Result<ReplyModuleFolder> create(const std::string& parent, std::string_view bytes);

    ReplyModuleFolder(ReplyModuleFolder&& other) noexcept;
    ReplyModuleFolder& operator=(ReplyModuleFolder&& other) noexcept;
    ReplyModuleFolder(const ReplyModuleFolder&) = delete;
    ReplyModuleFolder& operator=(const ReplyModuleFolder&) = delete;
    ~ReplyModuleFolder();

    const std::string& path() const { return path_; }

  private:
    explicit ReplyModuleFolder(std::string path) : path_(std::move(path)) {}
    void remove();

    std::string path_;  // empty once moved from
};

}  // namespace kavro::shell::gtk
