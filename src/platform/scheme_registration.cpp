/*
 * Registers the program as the per-user desktop handler for a URL scheme in the XDG folders.
 * register_url_scheme writes a desktop entry built by desktop_entry_text, whose Exec line
 * desktop_exec_quote quotes, into the data home's applications folder. It then rewrites
 * mimeapps.list in the config home through set_default_handler so that the scheme's MIME type
 * points at that entry. The text builders hold the format rules. The rest resolves folders, reads
 * and writes files, and turns each failure into error text that names the path.
 */
#include "kavro/platform/scheme_registration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "kavro/platform/files.hpp"
#include "xdg_paths.hpp"

namespace kavro::platform {

namespace fs = std::filesystem;

namespace {

// The whole file through the shared atomic write, the file named in the error text.
Status write_whole_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto s = write_file_atomic(path, bytes, mode);
    if (!s) return err("cannot write " + path.string() + ": " + s.error());
    return {};
}

// Turns an absent base folder into an error that names the given variable and HOME.
Result<fs::path> home_based(std::optional<fs::path> base, const char* env) {
    if (!base) return err(std::string("neither ") + env + " nor HOME is set");
    return *base;
}

// Folders the desktop reads: created with 0777 less the umask, as any program makes them.
Status create_folder(const fs::path& dir) {
    if (!make_dirs(dir, 0777)) return err("cannot create " + dir.string() + ": " + os_error_text(errno));
    return {};
}

// The file's bytes; the empty text when it does not exist.
Result<std::string> read_if_exists(const fs::path& path) {
    auto read = read_file_if_exists(path);
    if (!read) return err("cannot read " + path.string() + ": " + read.error());
    // A missing file yields the empty string, so set_default_handler then builds the group from
    // nothing.
    return read.value().value_or(std::string());
}

// Trailing carriage returns are stripped too, so lines of a file with CRLF endings still match
// their keys.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string desktop_exec_quote(std::string_view arg) {
    // Inside double quotes '"', '`', '$' and '\' take a backslash; '%' is written "%%" since
    // it starts field codes. The Exec value is then a key-file string, whose own escape
    // rule doubles every backslash again and writes control characters as escapes.
    std::string quoted = "\"";
    // For the path /opt/a b$ this first pass gives "/opt/a b\$" with the quotes. The second pass
    // doubles the backslash, so the Exec value holds "/opt/a b\\$". A % becomes %%.
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_entry_text(std::string_view name, const fs::path& program, std::string_view scheme) {
    std::string safe_name;
    // A line break in the name would end the Name= line and start a new key, so each one becomes a
    // space.
    for (char c : name) safe_name += (c == '\n' || c == '\r') ? ' ' : c;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + safe_name + "\n";
    // The %u field code after the quoted program has the desktop pass the URL as one argument.
    text += "Exec=" + desktop_exec_quote(program.string()) + " %u\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "MimeType=x-scheme-handler/" + std::string(scheme) + ";\n";
    return text;
}

// Returns mimeapps with its [Default Applications] group mapping mime to desktop_id. Every other
// line is kept as it was.
std::string set_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_id) {
    const std::string entry = std::string(mime) + "=" + std::string(desktop_id) + ";";
    std::vector<std::string> lines;
    {
        std::size_t pos = 0;
        // Splitting on '\n' yields no final empty piece: "a\nb\n" gives a and b. The output puts
        // '\n' after every line, so text without a final newline gains one.
        while (pos < mimeapps.size()) {
            std::size_t nl = mimeapps.find('\n', pos);
            if (nl == std::string_view::npos) nl = mimeapps.size();
            lines.emplace_back(mimeapps.substr(pos, nl - pos));
            pos = nl + 1;
        }
    }
    std::vector<bool> drop(lines.size(), false);
    bool in_group = false;
    bool found_group = false;
    bool replaced = false;
    std::ptrdiff_t group_last = -1;  // last non-blank line of the group
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = trim_blanks(lines[i]);
        // Any group header ends the group before it. Only an exact [Default Applications] header,
        // after trimming, starts the group that is edited.
        if (!t.empty() && t.front() == '[') {
            in_group = (t == "[Default Applications]");
            if (in_group) {
                found_group = true;
                // The header counts as the group's last line, so in an empty group the entry goes
                // straight after it.
                group_last = static_cast<std::ptrdiff_t>(i);
            }
            continue;
        }
        if (!in_group) continue;
        if (!t.empty()) group_last = static_cast<std::ptrdiff_t>(i);
        if (t.empty() || t.front() == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        // Keys compare after trimming, so "x-scheme-handler/foo = old;" is matched and replaced
        // whatever its value.
        if (trim_blanks(t.substr(0, eq)) == mime) {
            if (!replaced) {
                lines[i] = entry;
                replaced = true;
            } else {
                drop[i] = true;  // a repeated key would shadow ours
            }
        }
    }
    if (!replaced) {
        if (found_group) {
            // The entry goes after the group's last non-blank line, so a blank line that separates
            // the group from the next one stays after it. For "[Default
            // Applications]\na=b;\n\n[Other]" it lands between a=b; and the blank line. drop grows
            // in step so that its indexes still match the lines.
            lines.insert(lines.begin() + group_last + 1, entry);
            drop.insert(drop.begin() + group_last + 1, false);
        } else {
            // Empty input gives "[Default Applications]\nx-scheme-handler/foo=app.desktop;\n". A
            // blank line separates the new group from any non-blank text before it.
            if (!lines.empty() && !trim_blanks(lines.back()).empty()) lines.emplace_back();
            lines.emplace_back("[Default Applications]");
            lines.push_back(entry);
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // In the no-group branch lines grow without drop, so the bound check keeps the appended
        // lines.
        if (i < drop.size() && drop[i]) continue;
        out += lines[i];
        out += '\n';
    }
    return out;
}

Result<fs::path> user_data_home() { return home_based(detail::data_home(), "XDG_DATA_HOME"); }
Result<fs::path> user_config_home() { return home_based(detail::config_home(), "XDG_CONFIG_HOME"); }

Status register_url_scheme(std::string_view scheme, std::string_view identifier, std::string_view name,
                           const fs::path& program) {
    auto data = user_data_home();
    if (!data) return err(data.error());
    auto config = user_config_home();
    if (!config) return err(config.error());
    // The same id names the entry's file and is the value written into mimeapps.list.
    const std::string desktop_id = std::string(identifier) + ".desktop";

    const fs::path apps = data.value() / "applications";
    if (auto s = create_folder(apps); !s) return s;
    // The entry is written before the list points at it.
    if (auto s = write_whole_file(apps / desktop_id, desktop_entry_text(name, program, scheme), 0644); !s) return s;

    if (auto s = create_folder(config.value()); !s) return s;
    fs::path list = config.value() / "mimeapps.list";
    std::error_code link_ec;
    // is_symlink with an error code returns false on failure, so a missing list goes on to be read
    // as empty.
    if (fs::is_symlink(list, link_ec)) {
        // A linked list (kept with the user's dotfiles) is edited where it lives.
        fs::path target = fs::canonical(list, link_ec);
        if (link_ec) return err("cannot resolve " + list.string() + ": " + link_ec.message());
        list = target;
    }
    auto old = read_if_exists(list);
    if (!old) return err(old.error());
    mode_t mode = 0644;
    struct stat st {};
    // The existing file's permission bits are kept, and a new file gets 0644.
    if (::stat(list.c_str(), &st) == 0) mode = st.st_mode & 07777;
    const std::string updated = set_default_handler(old.value(), "x-scheme-handler/" + std::string(scheme), desktop_id);
    // Unchanged text is not rewritten, so registering again leaves the file untouched.
    if (updated == old.value()) return {};
    return write_whole_file(list, updated, mode);
}

}  // namespace kavro::platform
