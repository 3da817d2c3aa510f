// The connection check's rules as tables: each row's status and detail for what its check
// found, the verdict over the five rows, and the report's row lines.
#include <gtest/gtest.h>

#include "account/check_rules.h"

namespace quarlo::account {
namespace {

using S = CheckStatus;

// Compares status names instead of enum values, so a failure prints "warn" against "ok". The row's
// title is added because many calls share these two lines, and the line number alone would not
// tell which row failed.
void expectRow(const CheckRow& row, S status, const std::string& detail) {
  EXPECT_EQ(statusName(row.status), std::string(statusName(status))) << row.title << ": " << row.detail;
  EXPECT_EQ(row.detail, detail) << row.title;
}

// The order matters beyond the looks: rows are picked by index elsewhere, as ReportLine does with
// row 4 for "Защита".
TEST(CheckRules, FreshRowsWaitWithTheirTitlesInOrder) {
  const CheckRows rows = freshRows();
  const char* titles[] = {"Интернет на устройстве", "Связь с Quarlo", "Доступ", "Подключение", "Защита"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].title, titles[i]);
    EXPECT_EQ(rows[i].status, S::wait);
    EXPECT_EQ(rows[i].detail, "");
  }
}

TEST(CheckRules, InternetRow) {
  struct Case {
    bool answered;
    int status;
    int64_t ms;
    S expect;
    const char* detail;
  };
  // Time counts only for a 204: 3000 ms is still fine, 3001 is slow, and the seconds shown are
  // rounded down, so 7999 ms reads as 7. Any other status here gets the same warning whether it
  // took 100 ms or 5000.
  const Case cases[] = {
      {true, 204, 0, S::ok, "Работает"},
      {true, 204, 3000, S::ok, "Работает"},
      {true, 204, 3001, S::warn, "Медленно: 3 с"},
      {true, 204, 3400, S::warn, "Медленно: 3 с"},
      {true, 204, 7999, S::warn, "Медленно: 7 с"},
      {true, 200, 100, S::warn, "Сайты открываются с ошибками"},
      {true, 302, 5000, S::warn, "Сайты открываются с ошибками"},
      {false, 0, 6000, S::bad, "Нет интернета. Проверьте Wi-Fi или мобильную сеть"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(c.ms));
    const CheckRow row = internetRow(c.answered, c.status, c.ms);
    EXPECT_EQ(row.title, "Интернет на устройстве");
    expectRow(row, c.expect, c.detail);
  }
}

TEST(CheckRules, BackendAndAccessRows) {
  // The first two are answers from the backend, with access active or not. The last two are
  // failures, told apart by the status: 0 when nothing answered, 401 when the backend refused.
  BackendCheck active{true, true, "vpn", 0, ""};
  BackendCheck inactive{true, false, "direct", 0, ""};
  BackendCheck noHost{false, false, std::nullopt, 0, "Нет связи с сервером"};
  BackendCheck refused{false, false, std::nullopt, 401, "Войдите снова"};
  expectRow(backendRow(active), S::ok, "Отвечает");
  expectRow(backendRow(inactive), S::ok, "Отвечает");
  // With status 0 the row shows its own fixed text and not the message in noHost; a refusal shows
  // the backend's message as it came.
  expectRow(backendRow(noHost), S::bad, "Не отвечает. Подключиться можно по последнему доступу");
  expectRow(backendRow(refused), S::bad, "Войдите снова");
  // Once the backend has answered, its word decides and a stored configuration changes nothing.
  for (bool conf : {true, false}) {
    expectRow(accessRow(active, conf), S::ok, "Действует");
    expectRow(accessRow(inactive, conf), S::bad, "Доступ не активен. Продлите его в кабинете");
  }
  // When the call failed, the stored configuration is all there is to go by: with one the row only
  // warns, without one it is bad.
  for (const BackendCheck& failed : {noHost, refused}) {
    expectRow(accessRow(failed, true), S::warn, "Последний доступ сохранён на устройстве");
    expectRow(accessRow(failed, false), S::bad, "Доступа нет");
  }
}

TEST(CheckRules, TunnelAndProtectionRows) {
  struct Case {
    bool on;
    std::optional<int64_t> hs;
    const char* mode;
    S expect;
    const char* detail;
  };
  const char* stale = "Включено, но связи нет. Приложение само пробует другие пути, подождите минуту";
  // Off comes first, even with a handshake 5 seconds old. When on, 179 seconds is fresh and 180 is
  // stale, and no handshake counts as stale. The mode matters only after that: "fb2" at 20 seconds
  // works, at 200 it does not.
  const Case cases[] = {
      {false, 5, "kiv", S::warn, "Выключено. Нажмите большую кнопку на главном экране"},
      {true, 0, "kiv", S::ok, "Работает"},
      {true, 179, "kiv", S::ok, "Работает"},
      {true, 180, "kiv", S::bad, stale},
      {true, std::nullopt, "kiv", S::bad, stale},
      {true, 20, "fb", S::ok, "Работает через резервный путь"},
      {true, 20, "fb2", S::ok, "Работает через резервный путь"},
      {true, 200, "fb2", S::bad, stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " hs " + (c.hs ? std::to_string(*c.hs) : "none"));
    expectRow(tunnelRow(c.on, c.hs, c.mode), c.expect, c.detail);
  }
  expectRow(protectionRow(true, "vpn"), S::ok, "Трафик идёт через защиту");
  // No value means the check learned nothing, so the row only warns; an empty string is an answer
  // other than "vpn" and counts as traffic outside the tunnel.
  expectRow(protectionRow(true, std::nullopt), S::warn, "Не удалось проверить");
  expectRow(protectionRow(true, "direct"), S::bad, "Трафик идёт мимо защиты. Переподключитесь");
  expectRow(protectionRow(true, ""), S::bad, "Трафик идёт мимо защиты. Переподключитесь");
  expectRow(protectionRow(false, "vpn"), S::warn, "Не включена");
  expectRow(protectionRow(false, std::nullopt), S::warn, "Не включена");
}

TEST(CheckRules, Verdict) {
  struct Case {
    std::array<S, 5> statuses;
    const char* verdict;
  };
  // The rules apply in order: a bad first row blames the device's network whatever the others say,
  // then a bad row elsewhere is a problem, then a warning gives remarks, and only five ok rows are
  // in order.
  const Case cases[] = {
      {{S::ok, S::ok, S::ok, S::ok, S::ok}, "Всё в порядке."},
      {{S::ok, S::ok, S::ok, S::warn, S::warn}, "В целом в порядке, но есть замечания ниже."},
      {{S::warn, S::ok, S::ok, S::ok, S::ok}, "В целом в порядке, но есть замечания ниже."},
      {{S::bad, S::bad, S::warn, S::warn, S::warn}, "Проблема в сети устройства, а не в quarlo."},
      {{S::bad, S::ok, S::ok, S::ok, S::ok}, "Проблема в сети устройства, а не в quarlo."},
      {{S::ok, S::ok, S::bad, S::ok, S::ok}, "Нашлась проблема. Отправьте отчёт, поддержка увидит подробности."},
      {{S::warn, S::ok, S::ok, S::ok, S::bad}, "Нашлась проблема. Отправьте отчёт, поддержка увидит подробности."},
  };
  for (const Case& c : cases) {
    CheckRows rows = freshRows();
    // Only the statuses are replaced and the details stay empty, so the verdict has to come from
    // the statuses alone.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].status = c.statuses[i];
    EXPECT_EQ(verdictOf(rows), c.verdict);
  }
}

TEST(CheckRules, ReportLine) {
  CheckRow access = accessRow(BackendCheck{true, true, "vpn", 0, ""}, false);
  EXPECT_EQ(reportLine(access), "Доступ: ok Действует");
  EXPECT_EQ(reportLine(internetRow(true, 204, 4200)), "Интернет на устройстве: warn Медленно: 4 с");
  // A waiting row has no detail, yet the space after the status stays in the line.
  EXPECT_EQ(reportLine(freshRows()[4]), "Защита: wait ");
}

}  // namespace
}  // namespace quarlo::account
