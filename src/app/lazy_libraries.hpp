// The libraries the program needs only once it goes on the network or seals a secret: libcurl
// (with its TLS, compression and protocol libraries), libcrypto and libsodium. The program is
// not linked against them; lazy_libraries.cpp defines the functions it calls from them, and
// each library is opened on the first call of one of its functions, or earlier by
// preload_lazy_libraries(). So the loader does not map and relocate them (and the fourteen or
// so libraries they bring) before main, while the start waits for it.
#pragma once

namespace kavro::app {

// Opens the three libraries on a thread of its own and returns at once. Called after the setup
// step, while the main thread waits for the web process, so that the first request or secret
// finds them open. A library that cannot be opened ends the program with code 127 and its name,
// as the loader would have done at start.
void preload_lazy_libraries();

}  // namespace kavro::app
