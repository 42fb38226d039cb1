// What the program and its web-process module say to each other about a large answer of a
// command and a large message of the page: the names and formats of their messages and the
// bounds, as the module and the program's bridge both read them. The exchange and its rules are
// described in docs/bridge.md.
#pragma once

#include <cstddef>

#include "kavro/shell/bridge_protocol.hpp"

namespace kavro::shell::gtk {

inline constexpr const char* kLargeReplyMessage = "kavro-large-reply";
inline constexpr const char* kLargeReplyParams = "(tst)";
inline constexpr const char* kLargeReplyParamsGet = "(t&st)";
inline constexpr const char* kLargeMessageMessage = "kavro-large-message";
inline constexpr const char* kLargeMessageParams = "(st)";
inline constexpr const char* kLargeMessageParamsGet = "(&st)";
// The largest message's text that goes that way, in UTF-8: the most a message the page's bridge
// hands over (at most kMaxMessageLength UTF-16 units) can take; and how many may be on their
// way at once.
inline constexpr std::size_t kMaxLargeMessageBytes = 3 * kavro::shell::bridge::kMaxMessageLength;
inline constexpr int kMaxLargeMessagesAtOnce = static_cast<int>(kavro::shell::bridge::kLargeMessagesAtOnce);

// Given to the module when it is loaded: the app origin, whether this is a test build, and the
// names of the engine's unpublished exports the module leaves unused (test builds only: each
// fallback forced, the list from the variable KAVRO_TEST_ENGINE_FALLBACKS).
inline constexpr const char* kModuleParams = "(sbs)";
inline constexpr const char* kModuleParamsGet = "(&sb&s)";
inline constexpr const char* kNoCopyStrings = "no-copy-strings";
inline constexpr const char* kFullCollections = "full-collections";
// The module's file name in the folder the program writes it to.
inline constexpr const char* kReplyModuleFile = "libkavro-reply-module.so";

}  // namespace kavro::shell::gtk
