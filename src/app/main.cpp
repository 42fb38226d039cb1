// Program entry: hands over to the start-up sequence with the GTK back end of the shell.
#include "kavro/lib/run.hpp"
#include "kavro/platform/end_signals.hpp"
#include "kavro/shell/gtk/backend.hpp"

namespace {

// The signals that end the program are caught before anything of it runs: from the program's
// first instruction, ahead of its libraries' initialisers and main, long before any thread or
// file of it exists. From then on a signal is noted and the start ends cleanly at its next step
// (or its main loop at once), never by the signal's default action. (Before this, while the
// system's loader maps the libraries, nothing of the program exists yet.)
void catch_from_the_start(int, char**, char**) { kavro::platform::catch_end_signals(); }

[[maybe_unused]] __attribute__((used, section(".preinit_array"))) void (*const kCatchFromTheStart)(
    int, char**, char**) = &catch_from_the_start;

}  // namespace

int main(int argc, char** argv) { return kavro::lib::process_main(argc, argv, &kavro::shell::gtk::make_backend); }
