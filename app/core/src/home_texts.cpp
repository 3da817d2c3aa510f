/*
 * Builds the home screen's Russian texts from plain values, with no state and no clock of its own.
 * Small formatters for time, speed, amounts and dates feed the composed lines, and the Link state
 * selects the wording of the pill, button and status. Callers supply the current time and UTC
 * offset, so equal inputs give equal texts.
 */
#include "appcore/home_texts.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace quarlo::app {
namespace {

constexpr int64_t kMiB = 1'048'576;
constexpr int64_t kGiB = 1'073'741'824;

// Tenths written with a decimal comma ("1,0").
std::string tenths(int64_t t) { return std::to_string(t / 10) + "," + std::to_string(t % 10); }

std::string twoDigits(int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Empty text counts as blank. Only ASCII whitespace is recognized; a UTF-8 non-breaking space
// counts as content.
bool blank(const std::string& s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

// 65 seconds give "01:05" and 3725 give "1:02:05". Negative spans, possible when the clock steps
// back, show as zero.
std::string elapsedText(int64_t seconds) {
  const int64_t s = seconds < 0 ? 0 : seconds;
  const int64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  if (h == 0) return twoDigits(m) + ":" + twoDigits(r);
  return std::to_string(h) + ":" + twoDigits(m) + ":" + twoDigits(r);
}

std::string speedText(double x) {
  if (!(x > 0)) x = 0;  // also NaN
  if (x >= kMiB) {
    // Ties go up, as the decimal with the nearest larger value would.
    return tenths(static_cast<int64_t>(std::floor(x * 10 / kMiB + 0.5))) + " МБ/с";
  }
  // Just below the megabyte limit this rounds up to 1024 КБ/с rather than changing unit.
  return std::to_string(std::llround(x / 1024)) + " КБ/с";
}

std::string amountText(int64_t n) {
  if (n < 0) n = 0;
  if (n >= kGiB) {
    // Whole and fractional parts apart, so ten times the bytes never overflows.
    const int64_t t = n / kGiB * 10 + ((n % kGiB) * 10 + kGiB / 2) / kGiB;
    return tenths(t) + " ГБ";
  }
  const int64_t mb = (n + kMiB / 2) / kMiB;
  // Never less than 1 МБ, even for zero bytes.
  return std::to_string(mb < 1 ? 1 : mb) + " МБ";
}

std::string monthName(int month) {
  static const char* const kNames[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                       "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  if (month < 1 || month > 12) return {};
  return kNames[month - 1];
}

// Shifts the moment by the offset and then reads the calendar day as if it were UTC: 22:00 UTC
// with an offset of 10800 is 01:00 on the next day, and that day is shown.
std::string untilText(int64_t until, int utcOffsetSeconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds(until + utcOffsetSeconds)};
  const year_month_day date{floor<days>(local)};
  return "до " + std::to_string(static_cast<unsigned>(date.day())) + " " +
         monthName(static_cast<int>(static_cast<unsigned>(date.month())));
}

// A blank label falls back to the position as the caller counts it.
std::string deviceLabel(const std::string& label, int position) {
  if (!blank(label)) return label;
  return "Устройство " + std::to_string(position);
}

std::string pillText(Link link) {
  switch (link) {
    case Link::off: return "Отключено";
    case Link::connecting: return "Подключаемся";
    case Link::on: return "Подключено";
    case Link::stuck: return "Нет ответа";
  }
  return "Отключено";
}

std::string buttonLabel(Link link) {
  return link == Link::on || link == Link::stuck ? "ОТКЛЮЧИТЬ" : "ПОДКЛЮЧИТЬСЯ";
}

// statusOn alone is enough, so a running connection can be switched off even while the account
// loads or the conf is gone.
bool buttonEnabled(bool hasConf, bool loading, bool statusOn) { return (hasConf && !loading) || statusOn; }

std::string disabledNotice(bool loading) {
  return loading ? "Загружаем доступ, секунду" : "Сначала выберите устройство или тариф справа";
}

std::string statusText(const StatusInputs& in) {
  switch (in.link) {
    case Link::off:
      if (in.hasConf) return "Нажмите, чтобы подключиться";
      return in.loading ? "Загружаем доступ…" : "Доступ ещё не выдан";
    case Link::connecting:
      // The longer wording starts at 16 whole seconds; at exactly 15 the short one still shows.
      if (in.statusOn && in.now - in.since > 15) return "Подбираем лучший путь, это до минуты";
      return "Подключаемся…";
    case Link::on:
      return "Подключено · " + elapsedText(in.now - in.since);
    case Link::stuck:
      return "Сервер не отвечает. Проверьте интернет";
  }
  return {};
}

bool trafficVisible(Link link, int64_t rx, int64_t tx) { return link == Link::on && rx + tx > 0; }

std::string trafficRatesLine(double rxRate, double txRate) {
  return "↓ " + speedText(rxRate) + "   ↑ " + speedText(txRate);
}

std::string trafficAmountsLine(int64_t sessionBytes, int64_t dayBytes) {
  return "за сеанс " + amountText(sessionBytes) + " · сегодня " + amountText(dayBytes);
}

}  // namespace quarlo::app
