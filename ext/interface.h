// The records shared with extension DLLs, byte for byte: their one definition
// is the extension authors' header, sdk/zeqfal_extension.h. This adds the
// module's own names for its constants.
#pragma once
#include "sdk/zeqfal_extension.h"

constexpr uint32_t ext_api_version = ZEQFAL_EXT_API_VERSION;
constexpr uint32_t ext_host_build = ZEQFAL_HOST_BUILD;
constexpr uint32_t ext_imgui_version = ZEQFAL_IMGUI_VERSION;
