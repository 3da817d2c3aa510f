/*
 * Turns SDDL text into a descriptor that frees itself, reads its access list back, and tells
 * whether a SID is LocalSystem or the built-in administrators group.
 */
#include "security_descriptor.h"

#include <sddl.h>

#include "win_text.h"

namespace platform::win {

quarlo::Result<SecurityDescriptor> SecurityDescriptor::fromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return lastError("дескриптор безопасности");
  }
  SecurityDescriptor out;
  out.sd_.reset(sd);
  return out;
}

PACL SecurityDescriptor::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  // A list that is present but null also comes back as null, so callers cannot tell it from a
  // missing one.
  if (!sd_ || !GetSecurityDescriptorDacl(sd_.get(), &present, &acl, &defaulted) || !present) return nullptr;
  return acl;
}

bool isSystemOrAdministrators(PSID owner) {
  if (!owner || !IsValidSid(owner)) return false;
  return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

}  // namespace platform::win
