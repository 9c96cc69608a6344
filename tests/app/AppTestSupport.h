// Shared by the desktop application's tests: they run on the main thread of a QApplication.
#pragma once

#include <functional>

// Runs the event loop until `done` holds or `seconds` have passed; returns done().
bool RunEventsUntil(const std::function<bool()> &done, double seconds = 60);
// Runs the event loop for a while, so that anything already posted gets delivered.
void RunEventsFor(int milliseconds);
