#pragma once
// The seven exports of one loaded copy of the bridge library, however the platform loads it;
// the texts it returns are copied and given back through kivFree.
#include <gtest/gtest.h>

#include <string>

#include "kiv/kiv.h"

namespace kivtest {

struct KivExports {
  // Each export by its name through LOOKUP (a name to its address, null when missing).
  template <class Lookup>
  void lookUp(Lookup lookup) {
    on = reinterpret_cast<decltype(on)>(lookup("kivOn"));
    off = reinterpret_cast<decltype(off)>(lookup("kivOff"));
    rawGet = reinterpret_cast<decltype(rawGet)>(lookup("kivGet"));
    update = reinterpret_cast<decltype(update)>(lookup("kivUpdate"));
    rawUpdState = reinterpret_cast<decltype(rawUpdState)>(lookup("kivUpdState"));
    rawError = reinterpret_cast<decltype(rawError)>(lookup("kivError"));
    free = reinterpret_cast<decltype(free)>(lookup("kivFree"));
  }
  bool loaded() const { return on && off && rawGet && update && rawUpdState && rawError && free; }

  std::string get() { return take(rawGet()); }
  std::string updState() { return take(rawUpdState()); }
  std::string error() { return take(rawError()); }

  decltype(&::kivOn) on = nullptr;
  decltype(&::kivOff) off = nullptr;
  decltype(&::kivGet) rawGet = nullptr;
  decltype(&::kivUpdate) update = nullptr;
  decltype(&::kivUpdState) rawUpdState = nullptr;
  decltype(&::kivError) rawError = nullptr;
  decltype(&::kivFree) free = nullptr;

 private:
  // The library never returns a null text: one fails the case.
  std::string take(char* p) {
    if (!p) {
      ADD_FAILURE() << "the library returned a null text";
      return "<null>";
    }
    std::string s = p;
    free(p);
    return s;
  }
};

}  // namespace kivtest
