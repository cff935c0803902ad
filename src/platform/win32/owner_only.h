// A security descriptor whose protected DACL grants full access to the current
// user alone: nothing is inherited from the folder.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "core/error.h"

namespace orvo {

class OwnerOnlySecurity {
public:
    PSECURITY_DESCRIPTOR descriptor() { return &descriptor_; }
    PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

private:
    friend Result<std::unique_ptr<OwnerOnlySecurity>> makeOwnerOnlySecurityImpl();
    SECURITY_DESCRIPTOR descriptor_{};
    std::vector<unsigned char> userSid_;
    std::vector<unsigned char> acl_;
};

// The current process user's SID as bytes.
Result<std::vector<unsigned char>> currentUserSid();

Result<std::unique_ptr<OwnerOnlySecurity>> makeOwnerOnlySecurity();

}  // namespace orvo
