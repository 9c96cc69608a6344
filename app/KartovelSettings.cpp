#include "KartovelSettings.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include "KartovelDocument.h"
#include "imageio/FPMImageFile.h"

namespace {

const QString kRecentKey = QStringLiteral("recentDocuments");
// The output type is kept by its name in the projection table, which outlives menu orders.
const QString kOutputTypeKey = QStringLiteral("output/type");
// The output's detail over the input's: 1 for the same, 2 for twice as many pixels to a degree.
const QString kOutputDetailKey = QStringLiteral("output/detail");
const QString kFastKey = QStringLiteral("output/fast");
const QString kJitterKey = QStringLiteral("output/jitter");
// The filter by its command-line name.
const QString kFilterKey = QStringLiteral("output/filter");
// The lanczos kernel's lobes, once chosen.
const QString kLobesKey = QStringLiteral("output/lobes");
const QString kSixteenBitKey = QStringLiteral("output/sixteenBit");
// The file format of a save by its first extension ("tif"), and the bits of its samples (8, 16, 32).
const QString kFileFormatKey = QStringLiteral("output/fileFormat");
const QString kBitDepthKey = QStringLiteral("output/bitDepth");
// The same for images of float samples.
const QString kFloatFileFormatKey = QStringLiteral("output/floatFileFormat");
const QString kFloatBitDepthKey = QStringLiteral("output/floatBitDepth");
const QString kQualityKey = QStringLiteral("output/quality");

QString FileFormatName(qulonglong format)
{
    const FPMFileFormatInfo *info = FPMGetFileFormatInfo(FPMFileFormat(format));
    return info ? QString::fromLatin1(info->extensions[0]) : QString();
}

// The format of that first extension, or `otherwise` when this version does not know it.
qulonglong FileFormatNamed(const QString &extension, qulonglong otherwise)
{
    for (size_t i = 0; i < kFPMFileFormatCount && !extension.isEmpty(); i++) {
        if (extension == QLatin1String(kFPMFileFormats[i].extensions[0])) {
            return kFPMFileFormats[i].format;
        }
    }
    return otherwise;
}

// The folder's last `count` components, or all it has.
QString FolderTail(const QString &path, int count)
{
    const QStringList parts = QFileInfo(path).absolutePath().split(u'/', Qt::SkipEmptyParts);
    return count >= parts.size() ? QDir::toNativeSeparators(QFileInfo(path).absolutePath())
                                 : QDir::toNativeSeparators(parts.mid(parts.size() - count).join(u'/'));
}

} // namespace

namespace KartovelSettings {

QStringList RecentDocuments(const QSettings &settings)
{
    return settings.value(kRecentKey).toStringList().mid(0, kRecentDocumentCount);
}

void AddRecentDocument(QSettings &settings, const QString &path)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList recent = RecentDocuments(settings);
    recent.removeAll(absolute);
    recent.prepend(absolute);
    settings.setValue(kRecentKey, recent.mid(0, kRecentDocumentCount));
}

void RemoveRecentDocument(QSettings &settings, const QString &path)
{
    QStringList recent = RecentDocuments(settings);
    if (recent.removeAll(QFileInfo(path).absoluteFilePath()) > 0) {
        settings.setValue(kRecentKey, recent);
    }
}

void ClearRecentDocuments(QSettings &settings)
{
    settings.remove(kRecentKey);
}

QStringList RecentDocumentTitles(const QStringList &paths)
{
    QHash<QString, QStringList> alike; // by name, as the menu shows it
    for (const QString &path : paths) {
        alike[QFileInfo(path).fileName()] << path;
    }
    QStringList titles;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        const QStringList &others = alike[name];
        if (others.size() < 2) {
            titles << name;
            continue;
        }
        // The fewest components of the folder that no other path of the name ends its folder with.
        int count = 1;
        for (;; count++) {
            const QString tail = FolderTail(path, count);
            const bool unique = std::none_of(others.begin(), others.end(), [&](const QString &other) {
                return other != path && FolderTail(other, count) == tail;
            });
            if (unique || tail == QDir::toNativeSeparators(QFileInfo(path).absolutePath())) {
                break;
            }
        }
        titles << name + QStringLiteral(" \u2014 ") + FolderTail(path, count);
    }
    return titles;
}

void SetApplicationNames()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Kartovel"));
    QCoreApplication::setApplicationName(QStringLiteral("Kartovel"));
    QSettings settings;
    if (!settings.allKeys().isEmpty()) {
        return;
    }
    // Qt's folder for an unnamed organisation, where an earlier version kept its settings.
    QSettings earlier(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Unknown Organization"),
                      QStringLiteral("Kartovel"));
    const QStringList keys = earlier.allKeys();
    for (const QString &key : keys) {
        settings.setValue(key, earlier.value(key));
    }
    if (!keys.isEmpty()) {
        settings.sync();
        if (settings.status() == QSettings::NoError) {
            QFile::remove(earlier.fileName());
        }
    }
}

void StoreDocumentDefaults(const KartovelDocument &document, QSettings &settings)
{
    const Projection *output = OutputFormatProjection(int32_t(document.outputFormat()));
    if (output) {
        settings.setValue(kOutputTypeKey, QString::fromLatin1(output->name));
    }
    if (const double detail = document.detailFactor(); detail > 0) {
        // The nearest power of two, so that a size typed or stepped to (1000 of 1024) counts as
        // the same detail; never more than renders without asking.
        const double factor = std::min(std::exp2(std::round(std::log2(detail))), KartovelDocument::kDetailQuestionFactor);
        settings.setValue(kOutputDetailKey, factor);
    }
    settings.setValue(kFastKey, document.fast());
    settings.setValue(kJitterKey, document.jitter());
    settings.setValue(kFilterKey, QString::fromLatin1(ConversionFilterName(document.filter())));
    if (document.conversionSettings().lobes != 0) {
        settings.setValue(kLobesKey, document.lobes());
    }
    settings.setValue(kSixteenBitKey, document.sixteenBitPerChannel());
    // The save format of the kind of image the document has: a float image's when it keeps floats.
    if (!document.isFloatSource()) {
        settings.setValue(kFileFormatKey, FileFormatName(document.fileFormat()));
        settings.setValue(kBitDepthKey, document.bitDepth());
    } else if (document.savesFloats()) {
        settings.setValue(kFloatFileFormatKey, FileFormatName(document.fileFormat()));
        settings.setValue(kFloatBitDepthKey, document.bitDepth());
    }
    settings.setValue(kQualityKey, document.quality());
}

void ApplyDocumentDefaults(KartovelDocument &document, const QSettings &settings)
{
    int32_t format = -1;
    if (settings.contains(kOutputTypeKey)) {
        const QByteArray name = settings.value(kOutputTypeKey).toString().toLatin1();
        format = OutputFormatOf(FindProjection(name.constData(), kProjectionOutput));
    }
    document.setPreferredOutput(format, settings.value(kOutputDetailKey, 1.0).toDouble());
    if (settings.contains(kFastKey)) {
        document.setFast(settings.value(kFastKey).toBool());
    }
    if (settings.contains(kJitterKey)) {
        document.setJitter(settings.value(kJitterKey).toBool());
    }
    ConversionFilter filter;
    const QByteArray filterName = settings.value(kFilterKey).toString().toLatin1();
    if (settings.contains(kFilterKey) && FindConversionFilter(filterName.constData(), &filter)) {
        document.setFilter(filter);
    }
    if (settings.contains(kLobesKey)) {
        document.setLobes(settings.value(kLobesKey).toUInt());
    }
    if (settings.contains(kSixteenBitKey)) {
        document.setSixteenBitPerChannel(settings.value(kSixteenBitKey).toBool());
    }
    // A format this version does not know is ignored, and so is a depth that the format does
    // not hold (the document keeps its choice).
    const KartovelDocument::SaveFormat compact = {
        FileFormatNamed(settings.value(kFileFormatKey).toString(), kFPMFileFormatPNG),
        settings.value(kBitDepthKey, 8).toUInt()};
    const KartovelDocument::SaveFormat floats = {
        FileFormatNamed(settings.value(kFloatFileFormatKey).toString(), kFPMFileFormatOpenEXR),
        settings.value(kFloatBitDepthKey, 8).toUInt()};
    document.setPreferredSaveFormats(compact, floats);
    if (settings.contains(kQualityKey)) {
        document.setQuality(settings.value(kQualityKey).toUInt());
    }
}

} // namespace KartovelSettings
