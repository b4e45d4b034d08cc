// The person's desktop: whether someone shares this process's terminal, an
// error dialog, and opening a page in the default browser.
#pragma once

#include <string>

#include "src/core/error.h"

namespace platform {

// Whether standard input or standard error is a terminal: someone started
// this process from a shell and reads its output there.
bool TerminalShared();

// A program started from the desktop on Windows has a console window of its
// own: the process leaves it, so the window goes and nobody closes it in
// the middle of an install (which would end the program with it). A console
// shared with a shell stays. Nothing to do on Linux.
void HideConsole();

// Whether ShowErrorDialog can show a real dialog here: a display and one of
// its tools.
bool DialogAvailable();

// Shows an error dialog and returns when it is closed: zenity, kdialog,
// xmessage or notify-send, the first one installed, when there is a display;
// otherwise "<caption>: <text>" on standard error. A text holding a zero
// character is shown as an empty text.
void ShowErrorDialog(const std::string& caption, const std::string& text);

// Opens url with xdg-open; its failure is returned.
core::Error OpenURL(const std::string& url);

}  // namespace platform
