#pragma once
// The home screen's texts as rules of their inputs, free of Qt so they are tested as tables.
// Texts are UTF-8.
#include <cstdint>
#include <string>

#include "appcore/link.h"

namespace quarlo::app {

// Seconds as "m:ss" below an hour ("01:05", "59:59"), else "h:mm:ss" ("1:00:00"); minutes and
// seconds always two digits, hours without a leading zero. A negative span reads as 0.
std::string elapsedText(int64_t seconds);

// Bytes per second: "1,0 МБ/с" from 1,048,576 on (one decimal, decimal comma), else whole
// kilobytes ("1024 КБ/с").
std::string speedText(double bytesPerSecond);

// Bytes: "1,0 ГБ" from 1,073,741,824 on, else whole megabytes, at least 1 ("1 МБ" for 0).
std::string amountText(int64_t bytes);

// "января" … "декабря" for 1 … 12.
std::string monthName(int month);

// "до D M" of the local date of `until` (seconds since 1970 UTC), `utcOffsetSeconds` being the
// local zone's offset at that moment.
std::string untilText(int64_t until, int utcOffsetSeconds);

// A device's button: its label when that has non-blank text, else "Устройство " + its
// position counted from 1.
std::string deviceLabel(const std::string& label, int position);

// The header's state pill.
std::string pillText(Link link);

// The connect button's label.
std::string buttonLabel(Link link);

// The connect button works with a stored configuration once loading is over, or whenever a
// tunnel is up (to take it down).
bool buttonEnabled(bool hasConf, bool loading, bool statusOn);

// The notice of a press on the disabled button.
std::string disabledNotice(bool loading);

struct StatusInputs {
  Link link = Link::off;
  bool hasConf = false;
  bool loading = false;
  bool statusOn = false;
  int64_t since = 0;  // when the tunnel came up, seconds since 1970
  int64_t now = 0;
};

// The text under the connect button.
std::string statusText(const StatusInputs& in);

// The traffic block shows while connected and something has moved.
bool trafficVisible(Link link, int64_t rx, int64_t tx);
// "↓ " + speed + "   ↑ " + speed.
std::string trafficRatesLine(double rxRate, double txRate);
// "за сеанс " + amount + " · сегодня " + amount.
std::string trafficAmountsLine(int64_t sessionBytes, int64_t dayBytes);

}  // namespace quarlo::app
