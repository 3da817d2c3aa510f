// Any body with any status as a backend answer, through the transport's decoding and, when it
// passes, through what the account sync and the screens read from it: the result is an
// object or the one error with a text to show, and every member the sync stores is what the
// answer held.
#include <cstdlib>

#include "appcore/account_answer.h"
#include "appcore/api_answer.h"

using namespace quarlo::app;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr int kStatuses[] = {200, 201, 204, 301, 399, 400, 401, 403, 404, 429, 500, 502, 503, 0};

void checkAccess(const Json& answer) {
  const auto access = readAccess(answer);
  check(access.has_value() == (answer.contains("conf") && answer["conf"].is_string()));
  if (!access) return;
  check(access->conf.toStdString() == answer["conf"].get<std::string>());
  for (auto [key, stored] : {std::pair{"fb", &access->fb}, {"turn", &access->turn}}) {
    const bool present = answer.contains(key) && !answer[key].is_null();
    check(stored->has_value() == present);
    // What the store keeps reads back as the member it came from.
    if (present) check(Json::parse(stored->value().toStdString()) == answer[key]);
  }
  if (!answer.contains("ports") || !answer["ports"].is_array() || answer["ports"].empty()) {
    check(access->ports.isEmpty());
  } else {
    check(access->ports.count(QLatin1Char(',')) + 1 >= qsizetype(answer["ports"].size()));
  }
  if (!answer.contains("until") || !answer["until"].is_number()) check(access->until == 0);
  check(access->hint == memberText(answer, "hint"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  const ApiResult r = decodeAnswer(status, body);
  if (!r.ok()) {
    check(!r.error->message.isEmpty() && r.error->status == status);
    return 0;
  }
  check(status < 400 && r.value.is_object());
  check(!r.value.contains("error") || r.value["error"].is_null());
  checkAccess(r.value);
  for (const char* key : {"state", "name", "bot", "url"}) (void)memberText(r.value, key);
  const QVariantMap screen = objectMap(r.value);
  if (r.value.empty()) check(screen.isEmpty());
  return 0;
}
