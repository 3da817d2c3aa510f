#pragma once
// Security descriptors written as SDDL text, and the well-known owners the channel trusts.
#include <windows.h>

#include <memory>

#include "quarlo/error.h"

namespace platform::win {

class SecurityDescriptor {
 public:
  // The descriptor the text describes; an error when the system cannot read it.
  static quarlo::Result<SecurityDescriptor> fromSddl(const wchar_t* sddl);

  PSECURITY_DESCRIPTOR get() const { return sd_.get(); }
  // Attributes for a Create… call that give the new object exactly this descriptor.
  SECURITY_ATTRIBUTES attributes() const { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_.get(), FALSE}; }
  // The access list, or null when the descriptor has none.
  PACL dacl() const;

 private:
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  std::unique_ptr<void, Free> sd_;
};

// The local system account or the built-in administrators group; false for a null owner.
bool isSystemOrAdministrators(PSID owner);

}  // namespace platform::win
