// What the page's bridge (src/shell/bridge.js) and the program say to each other, written once
// for both sides: the program reads these constants, and the build writes each into the
// script where it names it (@NAME@, tools/gen/script_gen). No dependency beyond the standard
// library: the build's generator includes this header too.
#pragma once

#include <string_view>

namespace kavro::shell::bridge {

// The script message handler the page posts to (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kHandlerName = "kavro";

// Leads the text of a reply that carries an answer: a carriage return and a tab, which no
// refusal text starts with and which JSON.parse skips as white space, so the page's bridge
// parses the text whole, as it comes.
inline constexpr std::string_view kAnswerMark = "\r\t";

// The fields of a page message, the JSON text {key, cmd, args | bytes, id, doc}.
inline constexpr std::string_view kFieldKey = "key";       // the per-launch key
inline constexpr std::string_view kFieldCommand = "cmd";   // the command's name
inline constexpr std::string_view kFieldArgs = "args";     // its arguments, a JSON value
inline constexpr std::string_view kFieldBytes = "bytes";   // or a binary payload, byte by byte
inline constexpr std::string_view kFieldCall = "id";       // the page's number of the call
inline constexpr std::string_view kFieldDocument = "doc";  // the document's token
// A large message's stand-in {key, staged}: the ticket of the message's text, which the
// program's module in the web process sent the program in a memory file of its own.
inline constexpr std::string_view kFieldStaged = "staged";
// The window's property where that module leaves its functions for the bridge to take.
inline constexpr std::string_view kLargeMessageGlobal = "__kavroLargeMessages";

// The bridge's object on the window, and the two of its functions the program calls: the run
// of a callback the page registered, and the settling of a call by a large answer (the
// program's module in the web process calls it).
inline constexpr std::string_view kBridgeGlobal = "__KAVRO__";
inline constexpr std::string_view kRunCallback = "__run";
inline constexpr std::string_view kSettleLarge = "__settleLarge";

// The marks of the script the build fills in, with their values.
struct ScriptConstant {
    std::string_view mark;
    std::string_view value;
};
inline constexpr ScriptConstant kScriptConstants[] = {
    {"HANDLER", kHandlerName},      {"ANSWER_MARK", kAnswerMark},
    {"FIELD_KEY", kFieldKey},       {"FIELD_COMMAND", kFieldCommand},
    {"FIELD_ARGS", kFieldArgs},     {"FIELD_BYTES", kFieldBytes},
    {"FIELD_CALL", kFieldCall},     {"FIELD_DOCUMENT", kFieldDocument},
    {"FIELD_STAGED", kFieldStaged}, {"LARGE_MESSAGE_GLOBAL", kLargeMessageGlobal},
    {"BRIDGE_GLOBAL", kBridgeGlobal}, {"RUN_CALLBACK", kRunCallback},
    {"SETTLE_LARGE", kSettleLarge},
};
// The one mark left in the built script: the per-launch key, filled in when the program starts.
inline constexpr std::string_view kScriptKeyMark = "KEY";

}  // namespace kavro::shell::bridge
