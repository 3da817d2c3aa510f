// How each answer of a service manager becomes the library's message.
#include "../start_service.h"

#include <gtest/gtest.h>

#include "../messages.h"

namespace {

// Refuses both open and create with one chosen code, which lets the test drive startService
// through its failures without a real manager. The code and a null manager select the message; the
// text "refused" must not show through.
class RefusingManager : public platform::ServiceManager {
 public:
  explicit RefusingManager(int code) : code_(code) {}
  quarlo::Result<std::unique_ptr<platform::Service>> open(const std::string&, platform::ServiceAccess) override {
    return quarlo::Error("refused", code_);
  }
  quarlo::Result<std::unique_ptr<platform::Service>> create(const platform::ServiceSpec&) override {
    return quarlo::Error("refused", code_);
  }

 private:
  int code_;
};

TEST(StartService, ManagerAnswersBecomeMessages) {
  // A null pointer stands for a manager that could not be reached.
  EXPECT_EQ(kiv::startService(nullptr).text, kiv::kManagerUnavailable);
  RefusingManager missing(platform::kServiceDoesNotExist);
  EXPECT_EQ(kiv::startService(&missing).text, kiv::kNotInstalled);
  // A code other than kServiceDoesNotExist gives the general message instead of claiming that the
  // service is not installed.
  RefusingManager denied(5);
  EXPECT_EQ(kiv::startService(&denied).text, kiv::kStopped);
}

}  // namespace
