#include "KartovelSettings.h"

#include <QFileInfo>

#include "KartovelDocument.h"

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
}

} // namespace KartovelSettings
