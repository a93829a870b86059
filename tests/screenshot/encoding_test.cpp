// The rectangle rule, the encoder's order and limit, and the data URL.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image_support.h"
#include "screenshot/screenshot.h"

namespace cvn::screenshot {
namespace {

using region_capture::Region;
using namespace testing;

TEST(RegionToCaptureRect, TableOfEdgesHalfPixelsAndRefusals) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Region region;
        std::optional<CaptureRect> want;  // none: refused
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, CaptureRect{0, 0, 1920, 1080}},          // the whole display
        {{0, 0, 1920.5, 1080}, CaptureRect{0, 0, 1920, 1080}},        // half a pixel past: cut to W
        {{0, 0, 1920, 1080.5}, CaptureRect{0, 0, 1920, 1080}},
        {{0, 0, 1920.6, 1080}, std::nullopt},                         // more than half a pixel past
        {{0, 0, 1920, 1080.6}, std::nullopt},
        {{-0.1, 0, 10, 10}, std::nullopt},                            // starts left of the display
        {{0, -0.1, 10, 10}, std::nullopt},
        {{0, 0, 1.9, 10}, std::nullopt},                              // narrower than 2
        {{0, 0, 10, 1.9}, std::nullopt},
        {{0, 0, 2, 2}, CaptureRect{0, 0, 2, 2}},                      // the smallest accepted
        {{10.4, 20.6, 100.2, 50.1}, CaptureRect{10, 20, 101, 51}},    // rounded outwards
        {{1918.5, 1078.5, 2, 2}, CaptureRect{1918, 1078, 2, 2}},      // at the corner, cut at the edge
        {{0, 0, -5, 10}, std::nullopt},                               // negative size
        {{0, 0, 0, 0}, std::nullopt},
        {{0, 0, 4000, 3000}, std::nullopt},                           // larger than the display
        {{nan, 0, 10, 10}, std::nullopt},
        {{0, 0, inf, 10}, std::nullopt},
        {{0, 0, 10, -inf}, std::nullopt},
        {{0, nan, 10, 10}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = region_to_capture_rect(c.region, 1920, 1080);
        SCOPED_TRACE(::testing::Message() << c.region.x << "," << c.region.y << "," << c.region.width << ","
                                          << c.region.height);
        if (c.want) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got.value(), *c.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), REGION_OUTSIDE_TEXT);
        }
    }
}

TEST(EncodeScreenshot, PngKeepsEveryPixelAndDropsAlphaWithoutBlending) {
    platform::RgbaImage image = solid(5, 3, 0x10203040);  // alpha 0x40, i.e. mostly transparent
    const std::uint32_t colours[] = {0xff000000, 0x00ff0000, 0x0000ff00, 0x12345600, 0xfefdfc00};
    for (std::uint32_t x = 0; x < 5; ++x) {
        auto* p = image.rgba.data() + x * 4;
        p[0] = colours[x] >> 24, p[1] = colours[x] >> 16, p[2] = colours[x] >> 8, p[3] = 0;  // fully transparent
    }
    auto encoded = encode_screenshot(image);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    EXPECT_EQ(encoded.value().format, "png");
    EXPECT_EQ(png_color_type(encoded.value().bytes), PNG_COLOR_TYPE_RGB);
    auto back = decode_png(encoded.value().bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->width, 5u);
    ASSERT_EQ(back->height, 3u);
    for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(pixel(*back, x, 0), colours[x] | 0xff) << x;
    EXPECT_EQ(pixel(*back, 2, 2), 0x102030ffu);
}

TEST(EncodeScreenshot, PngUpToTheLimitThenJpegInQualityOrder) {
    // Photographic enough that every encoding differs in size.
    platform::RgbaImage image = noise(64, 64);
    for (std::size_t i = 0; i < image.rgba.size(); ++i)
        image.rgba[i] = std::uint8_t((image.rgba[i] / 8) + (i / 4 % 64) * 2);
    const std::string png = encode_png(image).value();
    const std::string q95 = encode_jpeg(image, 95).value();
    const std::string q90 = encode_jpeg(image, 90).value();
    const std::string q85 = encode_jpeg(image, 85).value();
    ASSERT_GT(png.size(), q95.size());
    ASSERT_GT(q95.size(), q90.size());
    ASSERT_GT(q90.size(), q85.size());

    struct Case {
        std::size_t limit;
        std::string format;
        const std::string* bytes;
    };
    const Case cases[] = {
        {png.size(), "png", &png},  // exactly at the limit is accepted
        {png.size() - 1, "jpeg", &q95},
        {q95.size(), "jpeg", &q95},
        {q95.size() - 1, "jpeg", &q90},
        {q90.size() - 1, "jpeg", &q85},
        {q85.size(), "jpeg", &q85},
    };
    for (const auto& c : cases) {
        auto got = encode_screenshot(image, c.limit);
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(got.value().format, c.format) << c.limit;
        EXPECT_EQ(got.value().bytes, *c.bytes) << c.limit;
    }
    auto none = encode_screenshot(image, q85.size() - 1);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), SCREENSHOT_TOO_LARGE_TEXT);
}

TEST(EncodeScreenshot, NoisyFrameOverTwoMegabytesGoesToJpegAndAFullyNoisy4kOneIsTooLarge) {
    // 1000 x 1000 of noise: about 3 MB as PNG, well under 2 MB as JPEG.
    auto jpeg = encode_screenshot(noise(1000, 1000));
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    EXPECT_EQ(jpeg.value().format, "jpeg");
    EXPECT_LE(jpeg.value().bytes.size(), SCREENSHOT_MAX_BYTES);
    EXPECT_TRUE(decode_jpeg(jpeg.value().bytes));

    auto big = encode_screenshot(noise(3840, 2160));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), SCREENSHOT_TOO_LARGE_TEXT);
}

TEST(EncodeScreenshot, AnEncoderErrorEndsAtOnceWithItsText) {
    platform::RgbaImage broken{4, 4, std::vector<std::uint8_t>(10)};
    auto got = encode_screenshot(broken, 0);  // a limit nothing meets: only the error can end it
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("PNG encoder: ", 0), 0u) << got.error();
    // The libraries' own errors (a width each refuses) come back as their texts.
    auto png = encode_png(solid(1'000'001, 1));
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), "PNG encoder: Invalid IHDR data");
    auto jpeg = encode_jpeg(solid(70000, 1), 90);  // wider than JPEG allows
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().rfind("JPEG encoder: ", 0), 0u) << jpeg.error();
}

TEST(DataUrl, PrefixesAndPaddedStandardBase64) {
    EXPECT_EQ(data_url({"png", "\x89PNG"}), "data:image/png;base64,iVBORw==");
    EXPECT_EQ(data_url({"jpeg", std::string("\xff\xd8\xff", 3)}), "data:image/jpeg;base64,/9j/");
    EXPECT_EQ(data_url({"png", "ab"}), "data:image/png;base64,YWI=");
    const std::string bytes = "\xfb\xff\xbe any bytes at all \x00\x01";
    const std::string url = data_url({"jpeg", bytes});
    EXPECT_EQ(base64_decode(std::string_view(url).substr(23)), bytes);
}

TEST(CutFrame, TheRectangleComesFromTheFrameAtTheSamePlaceOfTheDisplayAtEveryScale) {
    // A 40 x 30 display whose picture has `scale` times its pixels each way;
    // each picture pixel holds its own column and row.
    struct Case {
        double scale;
        std::uint32_t left, top, right, bottom;  // of the picture's cut
    };
    // The region {10.5, 5.2, 3, 2} is the display's rectangle [10, 14) x [5, 8).
    for (const Case c : {Case{1, 10, 5, 14, 8}, Case{1.5, 15, 7, 21, 12}, Case{2, 20, 10, 28, 16}}) {
        SCOPED_TRACE(c.scale);
        const auto w = std::uint32_t(40 * c.scale), h = std::uint32_t(30 * c.scale);
        platform::RgbaImage frame = solid(w, h, 0x000000ff);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                auto* p = frame.rgba.data() + (y * w + x) * 4;
                p[0] = std::uint8_t(x), p[1] = std::uint8_t(y);
            }
        const platform::DisplayFrame display_frame = platform::frame_from_rgba(frame);
        auto url = cut_frame_blocking(display_frame, 40, 30, Region{10.5, 5.2, 3, 2});
        ASSERT_TRUE(url.ok()) << url.error();
        auto cut = decode_data_url(url.value());
        ASSERT_TRUE(cut);
        ASSERT_EQ(cut->width, c.right - c.left);
        ASSERT_EQ(cut->height, c.bottom - c.top);
        EXPECT_EQ(pixel(*cut, 0, 0), 0x000000ffu | c.left << 24 | c.top << 16);
        EXPECT_EQ(pixel(*cut, cut->width - 1, cut->height - 1),
                  0x000000ffu | (c.right - 1) << 24 | (c.bottom - 1) << 16);
        EXPECT_EQ(cut_frame_blocking(display_frame, 40, 30, Region{39, 0, 2, 2}).error(), REGION_OUTSIDE_TEXT)
            << "checked against the display, not the picture";
    }
}

}  // namespace
}  // namespace cvn::screenshot
