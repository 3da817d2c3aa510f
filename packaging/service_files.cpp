// quarlo-service-files: prints the systemd unit or the polkit rule for a service program at a
// given path. The package ships what this prints, so its files are the very text that
// "quarlo-service install" writes on a machine without the package.
#include <cstdio>
#include <cstring>
#include <string>

#include "svc/install.h"
#include "systemd_files.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "unit") != 0 && std::strcmp(argv[1], "polkit") != 0) ||
      argv[2][0] != '/') {
    std::fputs("quarlo-service-files unit|polkit /ABSOLUTE/PATH/quarlo-service\n", stderr);
    return 1;
  }
  const platform::ServiceSpec spec = svc::serviceSpec(argv[2]);
  const std::string text = std::strcmp(argv[1], "unit") == 0 ? platform::systemd::unitText(spec)
                                                             : platform::systemd::polkitRuleText(spec);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
