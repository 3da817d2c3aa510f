/*
 * Calls a dynamically loaded library through a handful of C functions found by name. The library
 * is loaded by the first call that needs it and stays loaded until the destructor; symbol() does
 * both the loading and the lookup, and the public methods cast the result to the matching
 * signature.
 */
#include "appcore/kiv_library.h"

#include "shared_library.h"

namespace quarlo::app {
namespace {

using OnFn = int32_t (*)(const char*, const char*, const char*);
using VoidFn = void (*)();
using IntFn = int32_t (*)();
using TextFn = char* (*)();
using FreeFn = void (*)(char*);

template <class F>
F as(void* p) {
  return reinterpret_cast<F>(p);
}

}  // namespace

const char* KivLibrary::defaultFileName() { return shared_library::kivFileName(); }

KivLibrary::KivLibrary(std::string fileName) : fileName_(std::move(fileName)) {}

KivLibrary::~KivLibrary() {
  // Callers hold the library through a shared owner, so no call is running any more.
  if (handle_) shared_library::unload(handle_);
}

// The mutex covers loading and lookup only. It is released before the found function runs, so
// calls into the library are not serialized here.
quarlo::Result<void*> KivLibrary::symbol(const char* name) {
  std::lock_guard lock(mu_);
  if (!handle_) {
    auto loaded = shared_library::load(fileName_);
    if (!loaded.ok()) return loaded.error;  // tried again by the next call
    handle_ = loaded.value;
  }
  void* p = shared_library::find(handle_, name);
  if (!p) return quarlo::Error("в " + fileName_ + " нет функции " + name);
  return p;
}

quarlo::Result<std::string> KivLibrary::text(const char* name) {
  auto fn = symbol(name);
  if (!fn.ok()) return fn.error;
  // Looked up before the text is requested, so a library without kivFree fails here and not while
  // holding a string it cannot release.
  auto release = symbol("kivFree");
  if (!release.ok()) return release.error;
  char* p = as<TextFn>(fn.value)();
  // A null answer becomes an empty string, not an error.
  if (!p) return std::string();
  // Copied first, because the buffer goes back to the library's own kivFree.
  std::string copy(p);
  as<FreeFn>(release.value)(p);
  return copy;
}

quarlo::Result<int32_t> KivLibrary::on(const std::string& conf, const std::string& ports,
                                       const std::string& fb) {
  auto fn = symbol("kivOn");
  if (!fn.ok()) return fn.error;
  return as<OnFn>(fn.value)(conf.c_str(), ports.c_str(), fb.c_str());
}

quarlo::Error KivLibrary::off() {
  auto fn = symbol("kivOff");
  if (!fn.ok()) return fn.error;
  as<VoidFn>(fn.value)();
  return {};
}

quarlo::Result<std::string> KivLibrary::get() { return text("kivGet"); }

quarlo::Result<int32_t> KivLibrary::update() {
  auto fn = symbol("kivUpdate");
  if (!fn.ok()) return fn.error;
  return as<IntFn>(fn.value)();
}

quarlo::Result<std::string> KivLibrary::updState() { return text("kivUpdState"); }

quarlo::Result<std::string> KivLibrary::error() { return text("kivError"); }

}  // namespace quarlo::app
