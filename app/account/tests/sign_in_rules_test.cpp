// The sign-in's small rules: the invitation code as typed and as sent, the puzzle answer, and
// the QR modules decoded back by zbar.
#include <QImage>
#include <gtest/gtest.h>

#include "account/invite_code.h"
#include "account/pow_puzzle.h"
#include "account/qr_matrix.h"
#include "zbar_decode.h"

namespace quarlo::account {
namespace {

using app::Json;

// Runs tables of raw input through the invitation-code and puzzle helpers, then paints an encoded
// QR code and reads it back with a separate decoder. Of the two code helpers, one shapes the text
// in the field and keeps separators, while the other strips them for sending; acceptance depends
// on the length of the stripped result. The tests share no state and can run in any order.
TEST(InviteCode, NormalisesWhatUsersTypeAndOnlyEightCount) {
  struct Case {
    const char* typed;
    const char* code;
    bool accepted;
  };
  const Case cases[] = {
      {"k7m2-p9qx ", "K7M2P9QX", true},
      {"  K7M2 P9QX", "K7M2P9QX", true},
      {"K7M2P9QX", "K7M2P9QX", true},
      {"k7m2p9q", "K7M2P9Q", false},      // seven
      {"k7m2p9qxz", "K7M2P9QXZ", false},  // nine
      {"к7м2р9qx", "729QX", false},      // Cyrillic look-alikes are not the code's letters
      {"--------", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const QString code = normaliseInviteCode(QString::fromUtf8(c.typed));
    EXPECT_EQ(code.toStdString(), c.code) << c.typed;
    EXPECT_EQ(code.size() == kInviteCodeLength, c.accepted) << c.typed;
  }
}

// Letters and digits are counted, not characters: in "ab-cd-ef-gh-ij" the h is the eighth, the
// hyphen after it still passes, and the i is dropped as the ninth.
TEST(InviteCode, FieldShowsCapitalsAndStopsAfterTheEighthLetterOrDigit) {
  struct Case {
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {
      {"k7m2", "K7M2"},
      {"k7m2-p9qx ", "K7M2-P9QX "},  // separators around the eight stay and are dropped when sent
      {"k7m2p9qxz", "K7M2P9QX"},
      {"ab-cd-ef-gh-ij", "AB-CD-EF-GH-"},
  };
  for (const auto& c : cases) EXPECT_EQ(inviteFieldText(QString::fromUtf8(c.typed)).toStdString(), c.shown) << c.typed;
}

// Missing or null bits fall back to 15, and a fraction is cut, so 12.9 gives 12. The accepted
// range is 0 to 256 inclusive, and 1e300 has to be refused before it is narrowed to an int it
// cannot fit.
TEST(PowPuzzle, ReadsTokenAndBitsAndRefusesWhatCannotBeSearched) {
  struct Case {
    const char* answer;
    const char* token;
    int bits;
    const char* error;  // empty: readable
  };
  // Keeps the converted message alive, because the rows below hold raw pointers into it.
  const std::string impossible = kImpossiblePuzzleMessage.toStdString();
  const Case cases[] = {
      {R"({"token":"abc","bits":20})", "abc", 20, ""},
      {R"({"token":"abc"})", "abc", 15, ""},
      {R"({"token":"abc","bits":null})", "abc", 15, ""},
      {R"({"token":"abc","bits":12.9})", "abc", 12, ""},
      {R"({"token":12345,"bits":3})", "12345", 3, ""},  // any value, in its text form
      {R"({"token":{"a":1}})", R"({"a":1})", 15, ""},
      {R"({"token":"abc","bits":0})", "abc", 0, ""},
      {R"({"token":"abc","bits":256})", "abc", 256, ""},
      {R"({"token":"abc","bits":257})", "", 0, impossible.c_str()},
      {R"({"token":"abc","bits":-1})", "", 0, impossible.c_str()},
      {R"({"token":"abc","bits":1e300})", "", 0, impossible.c_str()},
      {R"({"token":"abc","bits":"15"})", "", 0, "Сервер ответил непонятно"},
      {R"({"bits":15})", "", 0, "Сервер ответил непонятно"},
      {R"({"token":null,"bits":15})", "", 0, "Сервер ответил непонятно"},
  };
  for (const auto& c : cases) {
    const auto r = readPowPuzzle(Json::parse(c.answer));
    EXPECT_EQ(r.error.toStdString(), c.error) << c.answer;
    // A refused row's empty token and zero bits are not compared.
    if (r.error.isEmpty()) {
      EXPECT_EQ(r.puzzle.token, c.token) << c.answer;
      EXPECT_EQ(r.puzzle.bits, c.bits) << c.answer;
    }
  }
}

TEST(QrMatrix, ModulesAreWholePixelsCentredAndDecodeBack) {
  const QByteArray text = "https://127.0.0.1:8443/lk?tv=0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const QrMatrix m = encodeQr(text);
  // The smallest QR code is 21 modules wide, and the division below needs a size above zero.
  ASSERT_GT(m.size, 20);
  const int side = 180;
  const QRect first = qrModuleRect(m, side, 0, 0);
  const QRect last = qrModuleRect(m, side, m.size - 1, m.size - 1);
  EXPECT_EQ(first.width(), side / m.size);
  // With 33 modules, for example, each would be 180 / 33 = 5 pixels wide, 165 in all, and the 15
  // left over would split into 7 and 8, hence the tolerance of one.
  EXPECT_LE(std::abs(first.left() - (side - 1 - last.right())), 1);  // centred to the pixel

  // The code on a light square with a 12-pixel margin, as the screen draws it.
  QImage image(side + 24, side + 24, QImage::Format_RGB32);
  // A new QImage starts with uninitialised pixels, and only the dark modules are painted below.
  image.fill(Qt::white);
  for (int y = 0; y < m.size; ++y)
    for (int x = 0; x < m.size; ++x)
      if (m.at(x, y)) {
        const QRect r = qrModuleRect(m, side, x, y).translated(12, 12);
        for (int py = r.top(); py <= r.bottom(); ++py)
          for (int px = r.left(); px <= r.right(); ++px) image.setPixel(px, py, qRgb(0, 0, 0));
      }
  EXPECT_EQ(test::decodeQr(image), text.toStdString());
  EXPECT_EQ(encodeQr(QByteArray()).size, 0);
}

}  // namespace
}  // namespace quarlo::account
