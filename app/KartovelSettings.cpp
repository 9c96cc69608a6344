#include "KartovelSettings.h"

#include <QFileInfo>

#include "KartovelDocument.h"
#include "imageio/FPMImageFile.h"

namespace {

const QString kRecentKey = QStringLiteral("recentDocuments");
// The output type is kept by its name in the projection table, which outlives menu orders.
const QString kOutputTypeKey = QStringLiteral("output/type");
const QString kOutputSizeKey = QStringLiteral("output/size");
const QString kFastKey = QStringLiteral("output/fast");
const QString kJitterKey = QStringLiteral("output/jitter");
// The filter by its command-line name.
const QString kFilterKey = QStringLiteral("output/filter");
const QString kSixteenBitKey = QStringLiteral("output/sixteenBit");
// The file format of a save by its first extension ("tif"), and the bits of its samples (8, 16, 32).
const QString kFileFormatKey = QStringLiteral("output/fileFormat");
const QString kBitDepthKey = QStringLiteral("output/bitDepth");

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

void ClearRecentDocuments(QSettings &settings)
{
    settings.remove(kRecentKey);
}

void StoreDocumentDefaults(const KartovelDocument &document, QSettings &settings)
{
    const Projection *output = OutputFormatProjection(int32_t(document.outputFormat()));
    if (output) {
        settings.setValue(kOutputTypeKey, QString::fromLatin1(output->name));
    }
    if (document.outputSize() > 0) {
        settings.setValue(kOutputSizeKey, document.outputSize());
    }
    settings.setValue(kFastKey, document.fast());
    settings.setValue(kJitterKey, document.jitter());
    settings.setValue(kFilterKey, QString::fromLatin1(ConversionFilterName(document.filter())));
    settings.setValue(kSixteenBitKey, document.sixteenBitPerChannel());
    if (const FPMFileFormatInfo *format = FPMGetFileFormatInfo(FPMFileFormat(document.fileFormat()))) {
        settings.setValue(kFileFormatKey, QString::fromLatin1(format->extensions[0]));
    }
    settings.setValue(kBitDepthKey, document.bitDepth());
}

void ApplyDocumentDefaults(KartovelDocument &document, const QSettings &settings)
{
    int32_t format = -1;
    if (settings.contains(kOutputTypeKey)) {
        const QByteArray name = settings.value(kOutputTypeKey).toString().toLatin1();
        format = OutputFormatOf(FindProjection(name.constData(), kProjectionOutput));
    }
    const qlonglong size = settings.value(kOutputSizeKey, 0).toLongLong();
    document.setPreferredOutput(format, size);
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
    if (settings.contains(kSixteenBitKey)) {
        document.setSixteenBitPerChannel(settings.value(kSixteenBitKey).toBool());
    }
    // The format before the depth, which must be one the format holds; either is ignored when this
    // version does not know it.
    const QString extension = settings.value(kFileFormatKey).toString();
    for (size_t i = 0; i < kFPMFileFormatCount && !extension.isEmpty(); i++) {
        if (extension == QLatin1String(kFPMFileFormats[i].extensions[0])) {
            document.setFileFormat(kFPMFileFormats[i].format);
        }
    }
    if (settings.contains(kBitDepthKey)) {
        document.setBitDepth(settings.value(kBitDepthKey).toUInt());
    }
}

} // namespace KartovelSettings
