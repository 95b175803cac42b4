// The application's icon, drawn for it (data/icons) and compiled into the program in every size it
// was rendered at: pixbufs for the windows, pixmaps for the tray, and one file for the programs
// that take a path (the autostart entry, the notification service).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/gtk/status_notifier.h"

typedef struct _GList GList;

namespace torvane::platform::gtk {

// The sizes compiled in, smallest first.
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The PNG file of one size; empty when that size is not compiled in.
std::string icon_png(int size);

// Every size as a GdkPixbuf, smallest first; free with g_list_free_full(list, g_object_unref).
// Main thread.
GList* icon_pixbufs();

// The sizes up to `largest` pixels as the tray's ARGB32 pixmaps.
std::vector<TrayPixmap> icon_pixmaps(int largest);

// The largest size as $XDG_DATA_HOME/icons/hicolor/256x256/apps/<identifier>.png (the user's own
// icon theme folder, by default under ~/.local/share), written when it is missing or differs.
// Answers the file's absolute path. Touches the disk: never on the main thread.
Result<std::string> install_icon_file(const std::string& identifier);

}  // namespace torvane::platform::gtk
