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
void ClearRecentDocuments(QSettings &settings);

// The document's output type, size, fast, jitter, filter and bit depth.
void StoreDocumentDefaults(const KartovelDocument &document, QSettings &settings);
// Gives the document what was stored (nothing that was not): the output type and size at once
// for a grid document, after loading for an image, in place of those guessed from its size.
void ApplyDocumentDefaults(KartovelDocument &document, const QSettings &settings);

} // namespace KartovelSettings
