// What the program and its web-process module say to each other about a large answer: one
// user message of this name to the main window's page, with the page's call number, the
// document token of the call and the size of the text in the one sealed memory file it
// carries; the reply, of the same name, is a boolean: the call was settled with it.
#pragma once

namespace kavro::shell::gtk {

inline constexpr const char* kLargeReplyMessage = "kavro-large-reply";
inline constexpr const char* kLargeReplyParams = "(tst)";
inline constexpr const char* kLargeReplyParamsGet = "(t&st)";
// Given to the module when it is loaded; a module of another version does nothing.
inline constexpr const char* kLargeReplyVersion = "kavro-large-reply/1";
// The module's file name in the folder the program writes it to.
inline constexpr const char* kReplyModuleFile = "libkavro-reply-module.so";

}  // namespace kavro::shell::gtk
