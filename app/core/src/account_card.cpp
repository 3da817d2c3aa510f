/*
 * Chooses the account card for the home screen from the last answer's state, the error and the
 * stored access. It is a plain function of its inputs: the checks run in order, the first match
 * returns a finished card, and buttons carry an action for the screen to carry out. The two
 * helpers build the buttons and the cards with a single primary button.
 */
#include "appcore/account_card.h"

#include "appcore/home_texts.h"

namespace quarlo::app {
namespace {

CardButton button(std::string label, CardAction action, bool primary = false, std::string icon = {}) {
  CardButton b;
  b.label = std::move(label);
  b.action = action;
  b.primary = primary;
  b.icon = std::move(icon);
  // The main action of a blocked account is the one thing to do: it takes the focus.
  b.autofocus = primary;
  return b;
}

AccountCard blocked(std::string kind, std::string title, std::string text, std::string label,
                    CardAction action) {
  AccountCard c;
  c.kind = std::move(kind);
  c.title = std::move(title);
  c.text = std::move(text);
  c.buttons.push_back(button(std::move(label), action, true));
  return c;
}

}  // namespace

// A connection error takes the card only while there is no account answer yet. Once `hasApp` is
// set, the state decides and a later error does not replace the card.
AccountCard accountCard(const AccountCardInputs& in) {
  if (in.hasError && !in.hasApp) {
    AccountCard c;
    c.kind = "error";
    c.title = "Нет связи с сервером";
    // With a stored configuration the text says connecting is still possible; without one it shows
    // the error itself.
    c.text = in.hasConf ? "Подключиться можно и так: по последнему доступу. Сведения обновятся, когда появится связь."
                        : in.error;
    c.buttons.push_back(button("Повторить", CardAction::retrySync));
    return c;
  }
  if (in.state == "ok") {
    AccountCard c;
    c.kind = "ok";
    c.caption = "ВАШ ДОСТУП";
    c.rows.push_back({"Действует", untilText(in.until, in.utcOffsetSeconds)});
    c.rows.push_back({"Устройство", in.model});
    c.buttons.push_back(button("Продлить", CardAction::openPlans, false, "bolt"));
    return c;
  }
  if (in.state == "wait") {
    AccountCard c;
    c.kind = "wait";
    c.title = "Готовим доступ";
    c.text = "Обычно это меньше минуты. Экран обновится сам.";
    c.progress = true;
    return c;
  }
  if (in.state == "full") {
    AccountCard c;
    c.kind = "full";
    c.title = "Все места заняты";
    c.text = in.devices.empty()
                 ? "По тарифу больше нет свободных устройств. Удалите лишнее в кабинете или возьмите тариф побольше."
                 : "Это устройство уже подключали файлом? Выберите его, место по тарифу не потратится.";
    // Counts from 1 and advances for labelled devices too, so the third device gets position 3
    // whatever the first two are called.
    int position = 0;
    for (const CardDevice& d : in.devices) {
      CardButton b = button(deviceLabel(d.label, ++position), CardAction::pickDevice, false, "phone");
      // The button shows the label but carries the device's name, which identifies the choice.
      b.device = d.name;
      c.buttons.push_back(std::move(b));
    }
    c.buttons.push_back(button("Открыть кабинет", CardAction::openHome));
    return c;
  }
  if (in.state == "paused") {
    return blocked("paused", "Доступ заморожен", "Разморозить можно в кабинете, оставшиеся дни сохранены.",
                   "Открыть кабинет", CardAction::openHome);
  }
  if (in.state == "expired" || in.state == "none") {
    // The state doubles as the card's kind; only the title differs between the two.
    return blocked(in.state, in.state == "none" ? "Нет доступа" : "Срок закончился",
                   "Продлите в кабинете: доступ включится сам, ничего настраивать не нужно.", "Выбрать тариф",
                   CardAction::openPlans);
  }
  // An empty or unknown state, such as before the first answer, gives a default card without
  // buttons.
  return {};
}

}  // namespace quarlo::app
