// Linked into a test program: before its first test, the program enters namespaces of its
// own (own_namespaces.h), so the real service it starts cannot touch the host.
#include <gtest/gtest.h>

#include "own_namespaces.h"

namespace {

class OwnNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string why = platform::testing::enterOwnNamespaces();
    // Running on would let the service loose on the host: no test of this program may run.
    if (!why.empty()) {
      std::fprintf(stderr, "own namespaces: %s\n", why.c_str());
      std::exit(1);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kOwnNamespaces =
    ::testing::AddGlobalTestEnvironment(new OwnNamespaces);

}  // namespace
