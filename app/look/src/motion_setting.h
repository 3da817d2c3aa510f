#pragma once
// Whether the user asked the system to turn animations off, known to the UI thread without
// ever waiting for the system there: the setting is read once on a thread of its own (the
// desktop's settings portal over D-Bus can take up to its time limit to answer) and again
// whenever the portal says it changed. The environment variable QUARLO_REDUCE_MOTION ("1" or
// "0") overrides the system for kiosks, screenshots and tests.
#include <QObject>

class QThread;

namespace quarlo::look {

class MotionSetting : public QObject {
  Q_OBJECT

 public:
  // The one instance, made on the UI thread at its first use (installLook() makes it early);
  // making it starts the read.
  static MotionSetting& instance();

  // The last value read ("animations on" until the first read has answered), unless
  // QUARLO_REDUCE_MOTION says otherwise now.
  bool animationsDisabled() const;
  bool known() const { return known_; }

 signals:
  // The value became known or changed.
  void changed();

 private slots:
  void onRead(bool disabled);

 private:
  MotionSetting();
  static void stopReading();

  bool disabled_ = false;
  bool known_ = false;
  QThread* reader_ = nullptr;
  QObject* readerObject_ = nullptr;  // lives on reader_
};

}  // namespace quarlo::look
