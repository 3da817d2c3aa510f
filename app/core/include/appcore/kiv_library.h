#pragma once
// The bridge library loaded by its file name through the process's normal library search (the
// copy beside the program comes first). It is loaded on the first call and every export is
// looked up when it is called, so a library that appears later is still found and a missing
// export fails only the calls that need it.
#include <mutex>

#include "appcore/bridge.h"

namespace quarlo::app {

class KivLibrary final : public Bridge {
 public:
  // "kiv.dll" on Windows, "libkiv.so" elsewhere.
  static const char* defaultFileName();

  explicit KivLibrary(std::string fileName = defaultFileName());
  ~KivLibrary() override;
  KivLibrary(const KivLibrary&) = delete;
  KivLibrary& operator=(const KivLibrary&) = delete;

  quarlo::Result<int32_t> on(const std::string& conf, const std::string& ports,
                             const std::string& fb) override;
  quarlo::Error off() override;
  quarlo::Result<std::string> get() override;
  quarlo::Result<int32_t> update() override;
  quarlo::Result<std::string> updState() override;
  quarlo::Result<std::string> error() override;

 private:
  quarlo::Result<void*> symbol(const char* name);
  // Calls an export that returns a text the library owns: copies it and gives it back.
  quarlo::Result<std::string> text(const char* name);

  const std::string fileName_;
  std::mutex mu_;
  void* handle_ = nullptr;
};

}  // namespace quarlo::app
