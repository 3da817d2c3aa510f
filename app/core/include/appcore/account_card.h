#pragma once
// Which card the home screen's card column shows for the account, with its texts and buttons,
// as a rule of the account state (free of Qt, tested as a table). Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

namespace quarlo::app {

struct CardDevice {
  std::string label;  // as the backend sent it, may be blank
  std::string name;   // what a sync with this device sends
};

struct AccountCardInputs {
  bool hasError = false;  // the last sync failed
  std::string error;      // its text
  bool hasApp = false;    // an answer is known
  std::string state;      // "state" of that answer
  bool hasConf = false;   // a configuration is stored
  std::vector<CardDevice> devices;
  int64_t until = 0;
  int utcOffsetSeconds = 0;  // of the local zone at `until`
  std::string model;
};

enum class CardAction { openPlans, openHome, pickDevice, retrySync };

struct CardButton {
  std::string label;
  std::string icon;  // "bolt", "phone" or empty
  bool primary = false;
  bool autofocus = false;
  CardAction action = CardAction::openHome;
  std::string device;  // the name for pickDevice
};

struct CardRow {
  std::string label;
  std::string value;
};

struct AccountCard {
  // "ok", "wait", "full", "paused", "expired", "none", "error", or empty: no card.
  std::string kind;
  std::string caption;
  std::string title;
  std::string text;
  bool progress = false;  // an endless progress bar
  std::vector<CardRow> rows;
  std::vector<CardButton> buttons;
};

AccountCard accountCard(const AccountCardInputs& in);

}  // namespace quarlo::app
