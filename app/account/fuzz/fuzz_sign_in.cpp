// Any body as a sign-in answer, through the answer's decoding: the puzzle is refused with a
// text or asks for a number of zero bits a digest can have, the token, nonce and link are
// taken only as non-empty strings, and only an http or https address with a host counts as a
// link the system may open.
#include <cstdlib>

#include <QUrl>

#include "account/pow_puzzle.h"
#include "account/proof_of_work.h"
#include "account/sign_in_answer.h"
#include "appcore/api_answer.h"

using namespace quarlo;
using namespace quarlo::account;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
  const app::ApiResult r = app::decodeAnswer(200, body);
  if (!r.ok()) return 0;

  const PowPuzzleReading puzzle = readPowPuzzle(r.value);
  if (puzzle.error.isEmpty()) {
    check(puzzle.puzzle.bits >= 0 && puzzle.puzzle.bits <= kMaxPowBits);
    check(r.value.contains("token") && !r.value["token"].is_null());
  } else {
    check(puzzle.error == app::kUnreadableAnswer || puzzle.error == kImpossiblePuzzleMessage);
  }

  for (const char* key : {"token", "nonce", "link"}) {
    const auto text = textMember(r.value, key);
    if (!text) continue;
    check(!text->isEmpty() && r.value[key].is_string());
    check(text->toStdString() == r.value[key].get<std::string>());
  }
  if (const auto link = textMember(r.value, "link"); link && isWebLink(*link)) {
    const QUrl url(*link);
    const QString scheme = url.scheme().toLower();
    check((scheme == u"https" || scheme == u"http") && !url.host().isEmpty());
  }
  return 0;
}
