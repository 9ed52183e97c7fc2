// Reads the stand-in's screenshots: one IDAT stream, 8-bit RGBA, filter 0 on every row.
#pragma once
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

// Turns a PNG held in memory into a flat RGBA array: the reader joins the compressed chunks,
// inflates them once and drops each row's filter byte, after which pixels are looked up by
// coordinate.
struct frame_image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // Unchecked: x and y must lie inside the image. At width 400, (70, 66) starts at byte 105880.
    const uint8_t* at(uint32_t x, uint32_t y) const { return &rgba[((size_t)y * width + x) * 4]; }
};

inline uint32_t png_u32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

inline bool frame_image_read(const std::string& file, frame_image* out) {
    const uint8_t* p = (const uint8_t*)file.data();
    size_t n = file.size(), pos = 8;
    std::string packed;
    // Length, type and checksum take 4 bytes each, so even an empty chunk needs 12.
    while (pos + 12 <= n) {
        uint32_t length = png_u32(p + pos);
        if (pos + 12 + length > n) return false;
        const uint8_t* type = p + pos + 4;
        const uint8_t* data = p + pos + 8;
        if (!memcmp(type, "IHDR", 4) && length >= 13) {
            out->width = png_u32(data);
            out->height = png_u32(data + 4);
        } else if (!memcmp(type, "IDAT", 4)) {
            packed.append((const char*)data, length);
        }
        pos += 12 + length;
    }
    if (!out->width || !out->height) return false;
    // The extra byte is the row's filter type: width 2 gives 9 bytes.
    size_t row = (size_t)out->width * 4 + 1;
    std::vector<uint8_t> raw(row * out->height);
    uLongf raw_size = (uLongf)raw.size();
    if (uncompress(raw.data(), &raw_size, (const Bytef*)packed.data(), (uLong)packed.size()) != Z_OK) return false;
    // A stream that inflates short is refused too.
    if (raw_size != raw.size()) return false;
    out->rgba.resize((size_t)out->width * 4 * out->height);
    for (uint32_t y = 0; y < out->height; y++) memcpy(&out->rgba[(size_t)y * out->width * 4], &raw[y * row + 1], row - 1);
    return true;
}
