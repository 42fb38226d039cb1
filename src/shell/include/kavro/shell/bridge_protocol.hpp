// What the page's bridge (src/shell/bridge.js) and the program say to each other, written once
// for both sides: the program reads these constants, and the build writes them into the script
// as one object, where the script names its constants (tools/gen/script_gen). docs/bridge.md
// describes the bridge. No dependency beyond the standard library: the build's generator
// includes this header too.
#pragma once

#include <cstddef>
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

// The longest message the page's bridge hands over, in UTF-16 units of its JSON text as
// JSON.stringify writes it: a manual at the settings screen's size limit (50 MiB) is some
// 67 Mi characters as base64 in its message. A longer one is refused in the page before it is
// written out, and by the program either way in.
inline constexpr std::size_t kMaxMessageLength = 96 * 1024 * 1024;
// Messages at least this long go through the web-process module, when it is there.
inline constexpr std::size_t kLargeMessageLength = 1024 * 1024;
// How many of them are on their way at once from one page: the module writes and the program
// keeps that many; the page's bridge holds back the others until one of those is answered.
inline constexpr std::size_t kLargeMessagesAtOnce = 4;
// How deep arrays and objects nest in a message, the message object being one level: a deeper
// one is refused in the page before it is written out, and by the program either way in.
inline constexpr std::size_t kMaxMessageDepth = 127;

// The page's own pace, for the script alone: a large message goes to the module this many
// UTF-16 units a task (a binary payload this many bytes); a long text is scanned this many
// units a step (a shorter one is written at once); a task of the page's spends at most this
// many milliseconds writing a message before it lets the page draw.
inline constexpr std::size_t kPieceLength = 4 * 1024 * 1024;
inline constexpr std::size_t kBytesPieceLength = 512 * 1024;
inline constexpr std::size_t kTextStep = 64 * 1024;
inline constexpr std::size_t kWriteSliceMs = 8;

// The script's constants, as the build writes them into it: each text and number under its
// name in one object, which stands where the script names its constants (kScriptConstantsMark),
// with the per-launch key's mark (kScriptKeyMark) under "key".
struct ScriptText {
    std::string_view name;
    std::string_view value;
};
inline constexpr ScriptText kScriptTexts[] = {
    {"handler", kHandlerName},       {"answerMark", kAnswerMark},
    {"fieldKey", kFieldKey},         {"fieldCommand", kFieldCommand},
    {"fieldArgs", kFieldArgs},       {"fieldBytes", kFieldBytes},
    {"fieldCall", kFieldCall},       {"fieldDocument", kFieldDocument},
    {"fieldStaged", kFieldStaged},   {"largeMessageGlobal", kLargeMessageGlobal},
    {"bridgeGlobal", kBridgeGlobal}, {"runCallback", kRunCallback},
    {"settleLarge", kSettleLarge},
};
struct ScriptNumber {
    std::string_view name;
    std::size_t value;
};
inline constexpr ScriptNumber kScriptNumbers[] = {
    {"maxMessageLength", kMaxMessageLength},
    {"largeMessageLength", kLargeMessageLength},
    {"largeMessagesAtOnce", kLargeMessagesAtOnce},
    {"maxMessageDepth", kMaxMessageDepth},
    {"pieceLength", kPieceLength},
    {"bytesPieceLength", kBytesPieceLength},
    {"textStep", kTextStep},
    {"writeSlice", kWriteSliceMs},
};
// The name the script gives its constants, which the build replaces once.
inline constexpr std::string_view kScriptConstantsMark = "KAVRO_BRIDGE_CONSTANTS";
// The mark left in the built script: the per-launch key, filled in when the program starts.
inline constexpr std::string_view kScriptKeyMark = "KEY";

}  // namespace kavro::shell::bridge
