#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/segmentation/crop_pass.h"
#include "platform/segmentation/person_tracker.h"

namespace figsplit {
namespace {

TEST(CropWindow, CentredOnTheBoxAndMovedInsideThePicture) {
    struct Case {
        const char* what;
        double cx, cy, boxSide, factor;
        int64_t width, height;
        CropWindow expected;
    };
    const Case cases[] = {
        {"inside", 100, 80, 20, 1.2, 400, 300, {88, 68, 24}},
        {"past the left and top edges", 5, 3, 20, 1.5, 400, 300, {0, 0, 30}},
        {"past the right and bottom edges", 398, 299, 20, 1.0, 400, 300, {380, 280, 20}},
        {"wider than the picture: centred on it", 50, 50, 100, 1.2, 100, 400, {-10, 0, 120}},
    };
    for (const Case& c : cases) {
        const CropWindow w = cropWindowAround(c.cx, c.cy, c.boxSide, c.factor, c.width, c.height);
        EXPECT_NEAR(w.x0, c.expected.x0, 1e-9) << c.what;
        EXPECT_NEAR(w.y0, c.expected.y0, 1e-9) << c.what;
        EXPECT_NEAR(w.side, c.expected.side, 1e-9) << c.what;
    }
    // The gain: a 64 px window at input side 256 shows 4 times the picture; a whole pass at half
    // scale shows half of it.
    EXPECT_DOUBLE_EQ(cropGain({0, 0, 64}, 256, 0.5), 8.0);
    EXPECT_DOUBLE_EQ(cropGain({0, 0, 0}, 256, 0.5), 0.0);
}

// Who gets a crop and at what side: only people the whole matte holds poorly; those it misses
// at the plan's magnification, those it partly holds at the least side that still gains.
TEST(CropInputSide, PaysOnlyWhereTheWholeMatteHoldsThePersonPoorly) {
    const CropPlan plan{{128, 192, 256}, 2.0, 0.5, 0};
    struct Case {
        const char* what;
        double held, windowSide, wholeScale;
        int64_t expected;
    };
    const Case cases[] = {
        {"missed, small: magnified twice", 0.0, 60, 2.0 / 3, 128},
        {"missed, larger: the side that shows it twice as large", 0.05, 120, 2.0 / 3, 192},
        {"missed, larger still: the largest side", 0.1, 180, 2.0 / 3, 256},
        {"missed, too large for any side to gain twice", 0.0, 200, 2.0 / 3, 0},
        {"partly held: the least side that gains twice", 0.3, 60, 2.0 / 3, 128},
        {"partly held, larger: the least side that gains twice", 0.3, 140, 2.0 / 3, 192},
        {"held well: no crop, however small", 0.5, 20, 2.0 / 3, 0},
        {"held well: no crop", 0.6, 60, 1.0 / 3, 0},
        {"not a number: no crop", std::nan(""), 60, 2.0 / 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cropInputSide(plan, c.held, c.windowSide, c.wholeScale), c.expected) << c.what;
    }
    // A partly held person never gets more than a missed one of the same size.
    for (double window = 10; window < 250; window += 7) {
        EXPECT_LE(cropInputSide(plan, 0.3, window, 0.5), cropInputSide(plan, 0.0, window, 0.5))
            << window;
    }
}

RgbImage squareOnBlack(int64_t width, int64_t height, int64_t x0, int64_t y0, int64_t side) {
    RgbImage picture{width, height, std::vector<uint8_t>(static_cast<size_t>(width * height * 3))};
    for (int64_t y = y0; y < y0 + side; ++y) {
        for (int64_t x = x0; x < x0 + side; ++x) {
            for (int c = 0; c < 3; ++c)
                picture.pixels[static_cast<size_t>((y * width + x) * 3 + c)] = 255;
        }
    }
    return picture;
}

// A crop samples the window at the input side, and an alpha merged back lands where the crop
// came from: the crop of a white square, taken as alpha, merges into the square's place.
TEST(CropPass, CropAndMergeRoundTripLandsOnThePerson) {
    const RgbImage picture = squareOnBlack(120, 90, 40, 30, 20);
    const CropWindow window = cropWindowAround(50, 40, 20, 2.0, 120, 90);  // 40 px around it
    const int64_t side = 64;
    std::vector<float> rgb(static_cast<size_t>(side * side * 3));
    cropToInput(picture, window, side, rgb.data());
    // The square fills the middle half of the crop.
    EXPECT_FLOAT_EQ(rgb[static_cast<size_t>((32 * side + 32) * 3)], 1.0f);
    EXPECT_FLOAT_EQ(rgb[static_cast<size_t>((4 * side + 4) * 3)], 0.0f);
    std::vector<float> alpha(static_cast<size_t>(side * side));
    for (size_t k = 0; k < alpha.size(); ++k) alpha[k] = rgb[k * 3];

    GreyImage matte{120, 90, 128, std::vector<uint8_t>(128 * 90, 0)};
    matte.bytes[0] = 77;               // outside the window: untouched
    matte.bytes[35 * 128 + 45] = 200;  // inside the person: the larger value stays
    mergeCropAlpha(alpha.data(), side, window, matte);
    int64_t wrong = 0;
    for (int64_t y = 0; y < 90; ++y) {
        for (int64_t x = 0; x < 120; ++x) {
            const bool inSquare = x >= 41 && x < 59 && y >= 31 && y < 49;  // away from the edge
            const bool outside = x < 39 || x >= 61 || y < 29 || y >= 51;
            const uint8_t v = matte.bytes[static_cast<size_t>(y * 128 + x)];
            if (inSquare && v != 255) ++wrong;
            if (outside && !(x == 0 && y == 0) && v != 0) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(matte.bytes[0], 77);
    // The padding past each row's width is never written.
    for (int64_t y = 0; y < 90; ++y) EXPECT_EQ(matte.bytes[static_cast<size_t>(y * 128 + 125)], 0);
}

// A window reaching past the picture samples edge pixels and merges only inside the matte; NaN
// alpha counts as background.
TEST(CropPass, WindowPastTheEdgeAndNaNAlpha) {
    const RgbImage picture = squareOnBlack(30, 20, 0, 0, 30 > 20 ? 20 : 30);
    const CropWindow window{-10, -10, 40};
    const int64_t side = 8;
    std::vector<float> rgb(static_cast<size_t>(side * side * 3));
    cropToInput(picture, window, side, rgb.data());
    EXPECT_FLOAT_EQ(rgb[0], 1.0f);  // the corner pixel, repeated
    std::vector<float> alpha(static_cast<size_t>(side * side), 1.0f);
    alpha[0] = std::nanf("");
    GreyImage matte{30, 20, 30, std::vector<uint8_t>(600, 0)};
    mergeCropAlpha(alpha.data(), side, window, matte);
    EXPECT_EQ(matte.bytes[29 + 19 * 30], 255);
    EXPECT_EQ(matte.bytes.size(), 600u);
}

PersonBox box(double cx, double cy, double w, double h) {
    return PersonBox{static_cast<float>(cx - w / 2), static_cast<float>(cy - h / 2),
                     static_cast<float>(cx + w / 2), static_cast<float>(cy + h / 2), 0.9f};
}

// A small runner crossing the frame at 300 px/s, found by the detector in only some rounds:
// one track from start to end, its predicted centre following the runner between rounds.
TEST(PersonTracker, FollowsARunnerThatTheDetectorFindsOnlySometimes) {
    PersonTracker tracker;
    const double height = 540;
    int64_t id = -1;
    int round = 0;
    for (double t = 0; t < 3.0; t += 1.0 / 30) {
        const double x = 100 + 300 * t;
        if (tracker.roundDue(t)) {
            std::vector<PersonBox> found;
            if (round++ % 3 == 0) found.push_back(box(x, 300, 20, 50));  // one round in three
            tracker.update(t, found, height);
        }
        ASSERT_EQ(tracker.tracks().size(), 1u) << "at " << t;
        if (id < 0) id = tracker.tracks()[0].id;
        EXPECT_EQ(tracker.tracks()[0].id, id);
        if (t > 1.6) {
            double cx = 0, cy = 0;
            tracker.predict(tracker.tracks()[0], t, cx, cy);
            EXPECT_NEAR(cx, x, 40) << "at " << t;
            EXPECT_NEAR(cy, 300, 5);
        }
    }
}

TEST(PersonTracker, RoundsComeSoonerForSmallAndLostPeopleAndTracksEnd) {
    TrackerSettings settings;
    PersonTracker tracker(settings);
    EXPECT_TRUE(tracker.roundDue(0));
    // A large person alone: the steady interval.
    tracker.update(0, {box(300, 270, 200, 400)}, 540);
    EXPECT_FALSE(tracker.roundDue(settings.steadyInterval - 0.01));
    EXPECT_TRUE(tracker.roundDue(settings.steadyInterval));
    // A small person too: the small interval.
    tracker.update(1, {box(300, 270, 200, 400), box(700, 100, 20, 40)}, 540);
    EXPECT_EQ(tracker.tracks().size(), 2u);
    EXPECT_FALSE(tracker.roundDue(1 + settings.smallInterval - 0.01));
    EXPECT_TRUE(tracker.roundDue(1 + settings.smallInterval));
    // The small one goes unmatched: held, and the next round comes after the lost interval.
    tracker.update(1.5, {box(300, 270, 200, 400)}, 540);
    EXPECT_EQ(tracker.tracks().size(), 2u);
    EXPECT_TRUE(tracker.tracks()[1].missedLast);
    EXPECT_TRUE(tracker.roundDue(1.5 + settings.lostInterval));
    // Unmatched for longer than dropAfter: it ends.
    tracker.update(1 + settings.dropAfter + 0.01, {box(300, 270, 200, 400)}, 540);
    EXPECT_EQ(tracker.tracks().size(), 1u);
    // A large person a round misses is held but brings no sooner round: the whole-frame matte
    // holds it.
    tracker.update(2.6, {}, 540);
    ASSERT_EQ(tracker.tracks().size(), 1u);
    EXPECT_TRUE(tracker.tracks()[0].missedLast);
    EXPECT_FALSE(tracker.roundDue(2.6 + settings.lostInterval));
    // A failed round keeps the tracks and comes back soon.
    tracker.skipRound(3);
    EXPECT_EQ(tracker.tracks().size(), 1u);
    EXPECT_TRUE(tracker.roundDue(3 + settings.lostInterval));
    // A person only a closer look at part of the frame finds: tracked, not missed by the rounds
    // that look from further away, ended once nothing has found it for dropAfter.
    tracker.updatePart(3.1, {box(100, 50, 8, 20)});
    ASSERT_EQ(tracker.tracks().size(), 2u);
    tracker.update(3.5, {box(300, 270, 200, 400)}, 540);
    EXPECT_EQ(tracker.tracks().size(), 2u);
    EXPECT_FALSE(tracker.tracks()[1].missedLast);
    EXPECT_FALSE(tracker.roundDue(3.5 + settings.lostInterval));
    tracker.update(3.1 + settings.dropAfter + 0.01, {box(300, 270, 200, 400)}, 540);
    EXPECT_EQ(tracker.tracks().size(), 1u);
    // Time going back (a new start) drops everything.
    EXPECT_TRUE(tracker.roundDue(0.5));
    EXPECT_TRUE(tracker.tracks().empty());
}

}  // namespace
}  // namespace figsplit
