// The stand-in's tour (--tour): a short game session that does each thing the
// game tells the module once, through the game actions, then leaves (or, with
// --crash KIND, crashes on one of the game's crash paths). At the end it prints
// how often each hook entry's detour ran, as the module counted it.
//
//   standin.exe --tour [--crash assertion|fatal|exception|report] [--build N] [--ini SECTION.KEY=VALUE]...
//               [--minimise] [--content-check VALUE] [--resize] [--second-chain] [--dismiss]
//   standin.exe --ini SECTION.KEY=VALUE   (any scenario: a setting written before the module starts)
//   standin.exe --scenario sites         (where the pattern sites lie; the module is not loaded)
#pragma once
#include <d3d11.h>
#include <dxgi.h>
#include <stdint.h>
#include <wchar.h>

extern bool tour_wanted;

// Options of the tour and of the start-up settings; true when argv[*i] was one.
bool tour_option(int argc, wchar_t** argv, int* i);
// Before the module starts: the ini and the world's answers.
void tour_settings();
// The value the game's content entry holds (--content-check), else passes.
uint16_t tour_content_check(uint16_t passes);
// Once per render frame before it is drawn: the swap chain requests of the
// tour (a ResizeBuffers, a second swap chain presented beside the first).
void tour_render_frame(IDXGISwapChain* chain, ID3D11Device* device, ID3D11DeviceContext* context, int frame,
                       ID3D11RenderTargetView** target);
// Once per game frame on the game thread; true when the tour is over.
bool tour_frame();
// At the end of the run (after the game's exit path): the counts.
void tour_end();
// --scenario sites: where each pattern entry's match and each hook's target
// lie, as offsets from the image base ("match N 0xRVA", "hook N 0xRVA").
void tour_print_sites();
