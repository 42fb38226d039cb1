// Program entry: hands over to the start-up sequence with the GTK back end of the shell. The
// libraries opened on first use are opened in the background once the setup step is done.
#include "kavro/lib/run.hpp"
#include "kavro/shell/gtk/backend.hpp"
#include "lazy_libraries.hpp"

int main(int argc, char** argv) {
    return kavro::lib::process_main(argc, argv, &kavro::shell::gtk::make_backend, &kavro::app::preload_lazy_libraries);
}
