// The connection check's screen tests run in network and mount namespaces of their own: their
// resolver (dnsmasq on the namespace's loopback), their connectivity server and their backend
// are the only network there is, and taking the loopback down is "no network at all" without
// touching the host. Entered before anything starts a thread.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QtQml/qqmlextensionplugin.h>

#include "own_namespaces.h"
#include "support/qt_test_env.h"

Q_IMPORT_QML_PLUGIN(Quarlo_LookPlugin)
Q_IMPORT_QML_PLUGIN(Quarlo_AccountPlugin)

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  const std::string why = listing ? std::string() : platform::testing::enterOwnNamespaces(
                                              "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  if (!why.empty()) {
    std::fprintf(stderr, "own namespaces: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quarlo::look::testing::QtTestEnvironment);
  return RUN_ALL_TESTS();
}
