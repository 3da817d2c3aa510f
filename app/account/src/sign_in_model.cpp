/*
 * Runs the sign-in screen's three ways in: confirming in the messenger, a code sent by e-mail, and
 * an invitation code. Each is refused while busy_ is set or before setUp has created the client,
 * and each successful one ends in finishWith, which emits signedIn with the token. The messenger
 * way opens a link and polls until a token, a 410 answer or the time limit. The e-mail way takes
 * two submits: the first solves a puzzle to have a code sent, the second sends that code.
 */
#include "account/sign_in_model.h"

#include <QUrl>

#include "account/invite_code.h"
#include "account/sign_in_answer.h"
#include "account/pow_puzzle.h"
#include "account/proof_of_work.h"
#include "thread_name.h"

namespace quarlo::account {
namespace {

using app::ApiResult;
using app::Json;
using app::kUnreadableAnswer;

const QString kConfirmInBot = QStringLiteral("В боте нажмите «Да, войти». Приложение откроет доступ само.");
const QString kNoNetwork = QStringLiteral("Нет связи. Проверьте интернет и попробуйте ещё раз");
const QString kTimedOut = QStringLiteral("Время вышло, нажмите ещё раз");
const QString kNeedEmail = QStringLiteral("Укажите почту");
const QString& kUnreadable = kUnreadableAnswer;
const QString kSearchFailed = QStringLiteral("Не удалось пройти проверку, попробуйте ещё раз");
constexpr int kGone = 410;


}  // namespace

SignInModel::SignInModel(QObject* parent) : QObject(parent) {}

// Built from C++ with its services at hand, the model sets itself up at once instead of waiting
// for componentComplete.
SignInModel::SignInModel(app::AppServices* services, QObject* parent) : QObject(parent), services_(services) {
  complete_ = true;
  setUp();
}

SignInModel::~SignInModel() {
  // A search still running for this screen is of no use to anyone now.
  stopSearch_->store(true);
}

void SignInModel::setServices(QObject* services) {
  // An object of another type casts to null, and setUp then falls back to the product settings,
  // the desktop link opener and the system clock.
  auto* given = qobject_cast<app::AppServices*>(services);
  if (given == services_) return;
  // An attempt in progress keeps the services it started with.
  if (busy_) return;
  services_ = given;
  emit servicesChanged();
  if (complete_) setUp();
}

void SignInModel::componentComplete() {
  complete_ = true;
  if (!api_) setUp();
}

void SignInModel::setUp() {
  // Static because links_ keeps its address, which has to stay valid for as long as any model uses
  // it.
  static app::DesktopLinkOpener desktop;
  apiSettings_ = services_ ? services_->apiSettings() : app::ApiSettings::product();
  links_ = services_ ? &services_->links() : &desktop;
  clock_ = services_ ? &services_->clock() : &app::AppClock::system();
  // This screen's own client: nobody is signed in while it is shown.
  api_.emplace(QString(), apiSettings_);
  worker_ = std::make_unique<app::OffThread>(this);
}

bool SignInModel::polling() const { return pollTimer_ && pollTimer_->active(); }

void SignInModel::setEmailText(const QString& v) { assign(emailText_, v, &SignInModel::emailTextChanged); }
void SignInModel::setCodeText(const QString& v) { assign(codeText_, v, &SignInModel::codeTextChanged); }

void SignInModel::setInviteText(const QString& v) {
  const QString text = inviteFieldText(v);
  // The field may hold more than the model keeps (a ninth letter): then it is told to show ours.
  if (text == inviteText_ && text != v) emit inviteTextChanged();
  assign(inviteText_, text, &SignInModel::inviteTextChanged);
}

void SignInModel::setBusy(bool v) { assign(busy_, v, &SignInModel::busyChanged); }
void SignInModel::setMessage(const QString& v) { assign(message_, v, &SignInModel::messageChanged); }
void SignInModel::setCodeSent(bool v) { assign(codeSent_, v, &SignInModel::codeSentChanged); }
void SignInModel::setWorking(bool v) { assign(working_, v, &SignInModel::workingChanged); }
void SignInModel::setPollInFlight(bool v) { assign(pollInFlight_, v, &SignInModel::pollChanged); }

// Any name other than "email" or "invite" clears both flags, which leaves the messenger tab.
void SignInModel::chooseTab(const QString& tab) {
  const bool email = tab == u"email";
  const bool invite = tab == u"invite";
  if (email != emailMode_ || invite != inviteMode_) {
    emailMode_ = email;
    inviteMode_ = invite;
    emit tabChanged();
  }
  setMessage(QString());
}

void SignInModel::finishWith(const QString& token) {
  // Queued, so the reply handler runs to its end, including setBusy(false) in finishWithAnswer,
  // before a signedIn handler can react.
  QMetaObject::invokeMethod(this, [this, token] { emit signedIn(token); }, Qt::QueuedConnection);
}

// ---- Messenger ----

void SignInModel::startMessenger() {
  if (busy_ || !api_) return;
  setBusy(true);
  setMessage(QString());
  // A new attempt ends the previous one: its poll stops and its outstanding check is dropped.
  if (pollTimer_) stopPoll();
  setPollInFlight(false);
  delete attemptContext_;
  attemptContext_ = new QObject(this);
  // Replies and ticks carry the number they were started with; one from an older attempt no longer
  // matches attempt_ and is ignored.
  const int attempt = ++attempt_;
  api_->post(QStringLiteral("/vb/login/start"), attemptContext_, [this, attempt](ApiResult r) {
    if (attempt != attempt_) return;
    if (!r.ok()) {
      setBusy(false);
      // No answer from either host is the user's network, not something the server said.
      setMessage(r.error->status == 0 ? kNoNetwork : r.error->message);
      return;
    }
    const auto nonce = textMember(r.value, "nonce");
    const auto link = textMember(r.value, "link");
    if (!nonce || !link) {
      setBusy(false);
      setMessage(kUnreadable);
      return;
    }
    nonce_ = *nonce;
    link_ = *link;
    // The nonce is percent-encoded, as a raw "+" or "&" would change the query: "a+b" goes out as
    // "a%2Bb".
    webLink_ = QStringLiteral("https://") + apiSettings_.primaryHost + QStringLiteral("/lk?tv=") +
               QString::fromLatin1(QUrl::toPercentEncoding(nonce_));
    emit linkChanged();
    // A link that fails the check is not opened, but the attempt goes on and webLink_ can still be
    // shown.
    if (isWebLink(*link_)) links_->open(*link_);
    setMessage(kConfirmInBot);

    // busy_ stays set from here on, so no second attempt can start while this one is being polled.
    pollStart_ = clock_->nowSeconds();
    pollTimer_ = clock_->makeTimer(true);
    pollTimer_->start(kPollMs, [this, attempt] { pollTick(attempt); });
    emit pollChanged();
  });
}

void SignInModel::stopPoll() {
  if (pollTimer_) pollTimer_->stop();
  emit pollChanged();
}

void SignInModel::pollTick(int attempt) {
  // One check at a time: while a reply is outstanding, ticks are skipped rather than piling up
  // requests.
  if (pollInFlight_ || attempt != attempt_) return;
  // If the clock is set back the difference turns negative; it then counts as zero. The division
  // below drops part minutes, so 119 seconds is still 1 minute.
  const qint64 elapsed = std::max<qint64>(0, clock_->nowSeconds() - pollStart_);
  if (elapsed / 60 >= kPollMinutes) {
    stopPoll();
    setBusy(false);
    link_.reset();
    webLink_.reset();
    emit linkChanged();
    setMessage(kTimedOut);
    return;
  }
  setPollInFlight(true);
  const QString path = QStringLiteral("/vb/login/check?nonce=") + QString::fromLatin1(QUrl::toPercentEncoding(nonce_));
  api_->get(path, attemptContext_, [this, attempt](ApiResult r) {
    if (attempt != attempt_) return;
    setPollInFlight(false);
    if (r.ok()) {
      // Only a token counts; null (and anything else) means the user has not confirmed yet.
      const auto token = textMember(r.value, "token");
      // A token is taken only while the poll is still active, so signedIn cannot be sent twice for
      // one attempt.
      if (token && polling()) {
        stopPoll();
        finishWith(*token);
      }
      return;
    }
    if (r.error->status == kGone) {
      stopPoll();
      setBusy(false);
      setMessage(r.error->message);
    }
    // Every other failure waits for the next tick.
  });
}

// ---- E-mail ----

void SignInModel::submitEmail() {
  if (busy_ || !api_) return;
  const QString address = emailText_.trimmed();
  if (!address.contains(u'@')) {
    setMessage(kNeedEmail);
    return;
  }
  setBusy(true);
  setMessage(QString());
  // The same button serves both steps, and codeSent_ decides which one this press is.
  if (codeSent_) sendCode(address);
  else requestCode(address);
}

void SignInModel::requestCode(const QString& address) {
  api_->get(QStringLiteral("/vb/login/pow"), this, [this, address](ApiResult r) {
    if (!r.ok()) {
      setMessage(r.error->message);
      setBusy(false);
      return;
    }
    const PowPuzzleReading reading = readPowPuzzle(r.value);
    if (!reading.error.isEmpty()) {
      setMessage(reading.error);
      setBusy(false);
      return;
    }
    setWorking(true);
    const PowPuzzle puzzle = reading.puzzle;
    // The search gets its own copy of the pointer and never touches the model, so the destructor
    // can raise the flag while the search is still running.
    auto stop = stopSearch_;
    worker_->run<Result<PowSolution>>(
        [puzzle, stop] {
          // This thread exists for the search alone.
          nameThisThread(kPowThreadName);
          return solveProofOfWork(puzzle.token, puzzle.bits, *stop, searchThreadsFor(puzzle.bits));
        },
        [this, address, token = puzzle.token](Result<PowSolution> solved) {
          setWorking(false);
          if (!solved.ok()) {
            setMessage(solved.error.code == kPowImpossible ? kImpossiblePuzzleMessage : kSearchFailed);
            setBusy(false);
            return;
          }
          sendSolution(address, token, solved.value.nonce);
        });
  });
}

void SignInModel::sendSolution(const QString& address, const std::string& token, std::uint64_t nonce) {
  Json body = Json::object();
  body["email"] = address.toStdString();
  // The nonce travels as decimal text: it has 64 bits, and a JSON reader that keeps numbers as
  // doubles is exact only up to 2^53.
  body["pow"] = Json{{"token", token}, {"nonce", std::to_string(nonce)}};
  api_->post(QStringLiteral("/vb/login/email"), body, this, [this, address](ApiResult r) {
    if (r.ok()) {
      // From now on submitEmail sends the typed code instead of asking for a new puzzle.
      setCodeSent(true);
      setMessage(QStringLiteral("Код отправлен на ") + address + QStringLiteral(". Нет письма: проверьте «Спам»."));
    } else {
      setMessage(r.error->message);
    }
    setBusy(false);
  });
}

void SignInModel::sendCode(const QString& address) {
  Json body = Json::object();
  body["email"] = address.toStdString();
  body["code"] = codeText_.trimmed().toStdString();
  api_->post(QStringLiteral("/vb/login/code"), body, this, [this](ApiResult r) { finishWithAnswer(std::move(r)); });
}

void SignInModel::finishWithAnswer(ApiResult r) {
  if (!r.ok()) {
    setMessage(r.error->message);
  } else if (const auto token = textMember(r.value, "token")) {
    finishWith(*token);
  } else {
    // Signing in with no token would sign nobody in and still leave this screen.
    setMessage(kUnreadable);
  }
  setBusy(false);
}

void SignInModel::otherEmail() {
  // Puts submitEmail back to its first step; the address stays in the field for editing.
  setCodeSent(false);
  setCodeText(QString());
  setMessage(QString());
}

// ---- Invitation ----

void SignInModel::submitInvite() {
  if (busy_ || !api_) return;
  const QString code = normaliseInviteCode(inviteText_);
  // The length is tested after normalising, on the same text that is sent.
  if (code.size() != kInviteCodeLength) {
    setMessage(kInviteCodeHint);
    return;
  }
  setBusy(true);
  setMessage(QString());
  api_->post(QStringLiteral("/vb/login/invite"), Json{{"code", code.toStdString()}}, this,
             [this](ApiResult r) { finishWithAnswer(std::move(r)); });
}

}  // namespace quarlo::account
