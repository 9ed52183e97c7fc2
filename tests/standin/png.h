// Minimal PNG writer for back-buffer snapshots (8-bit RGBA, one zlib stream).
#pragma once
#include <stdint.h>
bool png_write_rgba(const wchar_t* path, const uint8_t* rgba, uint32_t width, uint32_t height,
                    uint32_t stride);
