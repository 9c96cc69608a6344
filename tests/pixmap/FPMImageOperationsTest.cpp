#include <vector>

#include <gtest/gtest.h>

#include "pixmap/FPMImageOperations.h"
#include "pixmap/FloatPixMap.h"

namespace {

struct Visit {
    FloatPixMapRef map;
    FPMColor *pixel;
    FPMPoint point;
};

void RecordVisit(FloatPixMapRef map, FPMColor *pixel, FPMPoint point, void *context)
{
    static_cast<std::vector<Visit> *>(context)->push_back({map, pixel, point});
}

TEST(FPMForEachPixelF, WalksASubMapRowByRowWithItsOwnCoordinates)
{
    FloatPixMapRef parent = FPMCreate(FPMMakeSize(10, 10));
    FloatPixMapRef sub = FPMCreateSub(parent, FPMMakeRect(2, 3, 3, 2));
    std::vector<Visit> visits;
    FPMForEachPixelF(sub, RecordVisit, &visits);
    const FPMPoint expected[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    ASSERT_EQ(visits.size(), std::size(expected));
    for (size_t i = 0; i < visits.size(); ++i) {
        EXPECT_EQ(visits[i].map, sub);
        EXPECT_EQ(visits[i].point.x, expected[i].x) << i;
        EXPECT_EQ(visits[i].point.y, expected[i].y) << i;
        EXPECT_EQ(visits[i].pixel, FPMGetPixelPointer(parent, FPMMakePoint(expected[i].x + 2, expected[i].y + 3))) << i;
    }
    FPMRelease(&sub);
    FPMRelease(&parent);
}

TEST(FPMForEachPixelF, NullOrEmptyMapMeansNoCall)
{
    FloatPixMapRef parent = FPMCreate(FPMMakeSize(4, 4));
    FloatPixMapRef empty = FPMCreateSub(parent, FPMMakeRect(4, 0, 2, 2));
    std::vector<Visit> visits;
    FPMForEachPixelF(nullptr, RecordVisit, &visits);
    FPMForEachPixelF(empty, RecordVisit, &visits);
    EXPECT_TRUE(visits.empty());
    FPMRelease(&empty);
    FPMRelease(&parent);
}

} // namespace
