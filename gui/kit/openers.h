// The GUI's only ways out of itself: a web link in the user's browser and a local folder or file
// in the user's file manager or viewer, each through `xdg-open` started without a shell, and each
// only after its checks. They report nothing: what they refuse or cannot open leaves all as it was.
#pragma once

#include <string>

namespace xk::gui {

// Opens an http(s) link of 8 to 2000 bytes made only of ASCII letters, digits and "-._~:/?#[]@%=&+,".
void openUrl(const std::string& url);

// Opens a folder, or a regular file named *.pdf; with select, a regular file's folder. A missing
// path, a link, or another file without select is ignored. Links are never followed.
void openPath(const std::string& path, bool select);

// Hands the path to the desktop opener: the path itself, or its folder with select.
void shellOpen(const std::string& path, bool select);

}  // namespace xk::gui
