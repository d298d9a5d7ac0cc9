#pragma once
#include <string>

// What a window manager's close button does: a WM_DELETE_WINDOW message to `window` on the X
// display `display_name`. False when the display cannot be reached.
bool send_delete_window(const std::string& display_name, unsigned long window);
