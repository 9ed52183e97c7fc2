/*
 * Packs the pixel rows into one buffer, deflates it in memory, and only then creates the file and
 * writes signature, header, data and end chunks, so a failed compression leaves an existing file
 * untouched.
 */
#include "png.h"
#include <windows.h>
#include <zlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// PNG integers are big-endian: 300 becomes 00 00 01 2C.
static void put_u32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

static void chunk(FILE* f, const char* type, const uint8_t* data, uint32_t len) {
    uint8_t head[8];
    put_u32(head, len);
    memcpy(head + 4, type, 4);
    fwrite(head, 1, 8, f);
    if (len) fwrite(data, 1, len, f);
    uLong crc = crc32(0, (const Bytef*)type, 4);
    // The CRC covers type and data, not the length. IEND passes NULL, for which crc32 would return
    // its initial value and lose the type's CRC.
    if (len) crc = crc32(crc, data, len);
    uint8_t c[4];
    put_u32(c, (uint32_t)crc);
    fwrite(c, 1, 4, f);
}

bool png_write_rgba(const wchar_t* path, const uint8_t* rgba, uint32_t width, uint32_t height,
                    uint32_t stride) {
    // One filter byte precedes each row: 2x2 pixels need (2*4+1)*2 = 18 bytes.
    size_t raw_size = (size_t)(width * 4 + 1) * height;
    uint8_t* raw = (uint8_t*)malloc(raw_size);
    if (!raw) return false;
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* row = raw + (size_t)y * (width * 4 + 1);
        row[0] = 0;
        // stride counts bytes, so padding after a source row is dropped.
        memcpy(row + 1, rgba + (size_t)y * stride, width * 4);
    }
    uLongf packed_size = compressBound(raw_size);
    uint8_t* packed = (uint8_t*)malloc(packed_size);
    bool ok = packed && compress2(packed, &packed_size, raw, raw_size, 6) == Z_OK;
    FILE* f = ok ? _wfopen(path, L"wb") : NULL;
    if (f) {
        static const uint8_t sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
        fwrite(sig, 1, 8, f);
        uint8_t ihdr[13];
        put_u32(ihdr, width);
        put_u32(ihdr + 4, height);
        ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
        chunk(f, "IHDR", ihdr, 13);
        chunk(f, "IDAT", packed, (uint32_t)packed_size);
        chunk(f, "IEND", NULL, 0);
        ok = fclose(f) == 0;
    } else {
        ok = false;
    }
    free(packed);
    free(raw);
    return ok;
}
