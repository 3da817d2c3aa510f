#pragma once
// The wanted state, kept in "state.json" so that it survives restarts and reboots.
#include <cstdint>
#include <string>

namespace svc {

struct State {
  bool want = false;
  std::string conf;
  std::string ports;
  std::string fb;        // omitted from the file when empty
  int64_t fb_until = 0;  // Unix seconds; omitted when 0
  bool fb_alt = false;   // omitted when false

  bool operator==(const State&) const = default;
};

std::string encodeState(const State& st);
// Never fails: text that is not a JSON object gives the zero state; a member of the wrong type
// stays zero while the others are read.
State decodeState(const std::string& text);

class StateFile {
 public:
  explicit StateFile(std::string folder);

  // $STATE_DIRECTORY when set, else the platform's data folder.
  static std::string defaultFolder();

  const std::string& folder() const { return folder_; }
  std::string path() const;  // folder joined with "state.json"

  State load() const;
  // Failures are silent: the in-memory decision stands.
  void save(const State& st) const;

 private:
  std::string folder_;
};

}  // namespace svc
