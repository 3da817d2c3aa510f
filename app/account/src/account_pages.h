#pragma once
// The pages of this module that the shell and the home screen open by name.
#include "appcore/page_registry.h"

namespace quarlo::account {

// Where the shell's QML lives inside the resources.
inline constexpr const char* kShellQml = "qrc:/qt/qml/Quarlo/Account/AppShell.qml";

// Registers every page of the module whose QML file is built into it.
void registerAccountPages(app::PageRegistry& registry);

}  // namespace quarlo::account
