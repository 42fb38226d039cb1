// The end of the program's web processes with the program.
#pragma once

namespace kavro::shell::gtk {

struct Window;

// The window's page is going (its window closes, the program ends): its web process ends now,
// busy or not, and is not started again for it. A web process learns that its view or the
// program went only when its main thread reads it, so one whose page runs an endless script
// lived on for seconds after the program, a minute and more when it was also short of memory.
void end_web_process(Window& w);

// Ends (SIGKILL) every web process that is still a live child of this process, whichever view
// it served or none: the last step of the program's end, after end_web_process for the windows.
// Only this process's own children are touched (a process found among them is signalled through
// a pidfd opened before it is checked again, so a pid used again meanwhile is never hit); the
// network process, which runs no page script and ends on its own with the program, is left
// alone.
void end_child_web_processes();

}  // namespace kavro::shell::gtk
