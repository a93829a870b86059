// PNG through libpng and JPEG through libjpeg-turbo, both reading the RGBA
// rows as they are and leaving the fourth byte out, so no RGB copy of the
// picture is ever made.
//
// Both libraries report errors by longjmp: the frames that call setjmp hold
// only plain values, and every C++ object they fill lives with the caller.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "screenshot/encoder_settings.h"
#include "screenshot/screenshot.h"

namespace cvn::screenshot {
namespace {

// The error buffer starts zeroed so write_png can tell whether libpng stored a message.
struct PngSink {
    std::string* out;
    char error[200];
};

// Copies the message, cut to 199 characters, then longjmps to the setjmp in write_png and never
// returns to libpng.
void png_on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}
// Each chunk libpng emits is appended to the output string, so the PNG is built in memory and
// flushing has nothing to do.
void png_on_write(png_structp png, png_bytep data, std::size_t length) {
    static_cast<PngSink*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), length);
}
void png_on_flush(png_structp) {}

// False with sink->error set when libpng failed.
bool write_png(PngSink* sink, const platform::RgbaImage* image, const PngSettings* settings) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_on_error, png_on_warning);
    if (!png) {
        std::snprintf(sink->error, sizeof sink->error, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // A missing info struct and every later libpng error land here. The write struct is destroyed,
    // and when no message was stored the text becomes "out of memory".
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (!sink->error[0]) std::snprintf(sink->error, sizeof sink->error, "out of memory");
        return false;
    }
    png_set_write_fn(png, sink, png_on_write, png_on_flush);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, settings->level);
    png_set_compression_strategy(png, settings->strategy);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings->filters);
    png_set_compression_buffer_size(png, 1u << 20);
    png_write_info(png, info);
    // The input rows carry a fourth byte after R, G and B: left out.
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    const std::size_t stride = std::size_t(image->width) * 4;
    for (std::uint32_t y = 0; y < image->height; ++y)
        png_write_row(png, const_cast<png_bytep>(image->rgba.data() + stride * y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// manager must stay the first member: cinfo->err points at it, and jpeg_on_error casts that
// pointer to the whole struct.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

void jpeg_on_error(j_common_ptr cinfo) {
    auto* error = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, error->text);
    std::longjmp(error->jump, 1);
}
void jpeg_on_message(j_common_ptr) {}

// The encoded bytes in a malloc'd buffer, or false with error->text set.
bool write_jpeg(JpegError* error, const platform::RgbaImage* image, int quality, unsigned char** buffer,
                unsigned long* size) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&error->manager);
    error->manager.error_exit = jpeg_on_error;
    error->manager.output_message = jpeg_on_message;
    // Armed before jpeg_create_compress, so an error in any later step returns here and the
    // compressor is destroyed.
    if (setjmp(error->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buffer, size);
    cinfo.image_width = image->width;
    cinfo.image_height = image->height;
    cinfo.input_components = 4;
    // libjpeg-turbo's RGBX colour space reads four bytes per pixel and ignores the fourth, so the
    // RGBA rows go in without conversion.
    cinfo.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = std::size_t(image->width) * 4;
    // Rows go in batches of up to 16, so 40 rows go as 16, 16 and 8. next_scanline is the
    // library's own count, so a call that takes fewer rows resumes where it stopped.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[16];
        JDIMENSION n = 0;
        for (; n < 16 && cinfo.next_scanline + n < cinfo.image_height; ++n)
            rows[n] = const_cast<JSAMPROW>(image->rgba.data() + stride * (cinfo.next_scanline + n));
        jpeg_write_scanlines(&cinfo, rows, n);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

Status check_image(const platform::RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return fail("the picture is empty");
    // The buffer must hold exactly width × height × 4 bytes (8,294,400 for 1920 × 1080). This
    // keeps every row pointer the encoders build inside it.
    if (image.rgba.size() != std::size_t(image.width) * image.height * 4) return fail("the picture is malformed");
    return {};
}

}  // namespace

Result<std::string> encode_png_with(const platform::RgbaImage& image, const PngSettings& settings) {
    if (auto ok = check_image(image); !ok) return fail("PNG encoder: " + ok.error());
    std::string out;
    PngSink sink{&out, {0}};
    if (!write_png(&sink, &image, &settings)) return fail(std::string("PNG encoder: ") + sink.error);
    return out;
}

Result<std::string> encode_png(const platform::RgbaImage& image) { return encode_png_with(image, PNG_SETTINGS); }

Result<std::string> encode_jpeg(const platform::RgbaImage& image, int quality) {
    if (auto ok = check_image(image); !ok) return fail("JPEG encoder: " + ok.error());
    JpegError error{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = write_jpeg(&error, &image, quality, &buffer, &size);
    std::string out;
    // The bytes are copied out before the buffer is freed. It is freed on failure too, and free
    // ignores a null pointer.
    if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    if (!ok) return fail(std::string("JPEG encoder: ") + error.text);
    return out;
}

Result<EncodedImage> encode_screenshot(const platform::RgbaImage& image, std::size_t max_bytes) {
    auto png = encode_png(image);
    if (!png) return fail(png.error());
    if (png.value().size() <= max_bytes) return EncodedImage{"png", std::move(png).value()};
    // Each quality encodes the whole picture again. For example, a 3 MB PNG, a 2.4 MB JPEG at 95
    // and a 1.8 MB JPEG at 90 give the JPEG at 90.
    for (int quality : SCREENSHOT_JPEG_QUALITIES) {
        auto jpeg = encode_jpeg(image, quality);
        if (!jpeg) return fail(jpeg.error());
        if (jpeg.value().size() <= max_bytes) return EncodedImage{"jpeg", std::move(jpeg).value()};
    }
    // Reached only when even quality 85 exceeds max_bytes.
    return fail(SCREENSHOT_TOO_LARGE_TEXT);
}

}  // namespace cvn::screenshot
