#pragma once
#include "relay.h"

struct tcp_pcb;
struct pbuf;

namespace proxy {

class TcpSession final : public Session {
 public:
  TcpSession(tcp_pcb* pcb, bool sniffHttp, bool sniffTls);
  ~TcpSession() override;  // a pcb still attached is reset

  void attach();
  void disown() { pcb_ = nullptr; }
  void pump() override;
  void expire(SteadyClock::time_point now) override;
  size_t buffered() const override;

 private:
  static int8_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t err);
  static int8_t onSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void onError(void* arg, int8_t err);

  void detach();
  void stage();
  void sniff(const uint8_t* data, size_t len);
  bool moveUp(uint32_t& want);
  bool moveDown(uint32_t& want);
  bool flushDown(bool& wrote);
  void fail(const std::string& why) override;

  tcp_pcb* pcb_;          // none once the stack let go of the connection
  pbuf* inbox_ = nullptr; // client bytes the staging buffer had no room for yet
  bool clientFin_ = false, upShut_ = false;
  std::vector<uint8_t> down_;  // server bytes the stack had no room for
  size_t downSent_ = 0;
  bool serverFin_ = false, downShut_ = false;
  bool sniffHttp_, sniffTls_;
  bool sniffDone_ = false;
  std::vector<uint8_t> sniffed_;
};

}  // namespace proxy
