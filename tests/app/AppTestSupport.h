// Shared by the desktop application's tests: they run on the main thread of a QCoreApplication
// (the document model, the renderer and the jobs) or of a QApplication (the windows).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <QString>

#include "KartovelRenderer.h"
#include "conversion/Projections.h"
#include "pixmap/FPMPixMap.h"

// The projection rows the tests name, and their codes in the application's menus.
const Projection *InputRow(const char *name);
const Projection *OutputRow(const char *name);
qulonglong InputMenu(const char *name);
qulonglong OutputMenu(const char *name);

// Runs the event loop until `done` holds or `seconds` have passed; returns done().
bool RunEventsUntil(const std::function<bool()> &done, double seconds = 60);
// Runs the event loop for a while, so that anything already posted gets delivered.
void RunEventsFor(int milliseconds);

// Writes a width x height PNG whose pixels tell left from right and top from bottom.
bool WriteTestPNG(const QString &path, uint32_t width, uint32_t height);
// Writes a width x height OpenEXR file of half floats (as most high-dynamic-range maps are), the
// same gradient as WriteTestPNG's with its first pixel at `brightest`.
bool WriteTestEXR(const QString &path, uint32_t width, uint32_t height, float brightest);
// The pixels of a PNG file, linear; null when it cannot be read.
FPMPixMapRef ReadPNG(const QString &path);
// Bits per sample of a PNG file, from its header; 0 when it is no PNG.
int PNGBitDepth(const QString &path);
// Runs a program with its output thrown away and returns its exit status, or -1; with errors,
// what it wrote on standard error goes there.
int RunProgram(std::vector<const char *> arguments, QString *errors = nullptr);

// The end of a test program: every background job has ended.
bool AllJobsEnded();

// Holds a background thread at one point until the test lets it go.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(_lock);
        _arrived = true;
        _changed.notify_all();
        _changed.wait(lock, [&] { return _open; });
    }
    bool waitForArrival()
    {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _arrived; });
    }
    void open()
    {
        std::lock_guard lock(_lock);
        _open = true;
        _changed.notify_all();
    }
    bool isOpen()
    {
        std::lock_guard lock(_lock);
        return _open;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _arrived = false;
    bool _open = false;
};
