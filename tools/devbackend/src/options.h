#pragma once
// The command line of devbackend.
#include <string>

#include "backend.h"

namespace devbackend {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string certPath, keyPath;
  std::string certOut;  // where a made-up certificate is written, for clients to trust
  std::string peerFile;
  Settings settings;
  bool help = false;
};

quarlo::Result<Options> parseOptions(int argc, char** argv);
const char* helpText();

}  // namespace devbackend
