# Forwarding exports: tail jumps through forward_table, registers and stack untouched.
# Entry exports: note the first call (proxy_enter), then jump to the real function.
    .text

    .macro FWD name, idx
    .globl proxy_fwd_\name
    .def proxy_fwd_\name; .scl 2; .type 32; .endef
    .p2align 4
proxy_fwd_\name:
    movq forward_table+8*\idx(%rip), %rax
    testq %rax, %rax
    jz proxy_forward_missing
    jmp *%rax
    .endm

# The entry keeps its four register arguments in the caller's home space while
# proxy_enter runs; stack arguments stay where the caller put them.
    .macro ENTRY name, number, idx
    .globl proxy_\name
    .def proxy_\name; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc proxy_\name
proxy_\name:
    movq %rcx, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %r8, 24(%rsp)
    movq %r9, 32(%rsp)
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movl $\number, %ecx
    movl $\idx, %edx
    call proxy_enter
    addq $40, %rsp
    movq 8(%rsp), %rcx
    movq 16(%rsp), %rdx
    movq 24(%rsp), %r8
    movq 32(%rsp), %r9
    testq %rax, %rax
    jz 1f
    jmp *%rax
1:  movl $0x887A0004, %eax
    ret
    .seh_endproc
    .endm

    ENTRY CreateDXGIFactory1, 7, 0
    ENTRY CreateDXGIFactory, 6, 1
    ENTRY D3D11CoreCreateDevice, 3, 2
    ENTRY D3D11CreateDevice, 4, 3
    ENTRY D3D11CreateDeviceAndSwapChain, 5, 4

    FWD ApplyCompatResolutionQuirking, 5
    FWD CompatString, 6
    FWD CompatValue, 7
    FWD CreateDXGIFactory2, 8
    FWD CreateDirect3D11DeviceFromDXGIDevice, 9
    FWD CreateDirect3D11SurfaceFromDXGISurface, 10
    FWD D3D11CoreCreateLayeredDevice, 11
    FWD D3D11CoreGetLayeredDeviceSize, 12
    FWD D3D11CoreRegisterLayers, 13
    FWD D3D11CreateDeviceForD3D12, 14
    FWD D3D11On12CreateDevice, 15
    FWD D3DKMTCloseAdapter, 16
    FWD D3DKMTCreateAllocation, 17
    FWD D3DKMTCreateContext, 18
    FWD D3DKMTCreateDevice, 19
    FWD D3DKMTCreateSynchronizationObject, 20
    FWD D3DKMTDestroyAllocation, 21
    FWD D3DKMTDestroyContext, 22
    FWD D3DKMTDestroyDevice, 23
    FWD D3DKMTDestroySynchronizationObject, 24
    FWD D3DKMTEscape, 25
    FWD D3DKMTGetContextSchedulingPriority, 26
    FWD D3DKMTGetDeviceState, 27
    FWD D3DKMTGetDisplayModeList, 28
    FWD D3DKMTGetMultisampleMethodList, 29
    FWD D3DKMTGetRuntimeData, 30
    FWD D3DKMTGetSharedPrimaryHandle, 31
    FWD D3DKMTLock, 32
    FWD D3DKMTOpenAdapterFromHdc, 33
    FWD D3DKMTOpenResource, 34
    FWD D3DKMTPresent, 35
    FWD D3DKMTQueryAdapterInfo, 36
    FWD D3DKMTQueryAllocationResidency, 37
    FWD D3DKMTQueryResourceInfo, 38
    FWD D3DKMTRender, 39
    FWD D3DKMTSetAllocationPriority, 40
    FWD D3DKMTSetContextSchedulingPriority, 41
    FWD D3DKMTSetDisplayMode, 42
    FWD D3DKMTSetDisplayPrivateDriverFormat, 43
    FWD D3DKMTSetGammaRamp, 44
    FWD D3DKMTSetVidPnSourceOwner, 45
    FWD D3DKMTSignalSynchronizationObject, 46
    FWD D3DKMTUnlock, 47
    FWD D3DKMTWaitForSynchronizationObject, 48
    FWD D3DKMTWaitForVerticalBlankEvent, 49
    FWD D3DPerformance_BeginEvent, 50
    FWD D3DPerformance_EndEvent, 51
    FWD D3DPerformance_GetStatus, 52
    FWD D3DPerformance_SetMarker, 53
    FWD DXGID3D10CreateDevice, 54
    FWD DXGID3D10CreateLayeredDevice, 55
    FWD DXGID3D10GetLayeredDeviceSize, 56
    FWD DXGID3D10RegisterLayers, 57
    FWD DXGIDeclareAdapterRemovalSupport, 58
    FWD DXGIDisableVBlankVirtualization, 59
    FWD DXGIDumpJournal, 60
    FWD DXGIGetDebugInterface1, 61
    FWD DXGIReportAdapterConfiguration, 62
    FWD EnableFeatureLevelUpgrade, 63
    FWD OpenAdapter10, 64
    FWD OpenAdapter10_2, 65
    FWD PIXBeginCapture, 66
    FWD PIXEndCapture, 67
    FWD PIXGetCaptureState, 68
    FWD SetAppCompatStringPointer, 69
    FWD UpdateHMDEmulationStatus, 70
