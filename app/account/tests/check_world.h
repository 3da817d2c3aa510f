#pragma once
// What the connection check meets in its tests: a plain-HTTP connectivity server of the
// test's own (it answers when and how the test says, and records what it was asked), and
// dnsmasq as the namespace's resolver, naming that server.
#include <functional>
#include <memory>

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include "support/qt_test_env.h"

namespace quarlo::account::testing {

class ConnectivityServer {
 public:
  // The status the next requests get; 0 closes the connection without an answer.
  int status = 204;
  // Runs when a request has arrived, before it is answered (a test moves its clock here).
  std::function<void()> beforeAnswer;
  // While set, requests wait unanswered; answerHeld() lets them go.
  bool hold = false;
  QList<QByteArray> requests;

  explicit ConnectivityServer(const QHostAddress& address = QHostAddress::LocalHost) {
    EXPECT_TRUE(server_.listen(address, 0)) << server_.errorString().toStdString();
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { read(s); });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

  void answerHeld() {
    hold = false;
    const auto waiting = std::move(held_);
    for (const auto& s : waiting)
      if (s) answer(s);
  }

 private:
  void read(QTcpSocket* s) {
    buffers_[s] += s->readAll();
    if (!buffers_[s].contains("\r\n\r\n")) return;
    requests << buffers_.take(s);
    if (beforeAnswer) beforeAnswer();
    if (hold) held_ << QPointer<QTcpSocket>(s);
    else answer(s);
  }
  void answer(QTcpSocket* s) {
    if (status == 0) {
      s->abort();
      return;
    }
    const QByteArray reason = status == 204 ? "No Content" : "OK";
    const QByteArray body = status == 204 ? QByteArray() : QByteArray("<html>portal</html>");
    s->write("HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    s->disconnectFromHost();
  }

  QTcpServer server_;
  QMap<QTcpSocket*, QByteArray> buffers_;
  QList<QPointer<QTcpSocket>> held_;
};

// dnsmasq answering for one name on 127.0.0.1:53 of the test's own namespace.
class Resolver {
 public:
  Resolver(const QString& name, const QString& address, const QString& log) {
    process_.setProgram(QStringLiteral("dnsmasq"));
    process_.setArguments({"-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                           "--listen-address=127.0.0.1", "--address=/" + name + "/" + address,
                           "--user=root", "--group=root", "--pid-file", "--log-facility=" + log});
    process_.setProcessChannelMode(QProcess::ForwardedChannels);
    process_.start();
    EXPECT_TRUE(process_.waitForStarted(5000));
  }
  ~Resolver() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }
  bool running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

}  // namespace quarlo::account::testing
