// Sign-in: the messenger confirmation, the e-mail code behind a proof of work, invitations.
#include <algorithm>

#include "backend.h"
#include "crypto.h"
#include "reply_helpers.h"

namespace devbackend {
namespace {

// Signs users in by messenger confirmation, by e-mail code or by invitation, and each way ends in
// newSession(), whose token the calls in backend.cpp expect. Each way starts with a random value
// kept in a map with its time, and a later call must bring it back before it expires. The entry is
// erased on success, so it works once. Messenger and e-mail sign-ins reuse an account with the
// same channel and name or address, while an invitation makes a new account on the inviter's
// access.
const auto kLoginLife = std::chrono::minutes(5);
const auto kPuzzleLife = std::chrono::minutes(10);
const auto kMailCodeLife = std::chrono::minutes(15);
const auto kInvitationLife = std::chrono::hours(24 * 7);
constexpr int kMailCodeAttempts = 5;


std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Reply Backend::loginStart(const std::string& base) {
  std::lock_guard lock(mu_);
  const std::string nonce = randomHex(16);
  // Account 0 marks a sign-in that nobody has confirmed yet; real ids start at 1.
  logins_[nonce] = Login{Clock::now(), 0};
  log_("messenger sign-in " + nonce + ": confirm by opening " + base + "/dev/confirm?nonce=" + nonce);
  return {200, Json{{"nonce", nonce}, {"link", base + "/dev/bot?start=" + nonce}}};
}

// Meant to be asked repeatedly: a null token means "not confirmed yet", 410 means the nonce is
// unknown, expired or already used. The session is made here, not in confirm(), so the token goes
// to the side that started the sign-in.
Reply Backend::loginCheck(const std::string& nonce) {
  std::lock_guard lock(mu_);
  const auto it = logins_.find(nonce);
  if (it == logins_.end() || Clock::now() - it->second.started > kLoginLife) {
    if (it != logins_.end()) logins_.erase(it);
    return fail(410, "Вход устарел, нажмите ещё раз");
  }
  if (!it->second.accountId) return {200, Json{{"token", nullptr}}};
  const int account = it->second.accountId;
  logins_.erase(it);  // one confirmation signs in once
  return {200, Json{{"token", newSession(account)}}};
}

Reply Backend::confirm(const std::string& nonce, const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = logins_.find(nonce);
  if (it == logins_.end() || Clock::now() - it->second.started > kLoginLife) {
    return fail(404, "Вход не найден или устарел");
  }
  const std::string user = name.empty() ? "demo" : name;
  Account* found = nullptr;
  // The name identifies a messenger user, so confirming twice as "demo" leads to the same account
  // and its devices.
  for (auto& [id, a] : accounts_)
    if (a.channel == "telegram" && a.name == user) found = &a;
  if (!found) {
    found = &newAccount("telegram");
    found->name = user;
  }
  it->second.accountId = found->id;
  log_("messenger sign-in " + nonce + " confirmed for " + user);
  return {200, Json{{"ok", true}, {"account", found->id}}};
}

Reply Backend::loginPow() {
  std::lock_guard lock(mu_);
  const std::string token = randomHex(16);
  puzzles_[token] = Puzzle{Clock::now(), settings_.powBits};
  return {200, Json{{"token", token}, {"bits", settings_.powBits}}};
}

Reply Backend::loginEmail(const Json& body) {
  const std::string email = lower(trimmed(field(body, "email")));
  const auto at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) return fail(400, "Проверьте адрес почты");
  const Json pow = body.value("pow", Json::object());
  if (!pow.is_object()) return fail(400, "Проверка не пройдена, попробуйте ещё раз");
  const std::string token = field(pow, "token");
  const std::string nonce = field(pow, "nonce");
  std::lock_guard lock(mu_);
  const auto puzzle = puzzles_.find(token);
  if (puzzle == puzzles_.end() || Clock::now() - puzzle->second.issued > kPuzzleLife) {
    return fail(400, "Проверка устарела, попробуйте ещё раз");
  }
  // A wrong solution leaves the puzzle in place, so the client may try another nonce with the same
  // token until it expires.
  if (!proofOfWorkHolds(token, nonce, puzzle->second.bits)) {
    return fail(400, "Проверка не пройдена, попробуйте ещё раз");
  }
  puzzles_.erase(puzzle);  // one solution buys one code
  const std::string code = randomCode(6, "0123456789");
  // A new request replaces the earlier code for this address and sets the count of attempts back
  // to 0.
  mailCodes_[email] = MailCode{code, Clock::now(), 0};
  log_("e-mail code for " + email + ": " + code);
  return {200, Json{{"ok", true}}};
}

Reply Backend::loginCode(const Json& body) {
  const std::string email = lower(trimmed(field(body, "email")));
  const std::string code = trimmed(field(body, "code"));
  std::lock_guard lock(mu_);
  const auto it = mailCodes_.find(email);
  if (it == mailCodes_.end() || Clock::now() - it->second.sent > kMailCodeLife) {
    return fail(400, "Код устарел, запросите новый");
  }
  if (it->second.code != code) {
    // Four wrong codes get "wrong code"; the fifth erases the entry, after which even the right
    // code is refused and a new one must be requested.
    if (++it->second.attempts >= kMailCodeAttempts) {
      mailCodes_.erase(it);
      return fail(400, "Слишком много попыток, запросите новый код");
    }
    return fail(400, "Неверный код");
  }
  mailCodes_.erase(it);
  Account* found = nullptr;
  for (auto& [id, a] : accounts_)
    if (a.channel == "email" && a.email == email) found = &a;
  if (!found) {
    found = &newAccount("email");
    found->email = email;
  }
  return {200, Json{{"token", newSession(found->id)}}};
}

Reply Backend::loginInvite(const Json& body) {
  const std::string code = field(body, "code");
  std::lock_guard lock(mu_);
  const auto it = invitations_.find(code);
  if (it == invitations_.end() || Clock::now() - it->second.made > kInvitationLife ||
      !accounts_.count(it->second.accountId)) {
    return fail(400, "Код не найден или уже использован");
  }
  const Account& inviter = accounts_.at(it->second.accountId);
  // The inviter's access id is never 0, so newAccount() makes no access of its own and the
  // relative shares the state, period and device places. Inserting into a std::map leaves the
  // inviter reference valid.
  Account& relative = newAccount("invite", inviter.accessId);
  relative.family = true;
  relative.name = "близкий " + std::to_string(relative.id);
  invitations_.erase(it);  // one use
  log_("invitation " + code + " used: account " + std::to_string(relative.id) + " joins access " +
       std::to_string(relative.accessId));
  return {200, Json{{"token", newSession(relative.id)}}};
}

Reply Backend::invite(const std::string& session, const std::string& base) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return fail(401, "Войдите снова");
  // Relatives cannot invite, so every invitation comes from an account that has its own access.
  if (a->family) return fail(403, "Приглашать может только владелец доступа");
  // The alphabet leaves out I, O, 0 and 1, which are easily confused when a code is read aloud or
  // typed.
  const std::string code = randomCode(8, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  invitations_[code] = Invitation{a->id, Clock::now()};
  log_("invitation code " + code + " made by account " + std::to_string(a->id));
  return {200, Json{{"link", base + "/app/"}, {"code", code}}};
}

}  // namespace devbackend
