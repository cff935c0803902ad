/*
 * Builds a security descriptor whose DACL grants full access to the current user alone. First it
 * reads the user's SID from the process token, then it lays out an ACL with one allow entry in a
 * buffer owned by the same object.
 */
#include "platform/win32/owner_only.h"

#include <string>

namespace orvo {

Result<std::vector<unsigned char>> currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return fail("OpenProcessToken failed: error " + std::to_string(GetLastError()));
    }
    DWORD size = 0;
    // This first call passes no buffer and only learns the needed size; its failure is expected.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    // A size of 0 means the size probe itself failed.
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const DWORD err = GetLastError();
        CloseHandle(token);
        return fail("GetTokenInformation failed: error " + std::to_string(err));
    }
    CloseHandle(token);
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD sidLength = GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    // The SID is copied out because it lives in the local buffer, which is freed on return.
    return std::vector<unsigned char>(sid, sid + sidLength);
}

Result<std::unique_ptr<OwnerOnlySecurity>> makeOwnerOnlySecurityImpl() {
    auto sid = currentUserSid();
    if (!sid) return std::unexpected(sid.error());
    auto security = std::make_unique<OwnerOnlySecurity>();
    // The descriptor below holds pointers into userSid_ and acl_. The object therefore stays on
    // the heap behind a unique_ptr and must outlive every use of descriptor().
    security->userSid_ = std::move(*sid);
    PSID userSid = security->userSid_.data();
    // The size is the ACL header plus one allow entry, without that entry's SidStart DWORD, which
    // the SID itself fills. The 16 extra bytes are slack.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(userSid);
    security->acl_.assign(aclSize + 16, 0);
    auto* acl = reinterpret_cast<PACL>(security->acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(security->acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, userSid) ||
        !InitializeSecurityDescriptor(&security->descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security->descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&security->descriptor_, userSid, FALSE) ||
        !SetSecurityDescriptorControl(&security->descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return fail("building the owner-only security descriptor failed: error " + std::to_string(GetLastError()));
    }
    return security;
}

Result<std::unique_ptr<OwnerOnlySecurity>> makeOwnerOnlySecurity() { return makeOwnerOnlySecurityImpl(); }

}  // namespace orvo
