// Program entry: hands over to the start-up sequence with the GTK back end of the shell.
#include "kavro/lib/run.hpp"
#include "kavro/shell/gtk/backend.hpp"

int main(int argc, char** argv) { return kavro::lib::process_main(argc, argv, &kavro::shell::gtk::make_backend); }
