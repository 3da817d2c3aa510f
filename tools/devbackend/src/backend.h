#pragma once
// The stand-in backend's state and rules, kept in memory while it runs. HTTP lives in
// server.cpp; every operation here takes parsed input and gives a status and a JSON body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel_params.h"

namespace devbackend {

struct Reply {
  int status = 200;
  Json body = Json::object();
};

struct Device {
  std::string name;   // configuration name, the device's key in the account
  Json label = nullptr;
  std::string install;
  std::string privateKey, publicKey;
  std::string address;
  std::string model;
  DeviceOptions opts;
  int directVersion = 0;
  Json lastApp = nullptr;  // the last "/vb/api/app" body, for tests to look at
};

// The paid access: state, period and device places. A relative invited into an account shares
// its owner's access.
struct Access {
  int id = 0;
  std::string state = "ok";  // ok, wait, full, none, expired, paused
  int64_t until = 0;
  int maxDevices = 3;
};

struct Account {
  int id = 0;
  int accessId = 0;
  std::string channel;  // "telegram", "email" or "invite"
  std::string email;
  std::string name;
  bool family = false;
  int server = 0;
  std::vector<Device> devices;
};

struct Settings {
  std::string initialState = "ok";
  int maxDevices = 3;
  int powBits = 15;
  std::string supportBot = "quarlo_help_bot";
  TunnelParams tunnel = TunnelParams::defaults();
  std::vector<std::string> tunnelSources;  // CIDRs whose requests came through the tunnel
  std::string installerPath;               // served under /app/; made up when empty
  std::string releaseVersion = "1.1.25";
  int releaseBuild = 1003;
  int releasePct = 100;
};

class Backend {
 public:
  using Clock = std::chrono::steady_clock;
  using Log = std::function<void(const std::string&)>;

  Backend(Settings settings, Log log);

  // Sign-in.
  Reply loginStart(const std::string& base);
  Reply loginCheck(const std::string& nonce);
  Reply confirm(const std::string& nonce, const std::string& name);
  Reply loginPow();
  Reply loginEmail(const Json& body);
  Reply loginCode(const Json& body);
  Reply loginInvite(const Json& body);

  // Calls with a session.
  Reply app(const std::string& session, const Json& body);
  Reply me(const std::string& session);
  Reply logout(const std::string& session);
  Reply probe(const std::string& session, const Json& body);
  Reply weblink(const std::string& session, const Json& body, const std::string& base);
  Reply label(const std::string& session, const Json& body);
  Reply opts(const std::string& session, const Json& body);
  Reply direct(const std::string& session, const Json& body);
  Reply server(const std::string& session, const Json& body);
  Reply check(const std::string& session, const std::string& remoteAddress);
  Reply support(const std::string& session, const Json& body);
  Reply invite(const std::string& session, const std::string& base);

  // Control interface for tests and the demo.
  Reply controlAccount(const Json& body);
  Reply controlPeer(const Json& body);
  Reply controlState();

 private:
  struct Login {
    Clock::time_point started;
    int accountId = 0;  // set once confirmed
  };
  struct Puzzle {
    Clock::time_point issued;
    int bits = 0;
  };
  struct MailCode {
    std::string code;
    Clock::time_point sent;
    int attempts = 0;
  };
  struct Invitation {
    int accountId = 0;
    Clock::time_point made;
  };

  Account* accountOf(const std::string& session);
  Access& accessOf(const Account& a);
  Account& newAccount(const std::string& channel, int accessId = 0);
  std::string newSession(int accountId);
  Device* deviceByName(Account& a, const std::string& name);
  int devicesInAccess(int accessId) const;
  quarlo::Result<Device> newDevice(const std::string& install, const std::string& model);
  Json deviceAnswer(const Account& a, const Device& d) const;
  Json meOf(const Account& a);

  Settings settings_;
  Log log_;
  std::mutex mu_;
  int nextId_ = 1;
  int deviceCounter_ = 0;
  int nextTicket_ = 17;
  std::map<int, Account> accounts_;
  std::map<int, Access> accesses_;
  std::map<std::string, int> sessions_;
  std::map<std::string, Login> logins_;
  std::map<std::string, Puzzle> puzzles_;
  std::map<std::string, MailCode> mailCodes_;
  std::map<std::string, Invitation> invitations_;
  Json tickets_ = Json::array();
  Json probes_ = Json::array();
};

bool inCidr(const std::string& address, const std::string& cidr);

}  // namespace devbackend
