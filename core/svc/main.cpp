// quarlo-service: the tunnel service program.
#include <cstdio>
#include <string>

#include "svc/run.h"

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "run") return svc::runInConsole();
  std::fprintf(stderr, "команды: install | uninstall | run\n");
  return 1;
}
