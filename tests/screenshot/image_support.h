// Test helpers: pictures with known content, and decoders that read back
// what the encoder wrote (libpng's simplified API, libjpeg).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <jpeglib.h>
#include <png.h>

#include "platform/base64.h"
#include "platform/tray.h"

namespace cvn::screenshot::testing {

// Fills every pixel with one colour given as 0xRRGGBBAA, so the top byte becomes red and the low
// byte alpha. The buffer size is computed in size_t before multiplying, so very wide test images
// such as 1'000'001 x 1 don't wrap in 32-bit arithmetic.
inline platform::RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint32_t rgba = 0x336699ff) {
    platform::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        image.rgba[i * 4 + 0] = std::uint8_t(rgba >> 24);
        image.rgba[i * 4 + 1] = std::uint8_t(rgba >> 16);
        image.rgba[i * 4 + 2] = std::uint8_t(rgba >> 8);
        image.rgba[i * 4 + 3] = std::uint8_t(rgba);
    }
    return image;
}

// Every byte random: no encoder can shrink it.
inline platform::RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7) {
    platform::RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    // The fixed default seed gives the same bytes on every run, so encoded sizes compared between
    // tests stay stable; each byte is the low 8 bits of one mt19937 draw.
    std::mt19937 rng(seed);
    for (auto& b : image.rgba) b = std::uint8_t(rng());
    return image;
}

// The header read supplies width and height. The format is set to RGBA before PNG_IMAGE_SIZE is
// taken, so the buffer is width*height*4 and an RGB file comes back with alpha 0xff. Stride 0
// means tightly packed rows; any libpng failure yields nullopt.
inline std::optional<platform::RgbaImage> decode_png(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    platform::RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// The PNG's colour type (2 = RGB), or -1.
inline int png_color_type(const std::string& bytes) {
    // The signature's bytes 1..3 spell "PNG". IHDR data starts at offset 16 (8 signature bytes,
    // then chunk length and type), so width and height fill 16..23, bit depth is 24 and colour
    // type is 25; fewer than 26 bytes can't hold it.
    if (bytes.size() < 26 || bytes.compare(1, 3, "PNG") != 0) return -1;
    return static_cast<unsigned char>(bytes[25]);
}

inline std::optional<platform::RgbaImage> decode_jpeg(const std::string& bytes) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    // JCS_EXT_RGBA makes libjpeg-turbo write 4 bytes per pixel with opaque alpha, matching the
    // RgbaImage layout that decode_png produces.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    platform::RgbaImage out{cinfo.output_width, cinfo.output_height,
                            std::vector<std::uint8_t>(std::size_t(cinfo.output_width) * cinfo.output_height * 4)};
    while (cinfo.output_scanline < cinfo.output_height) {
        // Rows are read one at a time, each into its place at output_scanline*width*4, which
        // jpeg_read_scanlines advances.
        JSAMPROW row = out.rgba.data() + std::size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The picture behind a data URL of either type.
inline std::optional<platform::RgbaImage> decode_data_url(const std::string& url) {
    const auto comma = url.find(',');
    if (comma == std::string::npos) return std::nullopt;
    auto bytes = base64_decode(std::string_view(url).substr(comma + 1));
    if (!bytes) return std::nullopt;
    // The payload after the first comma is decoded first, then the prefix picks the decoder; any
    // other media type gives nullopt.
    if (url.rfind("data:image/png;base64,", 0) == 0) return decode_png(*bytes);
    if (url.rfind("data:image/jpeg;base64,", 0) == 0) return decode_jpeg(*bytes);
    return std::nullopt;
}

inline std::uint32_t pixel(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
    // Packs the pixel back into the 0xRRGGBBAA layout that solid() takes, so tests compare with
    // literals such as 0x102030ff. No bounds check.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

}  // namespace cvn::screenshot::testing
