// What the desktop application keeps between runs, in QSettings: the documents opened last (File >
// Open Recent) and the output settings of the document used last, which new documents start with.
// No widgets: the tests run it without a display, on a settings file of their own.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

class KartovelDocument;

namespace KartovelSettings {

inline constexpr int kRecentDocumentCount = 10;

// The recent documents, the last opened first, at most kRecentDocumentCount.
QStringList RecentDocuments(const QSettings &settings);
// Puts the absolute form of path first, once; the oldest beyond the count fall off.
void AddRecentDocument(QSettings &settings, const QString &path);
// Takes a file that no longer opens off the list.
void RemoveRecentDocument(QSettings &settings, const QString &path);
void ClearRecentDocuments(QSettings &settings);
// The menu's titles of the recent documents: each file's name, followed where two names are
// alike by as much of its folder as tells them apart ("moon.png \u2014 mars/maps").
QStringList RecentDocumentTitles(const QStringList &paths);

// The organisation and application names, so that the settings live in a folder of their own
// (~/.config/Kartovel/Kartovel.conf), with what an earlier version kept under Qt's stand-in for
// an unnamed organisation moved there the first time.
void SetApplicationNames();

// The document's output type, the detail of its output against its image's (the nearest power of
// two, at most the factor that asks before rendering; an image's alone), fast, jitter, filter (and the lobes once chosen), the
// save's format and samples (of images of integer samples, and those of images of float samples
// when they keep floats) and the JPEG and WebP quality.
void StoreDocumentDefaults(const KartovelDocument &document, QSettings &settings);
// Gives the document what was stored (nothing that was not): the output type at once for a grid
// document, after loading for an image, in place of the one told from its shape, with its size
// for the stored detail; the save format for the kind of samples the image has.
void ApplyDocumentDefaults(KartovelDocument &document, const QSettings &settings);

} // namespace KartovelSettings
