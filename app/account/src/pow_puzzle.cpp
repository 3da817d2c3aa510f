#include "account/pow_puzzle.h"

#include <cmath>

#include "account/proof_of_work.h"

namespace quarlo::account {
namespace {

const QString& kUnreadable = app::kUnreadableAnswer;

}  // namespace

PowPuzzleReading readPowPuzzle(const app::Json& answer) {
  PowPuzzleReading r;
  const auto token = answer.find("token");
  // Without a token there is nothing to solve; hashing "null" would only earn a refusal later.
  if (token == answer.end() || token->is_null()) return {{}, kUnreadable};
  r.puzzle.token = token->is_string() ? token->get<std::string>()
                                      : token->dump(-1, ' ', false, app::Json::error_handler_t::replace);

  const auto bits = answer.find("bits");
  if (bits == answer.end() || bits->is_null()) return r;
  if (!bits->is_number()) return {{}, kUnreadable};
  // A fractional count is cut to its whole part; huge values must not overflow the int.
  const double value = std::trunc(bits->get<double>());
  if (value < 0 || value > kMaxPowBits) return {{}, kImpossiblePuzzleMessage};
  r.puzzle.bits = int(value);
  return r;
}

}  // namespace quarlo::account
