// The person detector end to end: people found in a street scene (whole frame plus tiles), a
// picture with nobody in it stays empty, boxes in the picture's coordinates, bad input refused,
// no allocation once the picture size is steady; and the box arithmetic it rests on (overlap,
// suppression). The network's heads themselves are checked against the reference in
// golden_test.cpp.
#include "platform/segmentation/person_detector.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "gtest/gtest.h"
#include "test_pictures.h"

namespace figsplit {
namespace {

// A copy of `picture` cut to the box [x, x + w) x [y, y + h).
RgbImage crop(const RgbImage& picture, int64_t x, int64_t y, int64_t w, int64_t h) {
    RgbImage out;
    out.width = w;
    out.height = h;
    for (int64_t r = y; r < y + h; ++r) {
        const uint8_t* row = picture.pixels.data() + (r * picture.width + x) * 3;
        out.pixels.insert(out.pixels.end(), row, row + w * 3);
    }
    return out;
}

class PersonDetectorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string error;
        detector_ = PersonDetector::load(error).release();
        ASSERT_NE(detector_, nullptr) << error;
    }
    static void TearDownTestSuite() {
        delete detector_;
        detector_ = nullptr;
    }
    static PersonDetector* detector_;
};
PersonDetector* PersonDetectorTest::detector_ = nullptr;

void expectWellFormed(const std::vector<PersonBox>& boxes, const RgbImage& picture,
                      float minScore) {
    for (size_t k = 0; k < boxes.size(); ++k) {
        const PersonBox& b = boxes[k];
        EXPECT_GE(b.score, minScore);
        EXPECT_LE(b.score, 1.0f);
        EXPECT_GE(b.x0, 0.0f);
        EXPECT_GE(b.y0, 0.0f);
        EXPECT_LE(b.x1, static_cast<float>(picture.width));
        EXPECT_LE(b.y1, static_cast<float>(picture.height));
        EXPECT_LT(b.x0, b.x1);
        EXPECT_LT(b.y0, b.y1);
        if (k > 0) {
            EXPECT_LE(b.score, boxes[k - 1].score) << "not best first";
        }
        for (size_t j = 0; j < k; ++j)
            EXPECT_LE(nanodet::iou(b, boxes[j]), PersonDetector::kNmsIou) << k << " and " << j;
    }
}

TEST_F(PersonDetectorTest, FindsThePeopleOfAStreetScene) {
    // 960x540: the whole frame and two square tiles. The frame has several small walking
    // people (the largest about a third of the height).
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    ASSERT_EQ(street.width, 960);
    std::vector<PersonBox> boxes;
    std::string error;
    ASSERT_TRUE(detector_->detect(street, 0.4f, boxes, error)) << error;
    expectWellFormed(boxes, street, 0.4f);
    EXPECT_GE(boxes.size(), 3u);
    for (const PersonBox& b : boxes)  // upright people: taller than wide
        EXPECT_GT(b.y1 - b.y0, b.x1 - b.x0) << b.x0 << "," << b.y0 << " " << b.x1 << "," << b.y1;
    // People this small lie whole in a tile: the tiles alone find them too.
    std::vector<PersonBox> tiled;
    ASSERT_TRUE(detector_->detect(street, 0.4f, tiled, error, /*wholeWhenTiled=*/false));
    expectWellFormed(tiled, street, 0.4f);
    EXPECT_GE(tiled.size(), 3u);

    // The right half of the frame, as its own picture: the boxes found there are the full
    // frame's boxes, moved (in picture coordinates, whatever the cut).
    const RgbImage half = crop(street, 480, 0, 480, 540);
    std::vector<PersonBox> halfBoxes;
    ASSERT_TRUE(detector_->detect(half, 0.4f, halfBoxes, error)) << error;
    expectWellFormed(halfBoxes, half, 0.4f);
    int matched = 0;
    for (const PersonBox& h : halfBoxes) {
        PersonBox moved = h;
        moved.x0 += 480;
        moved.x1 += 480;
        for (const PersonBox& b : boxes) matched += nanodet::iou(moved, b) > 0.6f ? 1 : 0;
    }
    EXPECT_GE(matched, 1);

    // Stood on end (a tall picture): tiles run down the long side; boxes stay inside.
    RgbImage tall;
    tall.width = 270;
    tall.height = 540;
    tall.pixels = crop(street, 345, 0, 270, 540).pixels;
    ASSERT_TRUE(detector_->detect(tall, 0.4f, boxes, error)) << error;
    expectWellFormed(boxes, tall, 0.4f);
}

TEST_F(PersonDetectorTest, APersonTheTileSeamCutsIsOneBox) {
    // A portrait (193x257): two square tiles, overlapping, and the astronaut crosses the edge of
    // each. The cut parts the tiles see are dropped; the whole picture's box stays, alone.
    const RgbImage portrait = readRgbPng("astronaut_h257w193.png");
    std::vector<PersonBox> boxes;
    std::string error;
    ASSERT_TRUE(detector_->detect(portrait, 0.4f, boxes, error)) << error;
    expectWellFormed(boxes, portrait, 0.4f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_GT(boxes[0].y1 - boxes[0].y0, 0.9f * 257);
    // Without the look at the whole picture only people lying whole in a tile are found: none.
    ASSERT_TRUE(detector_->detect(portrait, 0.4f, boxes, error, /*wholeWhenTiled=*/false));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(PersonDetectorTest, FindsNobodyWhereNobodyIs) {
    // Flat grey, a smooth gradient, and a part of the street scene with no one in it (its top
    // left corner: building and pavement).
    RgbImage grey;
    grey.width = 640;
    grey.height = 480;
    grey.pixels.assign(640 * 480 * 3, 128);
    RgbImage gradient = grey;
    for (int64_t y = 0; y < 480; ++y)
        for (int64_t x = 0; x < 640; ++x)
            for (int c = 0; c < 3; ++c)
                gradient.pixels[(y * 640 + x) * 3 + c] = static_cast<uint8_t>((x + y * c) % 256);
    const RgbImage corner = crop(readRgbPng("street_h540w960_0.png"), 0, 0, 200, 150);
    for (const RgbImage* picture : std::vector<const RgbImage*>{&grey, &gradient, &corner}) {
        std::vector<PersonBox> boxes = {PersonBox{}};
        std::string error;
        ASSERT_TRUE(detector_->detect(*picture, 0.4f, boxes, error)) << error;
        EXPECT_TRUE(boxes.empty())
            << picture->width << "x" << picture->height << ": " << boxes.size() << " boxes, best "
            << (boxes.empty() ? 0.0f : boxes[0].score);
    }
}

TEST_F(PersonDetectorTest, RefusesBadInput) {
    RgbImage picture;
    picture.width = 10;
    picture.height = 10;
    picture.pixels.assign(10 * 10 * 3 - 1, 0);  // one byte short
    std::vector<PersonBox> boxes;
    std::string error;
    EXPECT_FALSE(detector_->detect(picture, 0.4f, boxes, error));
    EXPECT_NE(error.find("bytes"), std::string::npos) << error;
    picture.pixels.push_back(0);
    for (const float bad : {-0.1f, 1.5f, NAN}) {
        error.clear();
        EXPECT_FALSE(detector_->detect(picture, bad, boxes, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(detector_->runHeads(picture, 5, 5, 6, 5, error));  // past the right edge
    // A one-pixel picture is a picture: it is stretched like any other.
    RgbImage dot;
    dot.width = dot.height = 1;
    dot.pixels = {200, 100, 50};
    EXPECT_TRUE(detector_->detect(dot, 0.4f, boxes, error)) << error;
}

TEST_F(PersonDetectorTest, AllocatesNothingOnceThePictureSizeIsSteady) {
    const RgbImage street = readRgbPng("street_h540w960_0.png");
    const RgbImage next = readRgbPng("street_h540w960_1.png");
    std::vector<PersonBox> boxes;
    std::string error;
    ASSERT_TRUE(detector_->detect(street, 0.4f, boxes, error)) << error;
    ASSERT_TRUE(detector_->detect(next, 0.4f, boxes, error)) << error;
    const long before = figsplit::testing::largeAllocationCount();
    ASSERT_TRUE(detector_->detect(street, 0.4f, boxes, error)) << error;
    EXPECT_EQ(figsplit::testing::largeAllocationCount() - before, 0);
}

TEST(PersonBoxes, OverlapAndSuppression) {
    struct Case {
        PersonBox a, b;
        float iou;
    };
    const std::vector<Case> cases = {
        {{0, 0, 10, 10, 1}, {0, 0, 10, 10, 1}, 1.0f},            // the same box
        {{0, 0, 10, 10, 1}, {5, 0, 15, 10, 1}, 50.0f / 150.0f},  // half across
        {{0, 0, 10, 10, 1}, {10, 0, 20, 10, 1}, 0.0f},           // touching edges
        {{0, 0, 10, 10, 1}, {2, 2, 4, 4, 1}, 4.0f / 100.0f},     // one inside the other
        {{0, 0, 0, 10, 1}, {0, 0, 0, 10, 1}, 0.0f},              // empty boxes
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(nanodet::iou(c.a, c.b), c.iou, 1e-6f);
        EXPECT_NEAR(nanodet::iou(c.b, c.a), c.iou, 1e-6f);
    }
    // Two people side by side stay; the weaker copy of one goes; best first.
    std::vector<PersonBox> boxes = {
        {0, 0, 10, 20, 0.5f}, {100, 0, 110, 20, 0.9f}, {1, 0, 11, 20, 0.7f}, {50, 0, 58, 20, 0.3f}};
    std::vector<char> scratch;
    nanodet::suppressOverlaps(boxes, PersonDetector::kNmsIou, scratch);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].score, 0.9f);
    EXPECT_EQ(boxes[1].score, 0.7f);
    EXPECT_EQ(boxes[2].score, 0.3f);
}

TEST(PersonBoxes, CellDecoding) {
    // Logits that put all of each side's weight on one bin: left 2, top 3, right 1, bottom 10.
    std::vector<float> raw(124, -50.0f);
    raw[0] = 0.0f;  // person score 0.5
    const int bins[4] = {2, 3, 1, 10};
    for (int side = 0; side < 4; ++side) raw[80 + side * 11 + bins[side]] = 50.0f;
    float cell[nanodet::kCellValues];
    nanodet::cellFromLogits(raw.data(), cell);
    EXPECT_FLOAT_EQ(cell[0], 0.5f);
    // Cell (4, 6) of stride 16: centre (72, 104).
    const PersonBox b = nanodet::cellBox(cell, 4, 6, 16);
    EXPECT_NEAR(b.x0, 72 - 2 * 16, 1e-3f);
    EXPECT_NEAR(b.y0, 104 - 3 * 16, 1e-3f);
    EXPECT_NEAR(b.x1, 72 + 1 * 16, 1e-3f);
    EXPECT_NEAR(b.y1, 104 + 10 * 16, 1e-3f);
    // Even weights over the bins: the expected bin is 5. Clipped to the network's square.
    std::fill(raw.begin() + 80, raw.end(), 0.0f);
    nanodet::cellFromLogits(raw.data(), cell);
    const PersonBox c = nanodet::cellBox(cell, 0, 12, 32);  // centre (16, 400)
    EXPECT_NEAR(c.x0, 0.0f, 1e-3f);
    EXPECT_NEAR(c.y0, 400 - 160, 1e-3f);
    EXPECT_NEAR(c.x1, 16 + 160, 1e-3f);
    EXPECT_NEAR(c.y1, 416.0f, 1e-3f);
}

}  // namespace
}  // namespace figsplit
