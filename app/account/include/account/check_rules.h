#pragma once
// The connection check's rules, free of Qt: what each of the five rows says for what its
// check found, the verdict over all of them and the row's line in the report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quarlo::account {

// In this order; the member's name is also its text in the report.
enum class CheckStatus { wait, ok, warn, bad };

const char* statusName(CheckStatus status);

struct CheckRow {
  std::string title;
  CheckStatus status = CheckStatus::wait;
  std::string detail;
  bool operator==(const CheckRow&) const = default;
};

using CheckRows = std::array<CheckRow, 5>;

// Every row waiting, with its fixed title.
CheckRows freshRows();

// Row 0. `answered`: an HTTP status line came back (else the lookup or the request failed or
// ran out of time); `ms` from the lookup's start to the answer.
CheckRow internetRow(bool answered, int status, int64_t ms);

// What "/vb/api/check" gave: an answer, or the backend client's error.
struct BackendCheck {
  bool answered = false;
  bool activeAccess = false;       // "active" is a non-empty list
  std::optional<std::string> via;  // "via", when it was a text
  int errorStatus = 0;             // without an answer: the error's status (0: no host answered)
  std::string errorMessage;
};

// Rows 1 and 2; `storedConf` whether the device keeps a tunnel configuration.
CheckRow backendRow(const BackendCheck& check);
CheckRow accessRow(const BackendCheck& check, bool storedConf);

// Row 3 from one status read (an empty record when it failed: not on).
CheckRow tunnelRow(bool on, std::optional<int64_t> hs, const std::string& mode);

// Row 4: "via" of the kept answer (none when the check call failed).
CheckRow protectionRow(bool on, const std::optional<std::string>& via);

// The summary line of a finished run.
std::string verdictOf(const CheckRows& rows);

// "title: status detail", as the report lists the rows.
std::string reportLine(const CheckRow& row);

}  // namespace quarlo::account
