#include "platform/win32/handle_list_guard.h"

#include <atomic>
#include <cstring>

// The linker's --wrap=__imp_GetProcAddress sends every call through the
// import slot of GetProcAddress to __wrap___imp_GetProcAddress instead, and
// names the original slot __real___imp_GetProcAddress.
extern "C" {
extern FARPROC(WINAPI* __real___imp_GetProcAddress)(HMODULE, LPCSTR);
FARPROC(WINAPI* __wrap___imp_GetProcAddress)(HMODULE, LPCSTR) = &orvo::lookUpProcedure;
}

namespace orvo {
namespace {

using QuerySystemInformation = LONG(WINAPI*)(ULONG infoClass, PVOID buffer, ULONG size, PULONG returned);

constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002L);

std::atomic<QuerySystemInformation> systemQuery{nullptr};

LONG WINAPI queryWithoutHandleList(ULONG infoClass, PVOID buffer, ULONG size, PULONG returned) {
    if (infoClass == kSystemHandleInformation) {
        if (returned != nullptr) *returned = 0;
        return kStatusNotImplemented;
    }
    return systemQuery.load()(infoClass, buffer, size, returned);
}

}  // namespace

FARPROC WINAPI lookUpProcedure(HMODULE module, LPCSTR name) {
    FARPROC found = __real___imp_GetProcAddress(module, name);
    // A name below 64 K is an ordinal, not a text.
    if (found == nullptr || IS_INTRESOURCE(name) || std::strcmp(name, "NtQuerySystemInformation") != 0) return found;
    // Wine's ntdll alone exports wine_get_version.
    if (__real___imp_GetProcAddress(module, "wine_get_version") == nullptr) return found;
    systemQuery.store(reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(found)));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&queryWithoutHandleList));
}

}  // namespace orvo
