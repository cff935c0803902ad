/*
 * Returns a subfolder of the user's roaming application data folder and creates it if needed.
 */
#include "platform/user_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/system_error.h"
#include "platform/win32/wide.h"

namespace orvo {

Result<std::string> userAppFolder() {
    PWSTR roaming = nullptr;
    // KF_FLAG_CREATE also creates the roaming folder itself if it is missing.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &roaming);
    if (FAILED(hr) || roaming == nullptr) {
        if (roaming != nullptr) CoTaskMemFree(roaming);
        return fail(windowsErrorText("roaming application data folder", static_cast<DWORD>(hr)));
    }
    std::wstring folder = std::wstring(roaming) + L"\\OrvoTunnel";
    CoTaskMemFree(roaming);
    // An existing folder counts as success, so repeated calls all return the same path.
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail(windowsErrorText("create folder " + narrow(folder), GetLastError()));
    }
    return narrow(folder);
}

}  // namespace orvo
