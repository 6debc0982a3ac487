// The main window: its controls, window procedure, one-second refresh and message loop.
#pragma once

#include <chrono>
#include <string>

#include "shell/w32.hpp"

namespace cuewire::shell {

inline constexpr std::string_view kWindowClass = "QZMCuewire050";

// Registers the class, creates the window, its controls and the tray icon, and shows the
// window unless it starts hidden. handles.hwndMain stays 0 when the window cannot be made.
void initGUI();

// One Cuewire per user session: true when another one already runs (its window, when it has
// one, is shown, restored and brought forward); this process should then end.
bool handOverToRunningInstance();
void buildControls();
w32::Word wndProc(w32::Word hwnd, std::uint32_t msg, w32::Word wParam, w32::Word lParam);
void refreshGUI();
// "Beenden" (the button, the tray's, the caption's close): the tray icon removed, the window
// destroyed, the message loop ended. It first calls what setQuitStarted named.
void performShutdown();
// What "Beenden" calls before anything else (the program: a deadline for the way out).
void setQuitStarted(void (*started)());
// Dispatches messages until the quit message arrives.
void runMessageLoop();

std::string windowTitle();
// "21:07:45" for a time, "-" for the zero time.
std::string sentAtText(std::chrono::system_clock::time_point t);

} // namespace cuewire::shell
