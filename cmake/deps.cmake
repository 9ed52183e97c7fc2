# Third-party code, from the sources that tools/setup.sh unpacked (Debian's).
set(IMGUI_DIR ${ZEQFAL_CACHE}/imgui)
set(MINIZIP_DIR ${ZEQFAL_CACHE}/minizip)
if(NOT EXISTS ${IMGUI_DIR}/imgui.h OR NOT EXISTS ${MINIZIP_DIR}/zip.c)
  message(FATAL_ERROR "dependency sources missing in ${ZEQFAL_CACHE}: run tools/setup.sh")
endif()

add_library(imgui STATIC
  ${IMGUI_DIR}/imgui.cpp ${IMGUI_DIR}/imgui_draw.cpp ${IMGUI_DIR}/imgui_tables.cpp
  ${IMGUI_DIR}/imgui_widgets.cpp ${IMGUI_DIR}/imgui_demo.cpp
  ${IMGUI_DIR}/backends/imgui_impl_dx11.cpp ${IMGUI_DIR}/backends/imgui_impl_win32.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${IMGUI_DIR} ${IMGUI_DIR}/backends)
target_compile_options(imgui PRIVATE -w)
target_link_libraries(imgui PUBLIC d3dcompiler dxgi imm32 dwmapi)

find_library(ZLIB_STATIC_LIB NAMES libz.a REQUIRED)
add_library(zlib_static INTERFACE)
target_link_libraries(zlib_static INTERFACE ${ZLIB_STATIC_LIB})
target_include_directories(zlib_static INTERFACE /usr/x86_64-w64-mingw32/include)

add_library(minizip STATIC ${MINIZIP_DIR}/zip.c ${MINIZIP_DIR}/ioapi.c ${MINIZIP_DIR}/iowin32.c)
target_include_directories(minizip SYSTEM PUBLIC ${MINIZIP_DIR})
target_compile_options(minizip PRIVATE -w)
target_compile_definitions(minizip PRIVATE NOCRYPT NOUNCRYPT)
target_link_libraries(minizip PUBLIC zlib_static)

# GoogleTest from the sources Debian's googletest package installs, cross-built.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The module links no import library of d3d11: it loads the real one itself.
add_library(d3d11_sys_none INTERFACE)
