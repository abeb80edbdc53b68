/*
 * Loads a PNG from the engine test data folder as packed RGB, turning libpng errors into non-fatal
 * test failures.
 */
#include "test_pictures.h"

#include <png.h>

#include "gtest/gtest.h"

namespace figsplit {

RgbImage readRgbPng(const std::string& name) {
    const std::string path = std::string(FIGSPLIT_TEST_DATA) + "/engine/" + name;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    RgbImage picture;
    // On failure the picture comes back empty, zero by zero.
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return picture;
    }
    // Set after the header is read so libpng converts any stored format to three bytes per pixel,
    // which PNG_IMAGE_SIZE then sizes.
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr))
        ADD_FAILURE() << path << ": " << image.message;
    return picture;
}

}  // namespace figsplit
