/*
 * Passes plain text to and from the application's clipboard; without a clipboard, writing does
 * nothing and reading gives an empty string.
 */
#include "clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quarlo::look {

void Clipboard::put(const QString& text) {
  if (QClipboard* board = QGuiApplication::clipboard()) board->setText(text, QClipboard::Clipboard);
}

QString Clipboard::read() {
  QClipboard* board = QGuiApplication::clipboard();
  return board ? board->text(QClipboard::Clipboard) : QString();
}

}  // namespace quarlo::look
