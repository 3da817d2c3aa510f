#pragma once
// Small helpers the test programs share (test_common.h), and on Windows: whether we run under
// Wine, and programs run as child processes with their output and exit code.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_common.h"

namespace platform::testing {

// Wine says so through an export of its ntdll.
bool underWine();

// A server end of the pipe `name` (one instance, blocking I/O) whose owner is set by hand to
// owner: Wine runs everything elevated, so this is how a test plays a squatter the client must
// refuse, or one it may trust. Null when the pipe or its owner could not be made.
void* ownedPipe(const std::string& name, int wellKnownOwner);

// The full path of a program in the test program's own folder (the build's bin folder, where
// the service program, kiv.dll and the helpers sit too).
std::string besideTest(const std::string& name);

struct Outcome {
  int exit = -1;       // -1 when the program did not end within the limit (it was killed)
  std::string output;  // standard output and standard error together
};

// A child process with the test's environment plus env, its output collected.
class Program {
 public:
  Program(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Program();  // kills it if it still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return process_ != nullptr; }
  unsigned long pid() const { return pid_; }
  bool running() const;
  // Waits at most limit; kills it when the limit passes.
  Outcome wait(std::chrono::milliseconds limit);

 private:
  void* process_ = nullptr;
  unsigned long pid_ = 0;
  std::thread reader_;  // drains the child's output so it never blocks on a full pipe
  std::string collected_;
};

// The service manager's record of a service as the tests read it; exists is false when there is
// no such service. States, start types and codes carry the manager's own numbers.
struct ServiceRecord {
  bool exists = false;
  std::string binaryPath, displayName, description, account;
  unsigned long serviceType = 0, startType = 0, errorControl = 0;
  unsigned long state = 0, pid = 0, controlsAccepted = 0, win32ExitCode = 0, specificExitCode = 0;
};
ServiceRecord serviceRecord(const std::string& name);
// Waits until the service is in state (or gone, for state 0), at most limit.
bool waitForService(const std::string& name, unsigned long state, std::chrono::milliseconds limit);
// Sends a control request; the system's error code, 0 when it was accepted.
unsigned long controlService(const std::string& name, unsigned long control);
// Stops the service if it runs and deletes it, so each test finds and leaves no service.
void removeService(const std::string& name);

// Runs a program to its end (at most limit).
Outcome run(const std::string& exe, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {},
            std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace platform::testing
