// What the program and its web-process module say to each other about a large answer: one
// user message of this name to the main window's page, with the page's call number, the
// document token of the call and the size of the text (the marked envelope in UTF-8) in the one
// sealed memory file it carries; the module parses it and hands the value to the page's
// bridge. The reply, of the same name, is a boolean: the page's bridge took the answer for the
// call.
//
// The other way, a large message of the page: the module gives the page's bridge (and only it:
// the bridge takes it at document start, before any script of the page runs, and removes it
// from the window) an object of three functions, begin(), append(handle, text) and
// finish(handle), which write the message's text into a memory file piece by piece; finish
// seals it and sends it to the program as one message of its own name to the web context, with
// a random ticket and the text's size, and gives the ticket to the bridge. The bridge then posts
// its ordinary message, small, naming the ticket; the program reads the file on a worker.
#pragma once

#include <cstddef>

namespace kavro::shell::gtk {

inline constexpr const char* kLargeReplyMessage = "kavro-large-reply";
inline constexpr const char* kLargeReplyParams = "(tst)";
inline constexpr const char* kLargeReplyParamsGet = "(t&st)";
inline constexpr const char* kLargeMessageMessage = "kavro-large-message";
inline constexpr const char* kLargeMessageParams = "(st)";
inline constexpr const char* kLargeMessageParamsGet = "(&st)";
// The largest message that goes that way (a manual at its size limit as base64 in its
// message is some 67 MiB), and how many may be on their way at once.
inline constexpr std::size_t kMaxLargeMessageBytes = 128 * 1024 * 1024;
inline constexpr int kMaxLargeMessagesAtOnce = 4;

// Given to the module when it is loaded; a module of another version does nothing.
inline constexpr const char* kLargeReplyVersion = "kavro-large-reply/3";
// The module's file name in the folder the program writes it to.
inline constexpr const char* kReplyModuleFile = "libkavro-reply-module.so";

}  // namespace kavro::shell::gtk
