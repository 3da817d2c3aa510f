/*
 * Turns the raw results of a connection check into five rows of title, status and user text, and
 * those rows into one verdict. Each row builder writes to a fixed index, so the title order in
 * freshRows and the indices in the builders must change together. Nothing is kept between calls:
 * the caller stores the rows and asks for the verdict once they are filled.
 */
#include "account/check_rules.h"

#include <algorithm>

namespace quarlo::account {
namespace {

// The limit itself still counts as fast: 3000 ms gives ok, 3001 ms gives the slow warning.
constexpr int64_t kSlowMs = 3000;
// A handshake this old no longer counts as a link.
constexpr int64_t kStaleHandshakeSec = 180;

CheckRow row(int index, CheckStatus status, std::string detail) {
  CheckRow r = freshRows()[index];
  r.status = status;
  r.detail = std::move(detail);
  return r;
}

}  // namespace

const char* statusName(CheckStatus status) {
  switch (status) {
    case CheckStatus::wait:
      return "wait";
    case CheckStatus::ok:
      return "ok";
    case CheckStatus::warn:
      return "warn";
    case CheckStatus::bad:
      return "bad";
  }
  return "wait";
}

CheckRows freshRows() {
  CheckRows rows;
  const char* titles[] = {"Интернет на устройстве", "Связь с Quarlo", "Доступ", "Подключение", "Защита"};
  for (size_t i = 0; i < rows.size(); ++i) rows[i].title = titles[i];
  return rows;
}

// The order of tests matters: status and time are looked at only after an answer came, and the
// time only for a 204.
CheckRow internetRow(bool answered, int status, int64_t ms) {
  if (!answered) return row(0, CheckStatus::bad, "Нет интернета. Проверьте Wi-Fi или мобильную сеть");
  if (status != 204) return row(0, CheckStatus::warn, "Сайты открываются с ошибками");
  if (ms <= kSlowMs) return row(0, CheckStatus::ok, "Работает");
  // Integer division drops the fraction, so 3900 ms reads as 3 seconds.
  return row(0, CheckStatus::warn, "Медленно: " + std::to_string(ms / 1000) + " с");
}

CheckRow backendRow(const BackendCheck& check) {
  if (check.answered) return row(1, CheckStatus::ok, "Отвечает");
  if (check.errorStatus == 0) return row(1, CheckStatus::bad, "Не отвечает. Подключиться можно по последнему доступу");
  return row(1, CheckStatus::bad, check.errorMessage);
}

// The backend's word wins. A stored configuration counts only when the backend gave no usable
// answer, and even then it earns a warning, not ok.
CheckRow accessRow(const BackendCheck& check, bool storedConf) {
  if (check.answered) {
    return check.activeAccess ? row(2, CheckStatus::ok, "Действует")
                              : row(2, CheckStatus::bad, "Доступ не активен. Продлите его в кабинете");
  }
  return storedConf ? row(2, CheckStatus::warn, "Последний доступ сохранён на устройстве")
                    : row(2, CheckStatus::bad, "Доступа нет");
}

CheckRow tunnelRow(bool on, std::optional<int64_t> hs, const std::string& mode) {
  if (!on) return row(3, CheckStatus::warn, "Выключено. Нажмите большую кнопку на главном экране");
  // The empty test comes first because *hs may be read only when it holds a value. An age of 179 s
  // is still a link, 180 s is not.
  if (!hs || *hs >= kStaleHandshakeSec) {
    return row(3, CheckStatus::bad, "Включено, но связи нет. Приложение само пробует другие пути, подождите минуту");
  }
  return row(3, CheckStatus::ok, mode.rfind("fb", 0) == 0 ? "Работает через резервный путь" : "Работает");
}

CheckRow protectionRow(bool on, const std::optional<std::string>& via) {
  if (!on) return row(4, CheckStatus::warn, "Не включена");
  if (!via) return row(4, CheckStatus::warn, "Не удалось проверить");
  if (*via == "vpn") return row(4, CheckStatus::ok, "Трафик идёт через защиту");
  return row(4, CheckStatus::bad, "Трафик идёт мимо защиты. Переподключитесь");
}

// One bad row outweighs all warnings, and a bad row 0 outweighs other bad rows, since the later
// checks need the device's network too. A row still at wait counts as neither, so call this only
// after every row is filled.
std::string verdictOf(const CheckRows& rows) {
  const auto any = [&](CheckStatus s) {
    return std::any_of(rows.begin(), rows.end(), [s](const CheckRow& r) { return r.status == s; });
  };
  if (any(CheckStatus::bad)) {
    return rows[0].status == CheckStatus::bad ? "Проблема в сети устройства, а не в quarlo."
                                              : "Нашлась проблема. Отправьте отчёт, поддержка увидит подробности.";
  }
  if (any(CheckStatus::warn)) return "В целом в порядке, но есть замечания ниже.";
  return "Всё в порядке.";
}

std::string reportLine(const CheckRow& row) {
  return row.title + ": " + statusName(row.status) + " " + row.detail;
}

}  // namespace quarlo::account
