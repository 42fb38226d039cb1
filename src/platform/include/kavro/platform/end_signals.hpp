// The signals that end the program as closing its window does: SIGTERM (a desktop at logout,
// `kill`), SIGINT (a terminal's interrupt) and SIGHUP (a terminal that went away).
//
// They are caught from the program's first instant, before it makes any file that its end
// removes: a signal only notes that an end was asked for and makes end_signal_fd() readable.
// Whatever runs at that moment goes on; the start checks end_requested() where it can end
// cleanly, and the main loop, watching the descriptor, ends the program once it runs. So a
// signal is never lost and never ends the program by the system's default action (which
// leaves the single instance's socket and gives exit status 128 + the signal).
//
// A program that inherits an "ignore" of SIGHUP or SIGINT (started by `nohup`, or in the
// background of a shell without job control) keeps it: it is meant to outlive its terminal.
// SIGTERM is caught whatever it inherited.
#pragma once

namespace kavro::platform {

// Catches the three signals for the whole process (every thread) from now on, but for SIGHUP
// and SIGINT where they are ignored already (those stay ignored). Called again, it does
// nothing. Children started later get the default actions again for the caught ones (exec
// resets them); an ignored one stays ignored in them.
void catch_end_signals();

// True when `sig` (SIGHUP or SIGINT) was found ignored by catch_end_signals() and so was kept
// ignored: a restart of the program hands the "ignore" on to the new one.
bool ignored_from_the_start(int sig);

// True once one of the signals came since catch_end_signals().
bool end_requested();

// The first of the signals that came (SIGTERM, SIGINT or SIGHUP), 0 when none did.
int end_signal();

// A descriptor (non-blocking, close-on-exec) that is readable from the first signal on, for
// a main loop or a poll() to watch; -1 before catch_end_signals(). Reading it is up to the
// watcher (drain_end_signal_fd); end_requested() stays true.
int end_signal_fd();

// Reads what the signals wrote to end_signal_fd(), so that a watch on it fires again only
// for a later signal.
void drain_end_signal_fd();

}  // namespace kavro::platform
