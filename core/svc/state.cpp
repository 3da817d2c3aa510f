#include "svc/state.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/state_files.h"

namespace svc {
namespace {

using nlohmann::json;

// A missing member or one of the wrong type leaves out as it was, so one bad member does not cost
// the others.
template <class T>
void readMember(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->get<std::string>();
  } else {
    // Only whole numbers that fit a signed 64-bit value.
    if (it->is_number_integer() &&
        !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
      out = it->get<int64_t>();
    }
  }
}

}  // namespace

// Members are written in the order they are set here. The fallback members are left out at their
// empty, zero or false values, which decodeState gives back as defaults.
std::string encodeState(const State& st) {
  nlohmann::ordered_json j;
  j["want"] = st.want;
  j["conf"] = st.conf;
  j["ports"] = st.ports;
  if (!st.fb.empty()) j["fb"] = st.fb;
  if (st.fb_until != 0) j["fb_until"] = st.fb_until;
  if (st.fb_alt) j["fb_alt"] = true;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw on them.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

State decodeState(const std::string& text) {
  State st;
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return st;
  readMember(j, "want", st.want);
  readMember(j, "conf", st.conf);
  readMember(j, "ports", st.ports);
  readMember(j, "fb", st.fb);
  readMember(j, "fb_until", st.fb_until);
  readMember(j, "fb_alt", st.fb_alt);
  return st;
}

StateFile::StateFile(std::string folder) : folder_(std::move(folder)) {}

std::string StateFile::defaultFolder() {
  if (auto handed = platform::managerStateFolder()) return *handed;
  return platform::defaultStateFolder();
}

std::string StateFile::path() const {
  // Either kind of slash at the end of the folder counts, so no second one is added.
  if (!folder_.empty() && (folder_.back() == '/' || folder_.back() == '\\')) return folder_ + "state.json";
  return folder_ + "/state.json";
}

State StateFile::load() const {
  try {
    auto text = platform::readWholeFile(path());
    return text ? decodeState(*text) : State{};
  } catch (...) {
    return {};
  }
}

void StateFile::save(const State& st) const {
  try {
    // Created before every write: someone may have removed the folder while we ran.
    (void)platform::ensurePrivateFolder(folder_);
    (void)platform::replaceFile(path(), encodeState(st));
  } catch (...) {
  }
}

}  // namespace svc
