// Changes of the desktop's work area (the screen less the panels' struts), as the window manager
// announces them on the root window. Kept apart from the shell: it needs Xlib's headers, whose
// macros clash with ordinary names.
#pragma once

namespace torvane::platform::gtk {

using WorkAreaChanged = void (*)(void* data);

// Calls `changed` with `data` on the main loop each time the work area changes. Does nothing
// outside X11. Main thread only.
void watch_work_area(WorkAreaChanged changed, void* data);
// Ends a watch started with the same arguments.
void unwatch_work_area(WorkAreaChanged changed, void* data);

}  // namespace torvane::platform::gtk
