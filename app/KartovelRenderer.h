// One conversion of the desktop application, rendered as a background job and reported to a
// delegate on the main thread.
//
// Lifetime: the delegate owns its renderers; the renderer only points at its delegate. The
// render thread never touches the renderer object: its reports travel through the job's mailbox
// and reach the renderer only while the job is the renderer's latest, and its progress reports
// reach the delegate through a small link shared with the renderer. Destroying a renderer, or
// setting its delegate to null, therefore cuts it off from its delegate at once, from every
// thread: the running render is cancelled, its pending reports are dropped, and the thread
// releases what it holds and ends on its own (closing a document never waits for a render).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "BackgroundJob.h"
#include "conversion/Conversion.h"
#include "geometry/VelMatrix.h"
#include "pixmap/FPMPixMap.h"
#include "sources/SphericalPixelSource.h"

// Messages of the lower layers are meant to be UTF-8; anything else is taken as Latin-1, which
// decodes every byte string. Null gives an empty string.
QString DecodeLowerLayerMessage(const char *message);

// The first error the image file code reports (Handler is a diagnostics message function with
// this as its context); warnings are not shown.
struct FirstFileError {
    bool failed = false;
    QString message;

    static void Handler(const char *message, FPMMessageKind kind, void *context);
};

class KartovelRenderer;

// The projection menus of the application, in the table's order: the inputs and the outputs that
// have a menu label. A format code is an index into one of them.
int32_t InputFormatCount();
int32_t OutputFormatCount();
// The row of a format code, null for a value outside the menu; the code of a row, -1 for one the
// menu does not offer.
const Projection *InputFormatProjection(int32_t format);
const Projection *OutputFormatProjection(int32_t format);
int32_t InputFormatOf(const Projection *projection);
int32_t OutputFormatOf(const Projection *projection);
// The menu label of a row, translated.
QString ProjectionLabel(const Projection *projection);
// The generator the application offers in place of an image: the table's first.
const Generator *GridGenerator();

// Receives the reports of one or more renderers. A delegate that goes away first destroys its
// renderers or sets their delegate to null (keeping them as members does it); should it not, its
// base destructor detaches them, which keeps the main-thread reports away but comes too late for
// a progress report that is running on a render thread at that moment.
class KartovelRendererDelegate {
public:
    KartovelRendererDelegate() = default;
    KartovelRendererDelegate(const KartovelRendererDelegate &) = delete;
    KartovelRendererDelegate &operator=(const KartovelRendererDelegate &) = delete;
    virtual ~KartovelRendererDelegate();

    // Main thread. The map is valid during the call only: retain it to keep it.
    virtual void kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FPMPixMapRef map) = 0;
    // Main thread, after a render with an output file has written the whole file. The default
    // does nothing.
    virtual void kartovelRendererDidWriteFile(KartovelRenderer *renderer);
    // Main thread, after the render thread has finished with the run.
    virtual void kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message) = 0;
    // Called from cancelRendering(), on its thread. The delegate may destroy the renderer here.
    virtual void kartovelRendererCancelled(KartovelRenderer *renderer);
    // Render thread, each time the render reports progress; false stops the render. It must not
    // wait for the main thread (post to it instead). The default goes on.
    virtual bool kartovelRendererProgressUpdate(KartovelRenderer *renderer, float fraction);

private:
    friend class KartovelRenderer;
    std::vector<KartovelRenderer *> _renderers; // those whose delegate this is; main thread
};

// Lives on the main thread and is configured, started, cancelled and destroyed there.
class KartovelRenderer final : public QObject {
    Q_OBJECT

public:
    explicit KartovelRenderer(QObject *parent = nullptr);
    ~KartovelRenderer() override;

    // Configuration: the values are taken when a render starts.
    // Rows of the projection table; a row without the input (output) role is ignored.
    const Projection *input() const { return _input; }
    void setInput(const Projection *input);
    const Projection *output() const { return _output; }
    void setOutput(const Projection *output);
    uint64_t outputSize() const { return _settings.size; }
    void setOutputSize(uint64_t size) { _settings.size = size; }
    bool flip() const { return _flip; }
    void setFlip(bool flip) { _flip = flip; }
    // The part of the sphere the input image covers (ConversionSettings' placement), and its pole
    // for a map centred on one.
    void setPlacement(const ConversionPlacement &placement) { _settings.placement = placement; }
    // Further inputs, each drawn over the ones before it as ConversionSettings' moreInputs (their
    // maps come with asyncRenderFromImages), at most kConversionMaxInputs - 1 of them.
    struct MoreInput {
        const Projection *projection;
        ConversionPlacement placement;
    };
    void setMoreInputs(const std::vector<MoreInput> &inputs);
    // The names of the input files in their order, which a reader's refusal names (empty: "the
    // image").
    void setInputNames(const QStringList &names) { _inputNames = names; }
    // The pole of a map centred on one, of the output (ConversionSettings' outputPlacement).
    void setOutputPlacement(const ConversionPlacement &placement) { _settings.outputPlacement = placement; }
    bool fast() const { return _settings.fast; }
    void setFast(bool fast) { _settings.fast = fast; }
    bool jitter() const { return _settings.jitter; }
    void setJitter(bool jitter) { _settings.jitter = jitter; }
    // Every mip level of a texture output written to a file.
    bool mips() const { return _settings.mips; }
    void setMips(bool mips) { _settings.mips = mips; }
    ConversionFilter filter() const { return _settings.filter; }
    void setFilter(ConversionFilter filter) { _settings.filter = filter; }
    // The lanczos kernel's lobes (ConversionSettings' lobes; 0: the default).
    uint32_t lobes() const { return _settings.lobes; }
    void setLobes(uint32_t lobes) { _settings.lobes = lobes; }
    float rotateX() const { return _rotateX; }
    void setRotateX(float degrees) { _rotateX = degrees; }
    float rotateY() const { return _rotateY; }
    void setRotateY(float degrees) { _rotateY = degrees; }
    float rotateZ() const { return _rotateZ; }
    void setRotateZ(float degrees) { _rotateZ = degrees; }
    // With a path, a render writes its output to that file as it renders it, a band of rows at a
    // time at `bitDepth` bits and `quality` (WriteConversionRows), so that no whole output map is held, and
    // reports kartovelRendererDidWriteFile; a render cancelled or failed leaves no file. Without
    // one (an empty path, the default) it makes the map and reports it.
    void setOutputFile(const QByteArray &path, uint32_t bitDepth, uint32_t quality = 0)
    {
        _outputPath = path;
        _settings.bitDepth = bitDepth;
        _settings.quality = quality;
    }
    const QByteArray &outputPath() const { return _outputPath; }
    // The body a TIFF output file is drawn on (ConversionSettings' body); empty: the Earth.
    void setBody(const QByteArray &body) { _body = body; }

    KartovelRendererDelegate *delegate() const { return _delegate; }
    void setDelegate(KartovelRendererDelegate *delegate);

    // Makes the map with this function in place of the output's rows (ConversionRenderRows) made
    // into a map (null: those again), given the run's settings. Tests drive the renderer's
    // failure paths with it.
    typedef FPMPixMapRef (*MapRenderFunction)(const ConversionSettings &settings, uint64_t size, RenderFlags flags,
                                              SphericalPixelSource source, const FPMDiagnostics &diagnostics);
    void setRenderFunction(MapRenderFunction function) { _renderFunction = function; }

    // The rotation and mirror matrix: mirror, then x, then z, then y, on row vectors
    // (ConversionRotation).
    VelMatrix transform() const;

    bool isRendering() const;

    // False, with nothing started, when already rendering, without a delegate, or when no
    // thread can be started. The map is retained for the render and released by it.
    bool asyncRenderFromImage(FPMPixMapRef map);
    // The same over the maps of every input in order, the first's first: one more than
    // setMoreInputs gave (false otherwise), their mosaic the source.
    bool asyncRenderFromImages(const std::vector<FPMPixMapRef> &maps);
    bool asyncRenderFromGridGenerator();
    // Stops the running render at its next progress report and tells the delegate at once.
    void cancelRendering();

private:
    struct Failure;
    struct Link;
    struct Run;

    bool startRun(const std::vector<FPMPixMapRef> &maps, bool gridGenerator);
    void deliverOutcome(uint64_t run, const std::vector<Failure> &failures, FPMPixMapRef result, bool written);

    const Projection *_input = InputFormatProjection(0);
    const Projection *_output = OutputFormatProjection(0);
    ConversionSettings _settings = DefaultConversionSettings(); // size, fast, jitter and filter
    bool _flip = false;
    float _rotateX = 0, _rotateY = 0, _rotateZ = 0;
    std::vector<MoreInput> _moreInputs;
    QStringList _inputNames;
    KartovelRendererDelegate *_delegate = nullptr;
    MapRenderFunction _renderFunction = nullptr;
    QByteArray _outputPath;
    QByteArray _body;
    std::shared_ptr<Link> _link;         // shared with the render threads
    std::unique_ptr<BackgroundJob> _job; // the run started last
    uint64_t _runNumber = 0;             // counts the starts: what an older run reports is stale
};
