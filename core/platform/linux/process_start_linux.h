#pragma once
// A program started outside the service: double-forked into a session of its own, so it is
// neither the service's child nor in its process group, with a clean slate (default signal
// dispositions and mask, standard streams on /dev/null, no other descriptor).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "quarlo/error.h"

namespace platform::linux_backend {

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct StartSpec {
  std::string path;
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string folder;             // current folder; empty keeps this process's
  std::optional<Credentials> as;  // the user to run as; none keeps this process's
};

// Returns once the program runs (its exec succeeded) or with the step that failed.
quarlo::Error startDetachedProcess(const StartSpec& spec);

}  // namespace platform::linux_backend
