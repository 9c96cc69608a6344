#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "KartovelRenderer.h"
#include "sources/MatrixTransformer.h"

namespace {

using namespace std::chrono_literals;

bool OnMainThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

class TestDelegate : public KartovelRendererDelegate {
public:
    ~TestDelegate() override
    {
        for (FPMPixMapRef &image : images) {
            FPMRelease(&image);
        }
    }

    void kartovelRendererDidCompleteImage(KartovelRenderer *renderer, FPMPixMapRef map) override
    {
        EXPECT_TRUE(OnMainThread());
        EXPECT_FALSE(renderer->isRendering());
        images.push_back(FPMRetain(map));
        if (onComplete) {
            onComplete(renderer, map);
        }
    }
    void kartovelRendererFailedWithMessage(KartovelRenderer *renderer, const QString &message) override
    {
        EXPECT_TRUE(OnMainThread());
        EXPECT_FALSE(renderer->isRendering());
        failures.push_back(message);
    }
    void kartovelRendererCancelled(KartovelRenderer *renderer) override
    {
        ++cancellations;
        if (onCancel) {
            onCancel(renderer);
        }
    }
    bool kartovelRendererProgressUpdate(KartovelRenderer *, float fraction) override
    {
        EXPECT_FALSE(OnMainThread());
        lastFraction = fraction;
        ++progressReports;
        if (Gate *gate = progressGate.load()) {
            gate->pass();
        }
        return answer;
    }

    size_t outcomes() const { return images.size() + failures.size(); }

    std::vector<FPMPixMapRef> images;
    std::vector<QString> failures;
    int cancellations = 0;
    std::atomic<int> progressReports{0};
    std::atomic<float> lastFraction{-1};
    std::atomic<bool> answer{true};
    std::atomic<Gate *> progressGate{nullptr};
    std::function<void(KartovelRenderer *, FPMPixMapRef)> onComplete;
    std::function<void(KartovelRenderer *)> onCancel;
};

// Render functions that stand in for a projection, to reach the renderer's own paths. They run on
// the render thread; what they record is read after the run's report has arrived.
std::atomic<SphericalPixelSourceFunction> sRenderedSource{nullptr};
const char *sErrorMessage = nullptr;
Gate *sRenderGate = nullptr;

FPMPixMapRef RecordSource(const ConversionSettings &, uint64_t, RenderFlags, SphericalPixelSource source, const FPMDiagnostics &)
{
    sRenderedSource = source.function;
    return FPMCreate(FPMMakeSize(1, 1));
}

FPMPixMapRef WaitAtGate(const ConversionSettings &, uint64_t, RenderFlags, SphericalPixelSource, const FPMDiagnostics &)
{
    sRenderGate->pass();
    return FPMCreate(FPMMakeSize(1, 1));
}

FPMPixMapRef FailSilently(const ConversionSettings &, uint64_t, RenderFlags, SphericalPixelSource, const FPMDiagnostics &)
{
    return nullptr;
}

FPMPixMapRef FailWithMessage(const ConversionSettings &, uint64_t, RenderFlags, SphericalPixelSource,
                             const FPMDiagnostics &diagnostics)
{
    diagnostics.Report(sErrorMessage);
    return nullptr;
}

FPMPixMapRef StopAfterProgress(const ConversionSettings &, uint64_t, RenderFlags, SphericalPixelSource,
                               const FPMDiagnostics &diagnostics)
{
    diagnostics.Progress(1, 4);
    return nullptr;
}

FPMPixMapRef MakeMap(uint32_t width, uint32_t height)
{
    FPMPixMapRef map = FPMCreate(FPMMakeSize(width, height));
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            FPMSetPixel(map, FPMMakePoint(FPMDimension(x), FPMDimension(y)),
                        FPMMakeColor(float(x) / float(width), float(y) / float(height), 0.25f, 1));
        }
    }
    return map;
}

bool MatrixBitsEqual(const VelMatrix &a, const VelMatrix &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

class KartovelRendererTest : public testing::Test {
protected:
    KartovelRendererTest() { renderer.setDelegate(&delegate); }

    bool waitForOutcomes(size_t count)
    {
        return RunEventsUntil([&] { return delegate.outcomes() >= count; });
    }
    // For runs that end without a report: the render thread has finished, and anything it
    // posted has had its chance to arrive.
    void waitForSilentEnd()
    {
        ASSERT_TRUE(RunEventsUntil([&] { return !renderer.isRendering(); }));
        RunEventsFor(50);
    }

    TestDelegate delegate;
    KartovelRenderer renderer;
};

TEST(KartovelRendererTransformTest, RotationsComposeMirrorThenXThenZThenY)
{
    const float a = 90 * kDegreesToRadians;
    KartovelRenderer renderer;
    EXPECT_TRUE(MatrixBitsEqual(renderer.transform(), kIdentityMatrix));

    renderer.setRotateX(90);
    Vector v = VelVectorMultiplyMatrix(kBasisYVector, renderer.transform()); // +y goes to +z
    EXPECT_EQ(v.x, 0.0f);
    EXPECT_EQ(v.y, cosf(a));
    EXPECT_EQ(v.z, sinf(a));

    renderer.setRotateZ(90);
    const VelMatrix rx = VelMatrixForXRotation(a), rz = VelMatrixForZRotation(a);
    EXPECT_TRUE(MatrixBitsEqual(renderer.transform(), VelMatrixMultiply(rx, rz)));
    EXPECT_FALSE(VelMatrixEqual(renderer.transform(), VelMatrixMultiply(rz, rx)));

    renderer.setFlip(true);
    renderer.setRotateY(-30);
    VelMatrix expected = VelMatrixMultiply(kIdentityMatrix, kMirrorXMatrix);
    expected = VelMatrixMultiply(VelMatrixMultiply(VelMatrixMultiply(expected, rx), rz),
                                 VelMatrixForYRotation(-30 * kDegreesToRadians));
    EXPECT_TRUE(MatrixBitsEqual(renderer.transform(), expected));

    // A mirror is never undone by a rotation.
    KartovelRenderer mirrored;
    mirrored.setFlip(true);
    mirrored.setRotateY(180);
    EXPECT_FALSE(VelMatrixEqual(mirrored.transform(), kIdentityMatrix));
}

TEST(KartovelRendererSettersTest, RowsWithoutTheRoleLeaveThePreviousValue)
{
    KartovelRenderer renderer;
    renderer.setInput(InputRow("cubex"));
    renderer.setOutput(OutputRow("gall-peters"));
    for (const Projection *rejected : {OutputRow("ktx2"), static_cast<const Projection *>(nullptr)}) {
        renderer.setInput(rejected);
        EXPECT_EQ(renderer.input(), InputRow("cubex"));
    }
    for (const Projection *rejected : {InputRow("auto"), static_cast<const Projection *>(nullptr)}) {
        renderer.setOutput(rejected);
        EXPECT_EQ(renderer.output(), OutputRow("gall-peters"));
    }
    renderer.setInput(InputRow("cube"));
    renderer.setOutput(OutputRow("mercator"));
    EXPECT_EQ(renderer.input(), InputRow("cube"));
    EXPECT_EQ(renderer.output(), OutputRow("mercator"));
}

TEST_F(KartovelRendererTest, RendersTheGridAndDeliversTheImageOnTheMainThread)
{
    renderer.setOutputSize(8);
    renderer.setFast(true);
    // isRendering() holds only until the work returns, which a render this small on a pool that
    // is already running may have done before the next line: it is not asked here.
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_EQ(delegate.images.size(), 1u);
    EXPECT_TRUE(delegate.failures.empty());
    EXPECT_EQ(FPMGetWidth(delegate.images[0]), 16u);
    EXPECT_EQ(FPMGetHeight(delegate.images[0]), 8u);
    EXPECT_GT(delegate.progressReports, 0);
    EXPECT_EQ(delegate.lastFraction, 1.0f);
    EXPECT_FALSE(renderer.isRendering());
}

TEST_F(KartovelRendererTest, RendersAnImageAndReleasesItWhenDone)
{
    FPMPixMapRef map = MakeMap(16, 8);
    renderer.setOutputSize(4);
    renderer.setOutput(OutputRow("cube"));
    renderer.setRotateY(45);
    ASSERT_TRUE(renderer.asyncRenderFromImage(map));
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_EQ(delegate.images.size(), 1u);
    EXPECT_EQ(FPMGetWidth(delegate.images[0]), 4u);
    EXPECT_EQ(FPMGetHeight(delegate.images[0]), 24u);
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s));
    EXPECT_EQ(FPMGetRetainCount(map), 1u);
    FPMRelease(&map);
}

TEST_F(KartovelRendererTest, UsesTheReaderDirectlyOnlyForTheIdentity)
{
    struct Case {
        bool flip;
        float x, y, z;
        bool transformed;
    };
    const Case cases[] = {
        {false, 0, 0, 0, false}, {true, 0, 0, 0, true},  {false, 90, 0, 0, true},
        {false, 0, -30, 0, true}, {false, 0, 0, 1, true}, {true, 0, 180, 0, true},
    };
    FPMPixMapRef map = MakeMap(8, 4);
    renderer.setRenderFunction(RecordSource);
    size_t runs = 0;
    for (const Case &c : cases) {
        renderer.setFlip(c.flip);
        renderer.setRotateX(c.x);
        renderer.setRotateY(c.y);
        renderer.setRotateZ(c.z);
        sRenderedSource = nullptr;
        ASSERT_TRUE(renderer.asyncRenderFromImage(map));
        ASSERT_TRUE(waitForOutcomes(++runs));
        SphericalPixelSourceFunction source = sRenderedSource;
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source == MatrixTransformer, c.transformed)
            << "flip " << c.flip << " angles " << c.x << " " << c.y << " " << c.z;
    }
    EXPECT_TRUE(delegate.failures.empty());
    FPMRelease(&map);
}

TEST_F(KartovelRendererTest, StartIsRefusedWithoutDelegateOrWhileRendering)
{
    KartovelRenderer lonely;
    lonely.setOutputSize(4);
    EXPECT_FALSE(lonely.asyncRenderFromGridGenerator());
    EXPECT_FALSE(lonely.isRendering());

    Gate gate;
    delegate.progressGate = &gate;
    FPMPixMapRef map = MakeMap(8, 4);
    renderer.setOutputSize(16);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(gate.waitForArrival());
    EXPECT_TRUE(renderer.isRendering());
    EXPECT_FALSE(renderer.asyncRenderFromGridGenerator());
    EXPECT_FALSE(renderer.asyncRenderFromImage(map));
    EXPECT_EQ(FPMGetRetainCount(map), 1u); // a refused start takes nothing
    gate.open();
    delegate.progressGate = nullptr;
    ASSERT_TRUE(waitForOutcomes(1));
    RunEventsFor(50);
    EXPECT_EQ(delegate.images.size(), 1u); // the running render went on alone
    EXPECT_EQ(FPMGetHeight(delegate.images[0]), 16u);
    FPMRelease(&map);
}

TEST_F(KartovelRendererTest, FailuresReachTheDelegateAsText)
{
    struct Case {
        const char *message; // what the render function reports; null: nothing
        QString expected;
    };
    const Case cases[] = {
        {nullptr, "Rendering failed."}, // as the command line ends a render that failed
        {"Size must be non-zero.", "Size must be non-zero."},
        {"Caf\xC3\xA9 au lait.", QString::fromUtf8("Caf\xC3\xA9 au lait.")},
        {"Caf\xE9 au lait.", QString("Caf") + QChar(0xE9) + " au lait."}, // not UTF-8: Latin-1
        {"\xC3", QString(QChar(0xC3))},                                   // a truncated sequence
    };
    size_t runs = 0;
    for (const Case &c : cases) {
        sErrorMessage = c.message;
        renderer.setRenderFunction(c.message ? FailWithMessage : FailSilently);
        ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
        ASSERT_TRUE(waitForOutcomes(++runs));
        ASSERT_EQ(delegate.failures.size(), runs);
        EXPECT_EQ(delegate.failures.back(), c.expected) << (c.message ? c.message : "(none)");
    }
    EXPECT_TRUE(delegate.images.empty());
}

TEST_F(KartovelRendererTest, RealFailuresOfSourceAndRenderFunction)
{
    FPMPixMapRef notACube = MakeMap(4, 4); // the cube strip reader wants a height divisible by 6
    renderer.setInput(InputRow("cube"));
    renderer.setOutputSize(4);
    ASSERT_TRUE(renderer.asyncRenderFromImage(notACube));
    ASSERT_TRUE(waitForOutcomes(1));
    ASSERT_EQ(delegate.failures.size(), 1u);
    EXPECT_EQ(delegate.failures[0], "Cube map height must be a multiple of six pixels; this image is 4 x 4 pixels.");

    renderer.setInput(InputRow("latlong"));
    renderer.setOutputSize(0);
    ASSERT_TRUE(renderer.asyncRenderFromImage(notACube));
    ASSERT_TRUE(waitForOutcomes(2));
    ASSERT_EQ(delegate.failures.size(), 2u);
    EXPECT_EQ(delegate.failures[1], "Size must be non-zero.");
    EXPECT_TRUE(delegate.images.empty());
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s));
    EXPECT_EQ(FPMGetRetainCount(notACube), 1u);
    FPMRelease(&notACube);
}

TEST_F(KartovelRendererTest, NullResultAfterProgressIsASilentCancellation)
{
    renderer.setRenderFunction(StopAfterProgress);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    waitForSilentEnd();
    EXPECT_EQ(delegate.outcomes(), 0u);
    EXPECT_EQ(delegate.progressReports, 1);
    EXPECT_EQ(delegate.lastFraction, 0.25f);
}

TEST_F(KartovelRendererTest, CancelRenderingStopsAtTheNextProgressReport)
{
    Gate gate;
    delegate.progressGate = &gate;
    renderer.setOutputSize(256);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(gate.waitForArrival());
    renderer.cancelRendering();
    EXPECT_EQ(delegate.cancellations, 1); // told at once, on the cancelling thread
    gate.open();
    waitForSilentEnd();
    EXPECT_EQ(delegate.outcomes(), 0u);
    EXPECT_EQ(delegate.progressReports, 1);

    // Cancelling an idle renderer is harmless, and the delegate is still told.
    renderer.cancelRendering();
    EXPECT_EQ(delegate.cancellations, 2);
}

TEST_F(KartovelRendererTest, DelegateAnsweringFalseStopsTheRender)
{
    delegate.answer = false;
    renderer.setOutputSize(256);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    waitForSilentEnd();
    EXPECT_EQ(delegate.outcomes(), 0u);
    EXPECT_EQ(delegate.progressReports, 1);
    EXPECT_EQ(delegate.cancellations, 0);
}

TEST_F(KartovelRendererTest, StartsAgainAfterCompletionFailureAndCancellation)
{
    renderer.setFast(true);
    renderer.setOutputSize(4);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(waitForOutcomes(1));

    renderer.setOutputSize(0);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(waitForOutcomes(2));
    EXPECT_EQ(delegate.failures.size(), 1u);

    renderer.setRenderFunction(StopAfterProgress);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    waitForSilentEnd();
    renderer.setRenderFunction(nullptr);

    renderer.setOutputSize(8);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(waitForOutcomes(3));
    ASSERT_EQ(delegate.images.size(), 2u);
    EXPECT_EQ(FPMGetHeight(delegate.images[0]), 4u);
    EXPECT_EQ(FPMGetHeight(delegate.images[1]), 8u);
}

TEST_F(KartovelRendererTest, StartsTheNextPassFromTheCompletionReport)
{
    renderer.setFast(true);
    renderer.setOutputSize(4);
    delegate.onComplete = [](KartovelRenderer *r, FPMPixMapRef) {
        if (r->outputSize() == 4) {
            r->setOutputSize(8);
            EXPECT_TRUE(r->asyncRenderFromGridGenerator());
        }
    };
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(waitForOutcomes(2));
    EXPECT_EQ(FPMGetHeight(delegate.images[0]), 4u);
    EXPECT_EQ(FPMGetHeight(delegate.images[1]), 8u);
}

TEST(KartovelRendererLifetimeTest, DestroyedRendererIsNeverHeardFromAgain)
{
    TestDelegate delegate;
    auto renderer = std::make_unique<KartovelRenderer>();
    renderer->setDelegate(&delegate);
    renderer->setOutputSize(512);
    ASSERT_TRUE(renderer->asyncRenderFromGridGenerator());
    ASSERT_TRUE(RunEventsUntil([&] { return delegate.progressReports > 0; }));
    renderer.reset();
    const int progressAtDestruction = delegate.progressReports;
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s)); // cancelled: ends soon
    RunEventsFor(50);
    EXPECT_EQ(delegate.outcomes(), 0u);
    EXPECT_EQ(delegate.cancellations, 0);
    EXPECT_EQ(delegate.progressReports, progressAtDestruction);
}

TEST(KartovelRendererLifetimeTest, DestroyedRendererDropsAPendingCompletion)
{
    TestDelegate delegate;
    auto renderer = std::make_unique<KartovelRenderer>();
    renderer->setDelegate(&delegate);
    renderer->setRenderFunction(RecordSource);
    ASSERT_TRUE(renderer->asyncRenderFromGridGenerator());
    // No events run: the completion waits for the main thread, which destroys the renderer.
    while (renderer->isRendering()) {
        std::this_thread::sleep_for(1ms);
    }
    renderer.reset();
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s)); // and the thread let the map go
    RunEventsFor(50);
    EXPECT_EQ(delegate.outcomes(), 0u);
}

TEST(KartovelRendererLifetimeTest, DelegateDestroyedWithItsRenderersWhileRendering)
{
    struct Document : TestDelegate {
        KartovelRenderer preview, finalRenderer;
    };
    auto document = std::make_unique<Document>();
    for (KartovelRenderer *renderer : {&document->preview, &document->finalRenderer}) {
        renderer->setDelegate(document.get());
        renderer->setOutputSize(512);
        ASSERT_TRUE(renderer->asyncRenderFromGridGenerator());
    }
    ASSERT_TRUE(RunEventsUntil([&] { return document->progressReports > 0; }));
    document.reset();
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s));
    RunEventsFor(50); // nothing may reach the destroyed document
}

TEST(KartovelRendererLifetimeTest, DestroyedDelegateDetachesFromARendererItDoesNotOwn)
{
    Gate gate;
    sRenderGate = &gate;
    KartovelRenderer renderer;
    auto delegate = std::make_unique<TestDelegate>();
    renderer.setDelegate(delegate.get());
    renderer.setRenderFunction(WaitAtGate);
    ASSERT_TRUE(renderer.asyncRenderFromGridGenerator());
    ASSERT_TRUE(gate.waitForArrival());
    delegate.reset();
    EXPECT_EQ(renderer.delegate(), nullptr);
    gate.open();
    ASSERT_TRUE(RunEventsUntil([&] { return !renderer.isRendering(); }));
    RunEventsFor(50); // the completion finds no delegate
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s));
    EXPECT_FALSE(renderer.asyncRenderFromGridGenerator()); // and no delegate, no start
    sRenderGate = nullptr;
}

TEST(KartovelRendererLifetimeTest, DelegateMayDestroyTheRendererInItsReports)
{
    TestDelegate delegate;
    KartovelRenderer *renderer = new KartovelRenderer;
    renderer->setDelegate(&delegate);
    renderer->setFast(true);
    renderer->setOutputSize(4);
    FPMColor pixelAfterDestruction = kFPMColorInvalid;
    delegate.onComplete = [&](KartovelRenderer *r, FPMPixMapRef map) {
        delete r;
        renderer = nullptr;
        pixelAfterDestruction = FPMGetPixel(map, FPMMakePoint(0, 0)); // still valid during the call
    };
    ASSERT_TRUE(renderer->asyncRenderFromGridGenerator());
    ASSERT_TRUE(RunEventsUntil([&] { return renderer == nullptr; }));
    EXPECT_GE(pixelAfterDestruction.a, 0.0f);

    renderer = new KartovelRenderer;
    renderer->setDelegate(&delegate);
    renderer->setOutputSize(512);
    delegate.onCancel = [&](KartovelRenderer *r) { // the document drops a cancelled final render
        delete r;
        renderer = nullptr;
    };
    ASSERT_TRUE(renderer->asyncRenderFromGridGenerator());
    renderer->cancelRendering();
    EXPECT_EQ(renderer, nullptr);
    ASSERT_TRUE(BackgroundJob::waitForLiveJobs(60s));
    RunEventsFor(50);
    EXPECT_EQ(delegate.images.size(), 1u);
    EXPECT_TRUE(delegate.failures.empty());
}

} // namespace
