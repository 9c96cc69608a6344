// The views of a document: the preview of the output as its settings stand and the globe (the
// near side of the planet as the rotation turns it), each rendered in passes (fast and small,
// then larger, then at full quality) on renderers of their own, and both shown at the exposure
// chosen for a high-dynamic-range source. Main thread; the renderers' reports reach the views
// only while they exist.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <QStringList>

#include <QImage>
#include <QObject>

#include "KartovelDocumentSettings.h"
#include "KartovelRenderer.h"
#include "PixMapReference.h"

class KartovelDocumentViews final : public QObject, public KartovelRendererDelegate {
    Q_OBJECT

public:
    // The views render with `settings`, read as each pass starts; the settings outlive them.
    explicit KartovelDocumentViews(const KartovelDocumentSettings &settings, QObject *parent = nullptr);
    ~KartovelDocumentViews() override;

    // What the views render: the grid, or the images of the settings' inputs in their order
    // (retained), with their names for a reader's refusal; neither (false and none) stops them.
    void setSources(bool gridGenerator, const std::vector<FPMPixMapRef> &maps, const QStringList &names);
    bool hasSource() const { return _gridGenerator || !_sourcePixMaps.empty(); }

    void restart(); // the preview and the globe, after a change of the source or the rotation
    void restartPreview(); // after a change of the output alone
    void restartGlobe();
    // While a final render is under way the views make no sharp passes; when one begins, the sharp
    // passes already running give way to it.
    void setFinalRenderBusy(bool busy) { _finalRenderBusy = busy; }
    void giveWayToFinalRender();

    // A view zoomed in on the preview: it is shown at `scale` view pixels to one of its pixels.
    // Above kSharperScale, and once nothing renders, the sharp pass is rendered anew that much
    // finer, within the output's own size and kMostPreviewPixels; later passes keep that detail
    // until a scale of 0 says that the view shows the whole preview again.
    void previewShownAt(double scale);
    static constexpr double kSharperScale = 1.25;
    static constexpr uint64_t kMostPreviewPixels = uint64_t(4096) * 4096;
    // The size of the preview's sharp pass.
    uint64_t sharpPreviewSize() const;

    QImage previewImage() const { return _previewImage; }
    void setPreviewImage(const QImage &image);
    bool isRenderingPreview() const { return _renderingPreview; }
    void setRenderingPreview(bool rendering);
    KartovelRenderer *previewRenderer() const { return _previewRenderer.get(); }

    QImage globeImage() const { return _globeImage; }
    int globeSize() const { return _globeSize; }
    void setGlobeSize(int side); // in pixels, at least 16; restarts the globe when it changes
    KartovelRenderer *globeRenderer() const { return _globeRenderer.get(); }

    // Both views multiplied by 2^exposure before they are shown; nothing is rendered anew.
    double exposure() const { return _exposure; }
    void setExposure(double stops); // a value that is not finite is ignored

    // A renderer like the views', at full quality: the document's source, settings and rotation.
    std::unique_ptr<KartovelRenderer> makeRenderer(const Projection *output, uint64_t size) const;
    bool startRenderer(KartovelRenderer *renderer) const;

    // KartovelRendererDelegate
    void kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FPMPixMapRef map) override;
    void kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message) override;
    bool kartovelRendererProgressUpdate(KartovelRenderer *renderer, float fraction) override;

signals:
    void previewImageChanged();
    void renderingPreviewChanged();
    void globeImageChanged();
    void exposureChanged();

private:
    QImage viewImage(FPMPixMapRef map) const;
    void setPreviewRenderer(std::unique_ptr<KartovelRenderer> renderer);
    void setGlobeRenderer(std::unique_ptr<KartovelRenderer> renderer);

    const KartovelDocumentSettings &_settings;
    bool _gridGenerator = false;
    std::vector<PixMapReference> _sourcePixMaps;
    QStringList _sourceNames;
    bool _finalRenderBusy = false;
    std::unique_ptr<KartovelRenderer> _previewRenderer;
    std::unique_ptr<KartovelRenderer> _globeRenderer;
    // Copies of the two renderer pointers for the progress reports, which arrive on render threads.
    std::atomic<KartovelRenderer *> _currentPreviewRenderer{nullptr};
    std::atomic<KartovelRenderer *> _currentGlobeRenderer{nullptr};
    PixMapReference _previewMap; // what the views show, before the exposure
    PixMapReference _globeMap;
    QImage _previewImage;
    QImage _globeImage;
    bool _renderingPreview = false;
    uint64_t _previewDetailSize = 0; // the sharp pass's size asked for by a zoomed view; 0: none
    uint64_t _shownPreviewSize = 0;  // the size of the pass shown
    int _globeSize = 256;
    double _exposure = 0;
};
