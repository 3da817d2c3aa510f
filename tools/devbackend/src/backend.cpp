// Accounts, devices and the calls a signed-in app makes.
#include "backend.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <arpa/inet.h>

#include "crypto.h"
#include "reply_helpers.h"

namespace devbackend {
namespace {

// The states controlAccount accepts. "full" is special: it is turned into cleared installations
// and a lowered place limit rather than stored in the access.
const std::set<std::string> kStates = {"ok", "wait", "full", "none", "expired", "paused"};

Reply unauthorized() { return fail(401, "Войдите снова"); }

// Unix time in whole seconds, the unit of Access::until.
int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A site the user may list: a host name of letters, digits, hyphens and dots.
bool plausibleSite(const std::string& s) {
  // The empty check comes first because front() and back() below need at least one character. A
  // name without a dot, such as "localhost", is refused.
  if (s.empty() || s.size() > 253 || s.find('.') == std::string::npos) return false;
  if (s.front() == '.' || s.back() == '.' || s.front() == '-') return false;
  // The lambda takes unsigned char because std::isalnum is undefined for the negative values a
  // plain char may hold. A port is refused here too, since ':' is not in the accepted set.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

// Tells whether an address lies in a network by comparing their leading bits. The network's family
// decides how the address is parsed, so an IPv6 address never matches an IPv4 network. Text that
// parses as neither family gives false.
bool inCidr(const std::string& address, const std::string& cidr) {
  const auto slash = cidr.find('/');
  // Without a slash, find gives npos and substr takes the whole text, so a bare address works as a
  // network of one host.
  const std::string net = cidr.substr(0, slash);
  unsigned char a[16], n[16];
  int family = AF_INET, size = 4;
  if (inet_pton(AF_INET, net.c_str(), n) != 1) {
    family = AF_INET6;
    size = 16;
    if (inet_pton(AF_INET6, net.c_str(), n) != 1) return false;
  }
  std::string addr = address;
  if (family == AF_INET && addr.rfind("::ffff:", 0) == 0) addr = addr.substr(7);
  if (inet_pton(family, addr.c_str(), a) != 1) return false;
  int bits = size * 8;
  // Clamping keeps the prefix length within the address, so the loop below cannot need more bytes
  // than were parsed.
  if (slash != std::string::npos) bits = std::clamp(std::atoi(cidr.c_str() + slash + 1), 0, size * 8);
  for (int i = 0; i < size && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

Backend::Backend(Settings settings, Log log) : settings_(std::move(settings)), log_(std::move(log)) {}

// Resolves a session token to its account in two steps, token to id and id to account. Null covers
// an empty token, an unknown one and an id without an account. It takes no lock, so the caller
// must hold mu_ for as long as it uses the pointer.
Account* Backend::accountOf(const std::string& session) {
  if (session.empty()) return nullptr;
  const auto it = sessions_.find(session);
  if (it == sessions_.end()) return nullptr;
  const auto a = accounts_.find(it->second);
  return a == accounts_.end() ? nullptr : &a->second;
}

// at() throws on an unknown id, so this relies on accessId naming an entry in accesses_.
Access& Backend::accessOf(const Account& a) { return accesses_.at(a.accessId); }

// Creates an account, with a fresh access when accessId is 0. Any other value joins an existing
// access, whose state, end time and device places are then shared between the accounts; that id
// must already be in accesses_.
Account& Backend::newAccount(const std::string& channel, int accessId) {
  Account a;
  a.id = nextId_++;
  a.channel = channel;
  if (!accessId) {
    Access access;
    // Accounts and accesses draw from one counter, so with nextId_ at 5 the account gets 5 and its
    // new access gets 6.
    access.id = nextId_++;
    access.state = settings_.initialState;
    // A new access runs for 30 days, 2,592,000 seconds from now.
    access.until = nowSeconds() + 30 * 24 * 3600;
    access.maxDevices = settings_.maxDevices;
    accessId = access.id;
    accesses_[access.id] = access;
  }
  a.accessId = accessId;
  log_("account " + std::to_string(a.id) + " created (" + channel + ")");
  // The assignment yields the entry in accounts_, so the returned reference does not point at the
  // local copy.
  return accounts_[a.id] = a;
}

// Adds a token without touching the account's other ones, so an account can be signed in several
// times and logout ends just the session it is given.
std::string Backend::newSession(int accountId) {
  const std::string token = randomHex(24);
  sessions_[token] = accountId;
  return token;
}

Device* Backend::deviceByName(Account& a, const std::string& name) {
  for (auto& d : a.devices)
    if (d.name == name) return &d;
  return nullptr;
}

// Places belong to the access, not the account: two accounts on one access with 2 and 1 devices
// use 3 places.
int Backend::devicesInAccess(int accessId) const {
  int n = 0;
  for (const auto& [id, a] : accounts_)
    if (a.accessId == accessId) n += static_cast<int>(a.devices.size());
  return n;
}

// Builds a device but does not attach it to an account; app() does that after checking the result.
// The number taken from deviceCounter_ is used up even when key generation fails.
quarlo::Result<Device> Backend::newDevice(const std::string& install, const std::string& model) {
  Device d;
  const int n = deviceCounter_++;
  d.name = "pc-" + randomHex(3);
  d.install = install;
  d.model = model;
  const auto& t = settings_.tunnel;
  // A configured private key is given to each new device, with the public key derived from it so
  // the pair stays consistent. Otherwise the device gets its own pair.
  if (!t.clientPrivateKey.empty()) {
    d.privateKey = t.clientPrivateKey;
    d.publicKey = x25519Public(t.clientPrivateKey);
  } else {
    auto key = newX25519();
    if (!key.ok()) return key.error;
    d.privateKey = key.value.privateKey;
    d.publicKey = key.value.publicKey;
  }
  // A fixed client address wins over the pool. In the pool, the device's number picks the address,
  // and the counter runs across all accounts.
  d.address = t.clientAddress.empty() ? poolAddress(t.addressPool, n) : t.clientAddress;
  log_("device " + d.name + " (" + model + ") public key " + d.publicKey + " address " + d.address);
  return d;
}

// Builds the "ok" answer from the current tunnel settings and the device's own key, address and
// options. Changes made through opts, direct, server or controlPeer therefore reach a device with
// its next app() call.
Json Backend::deviceAnswer(const Account& a, const Device& d) const {
  const auto& t = settings_.tunnel;
  // The general endpoint is the fallback. It stays when the account's server number is 0 and
  // unlisted, when the chosen server has left the list, or when its entry has no text endpoint.
  std::string endpoint = t.endpoint;
  for (const auto& s : t.servers) {
    if (s.is_object() && s.value("n", Json()) == Json(a.server) && s.contains("endpoint") && s["endpoint"].is_string()) {
      endpoint = s["endpoint"].get<std::string>();
    }
  }
  Json answer{{"state", "ok"}, {"name", d.name}};
  answer["conf"] = configurationText(t, d.privateKey, d.address, d.opts, endpoint);
  answer["until"] = accesses_.at(a.accessId).until;
  answer["ports"] = t.ports;
  answer["fb"] = t.fb;
  answer["turn"] = t.turn;
  // The version is "d" plus a counter that direct() raises with each saved list, so a client can
  // notice a change without comparing the sites.
  answer["direct"] = Json{{"nets", d.opts.direct}, {"v", "d" + std::to_string(d.directVersion)}};
  answer["hint"] = t.hint;
  answer["probe"] = t.probe;
  return answer;
}

// Finds or creates the device for an installation and answers with its configuration or the reason
// there is none. The order matters: the installation's own device is looked up first, then a
// requested takeover, and a new device is made only if both left nothing, the access is "ok" and a
// place is free. A known device is thus served even when all places are taken.
Reply Backend::app(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  const std::string install = field(body, "install");
  // Devices that lost their installation hold an empty one, so an empty value here would match
  // them.
  if (install.empty()) return fail(400, "Нет идентификатора установки");
  const Access& access = accessOf(*a);
  const std::string wanted = field(body, "name");

  Device* device = nullptr;
  for (auto& d : a->devices)
    if (d.install == install) device = &d;
  // Skipped when the installation already holds the device it names, so repeating a takeover
  // request changes nothing.
  if (!wanted.empty() && (!device || device->name != wanted)) {
    // Taking over a listed device moves its place to this installation.
    Device* taken = deviceByName(*a, wanted);
    if (!taken) return fail(404, "Устройство не найдено");
    // The old device must let go of the installation first, or two devices would carry the same
    // one and the lookup above would be ambiguous.
    if (device) device->install.clear();
    taken->install = install;
    device = taken;
    log_("device " + taken->name + " taken over by installation " + install);
  }
  // Counted over the whole access. With maxDevices 3 and 3 devices, a new installation gets no
  // place, while one that has a device is not affected.
  const bool placesFull = !device && devicesInAccess(a->accessId) >= access.maxDevices;
  if (access.state == "ok" && !device && !placesFull) {
    auto made = newDevice(install, field(body, "model"));
    if (!made.ok()) return fail(500, made.error.text);
    a->devices.push_back(made.value);
    device = &a->devices.back();
  }
  // Kept whatever the access state is, and shown by controlState as last_app.
  if (device) device->lastApp = body;

  std::string state = access.state;
  // An "ok" access without a device can only mean that no place was free. After this line, "ok"
  // guarantees that device is set, which the dereference below needs.
  if (state == "ok" && !device) state = "full";
  Json answer;
  if (state == "ok") {
    answer = deviceAnswer(*a, *device);
  } else {
    answer = Json{{"state", state}};
    if (device) answer["name"] = device->name;
    if (state == "full") {
      // Lists this account's devices alone, the same set a takeover can pick from, although places
      // are counted over the whole access.
      Json list = Json::array();
      for (const auto& d : a->devices) list.push_back(Json{{"label", d.label}, {"name", d.name}});
      answer["devices"] = list;
    }
  }
  return {200, answer};
}

// Describes the account as the app shows it. The caller must hold mu_. The access appears as the
// single element of "subs", with this account's devices inside it.
Json Backend::meOf(const Account& a) {
  const Access& access = accesses_.at(a.accessId);
  Json confs = Json::array();
  for (const auto& d : a.devices) {
    confs.push_back(Json{{"name", d.name},
                         {"label", d.label},
                         {"opts", Json{{"dns", d.opts.dns}, {"lan", d.opts.lan}, {"direct", d.opts.direct}}}});
  }
  Json me{{"id", a.id}, {"channel", a.channel}};
  if (a.channel == "email") me["email"] = a.email;
  if (!a.name.empty()) me["name"] = a.name;
  me["bot"] = settings_.supportBot;
  me["subs"] = Json::array({Json{{"id", access.id},
                                  {"state", access.state},
                                  {"until", access.until},
                                  {"places", access.maxDevices},
                                  {"confs", confs}}});
  me["servers"] = settings_.tunnel.servers;
  me["server"] = a.server;
  me["family"] = a.family;
  return me;
}

Reply Backend::me(const std::string& session) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  return {200, meOf(*a)};
}

Reply Backend::logout(const std::string& session) {
  std::lock_guard lock(mu_);
  // erase returns the number of removed entries, so one call both checks and ends the session; a
  // second logout with the same token gets 401.
  if (!sessions_.erase(session)) return unauthorized();
  return {200, Json{{"ok", true}}};
}

Reply Backend::probe(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  if (!body.contains("res") || !body["res"].is_array()) return fail(400, "Нет результатов замера");
  // The body is stored whole, but only "res" has been checked, so readers of probes_ cannot count
  // on other fields.
  probes_.push_back(Json{{"account", a->id}, {"body", body}});
  return {200, Json{{"ok", true}}};
}

Reply Backend::weblink(const std::string& session, const Json& body, const std::string& base) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  // A missing target means "home", which adds no fragment to the URL; "devices", for example,
  // would end it with "#devices".
  const std::string to = field(body, "to").empty() ? "home" : field(body, "to");
  // The page opens already signed in; a one-time key stands in for the real page's login.
  const std::string key = randomHex(12);
  return {200, Json{{"url", base + "/lk?k=" + key + (to == "home" ? "" : "#" + to)}}};
}

Reply Backend::label(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  Device* d = deviceByName(*a, field(body, "name"));
  if (!d) return fail(404, "Устройство не найдено");
  const std::string label = trimmed(field(body, "label"));
  // The limit is in bytes: Cyrillic letters take two each in UTF-8, so it allows 80 of them.
  if (label.size() > 160) return fail(400, "Слишком длинное название");
  // An empty label removes the name, stored as null rather than as empty text.
  d->label = label.empty() ? Json(nullptr) : Json(label);
  return {200, Json{{"ok", true}}};
}

Reply Backend::opts(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  Device* d = deviceByName(*a, field(body, "name"));
  if (!d) return fail(404, "Устройство не найдено");
  const std::string dns = field(body, "dns");
  // Both values are checked before either is stored, so a refused request leaves the options as
  // they were.
  if (dns != "std" && dns != "ads" && dns != "kids") return fail(400, "Неизвестный режим защиты");
  const auto lan = body.find("lan");
  if (lan != body.end() && !lan->is_boolean()) return fail(400, "Неверное значение домашней сети");
  d->opts.dns = dns;
  // Leaving "lan" out turns it off; it does not keep the earlier value.
  d->opts.lan = lan != body.end() && lan->get<bool>();
  return {200, Json{{"ok", true}}};
}

// Replaces the device's whole site list with the lines of "sites". Lines that are not plausible
// sites are dropped without an error, and the answer returns the list as kept. Empty text clears
// the list.
Reply Backend::direct(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  Device* d = deviceByName(*a, field(body, "name"));
  if (!d) return fail(404, "Устройство не найдено");
  std::vector<std::string> sites;
  std::istringstream lines(field(body, "sites"));
  for (std::string line; std::getline(lines, line);) {
    std::string s = trimmed(line);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* prefix : {"https://", "http://"})
      if (s.rfind(prefix, 0) == 0) s = s.substr(std::string(prefix).size());
    s = s.substr(0, s.find('/'));
    if (!plausibleSite(s)) continue;
    if (std::find(sites.begin(), sites.end(), s) == sites.end()) sites.push_back(s);
  }
  // Counted after dropping bad lines and duplicates, so 300 lines naming 150 sites pass.
  if (sites.size() > 200) return fail(400, "Слишком много сайтов");
  d->opts.direct = sites;
  ++d->directVersion;
  return {200, Json{{"sites", sites}}};
}

Reply Backend::server(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  const auto n = body.find("n");
  if (n == body.end() || !n->is_number_integer()) return fail(400, "Неверный номер сервера");
  const int chosen = n->get<int>();
  // 0 means automatic choice and is accepted without being in the server list.
  bool known = chosen == 0;
  // An entry without "n" compares as null, which equals no number, so it can never be chosen.
  for (const auto& s : settings_.tunnel.servers)
    if (s.is_object() && s.value("n", Json()) == Json(chosen)) known = true;
  if (!known) return fail(400, "Такого сервера нет");
  a->server = chosen;
  const std::string msg = chosen == 0 ? "Сервер снова выбирается сам"
                                      : "Выбран сервер " + std::to_string(chosen) + ". Подключение обновится само";
  return {200, Json{{"msg", msg}}};
}

// Reports whether the request came through the tunnel, judged by its source address against
// tunnelSources. With no sources configured the answer is "direct". An access in any state but
// "ok" gives an empty "active" list.
Reply Backend::check(const std::string& session, const std::string& remoteAddress) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  const Access& access = accessOf(*a);
  bool viaTunnel = false;
  for (const auto& cidr : settings_.tunnelSources) viaTunnel = viaTunnel || inCidr(remoteAddress, cidr);
  Json active = Json::array();
  if (access.state == "ok") active.push_back(Json{{"id", access.id}, {"until", access.until}});
  return {200, Json{{"active", active}, {"via", viaTunnel ? "vpn" : "direct"}, {"ip", remoteAddress}}};
}

Reply Backend::support(const std::string& session, const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = accountOf(session);
  if (!a) return unauthorized();
  const std::string text = trimmed(field(body, "text"));
  if (text.empty()) return fail(400, "Напишите, что случилось");
  if (text.size() > 20000) return fail(400, "Слишком длинное обращение");
  // Taken after the checks, so refused requests use up no ticket number.
  const int ticket = nextTicket_++;
  tickets_.push_back(Json{{"ticket", ticket}, {"account", a->id}, {"text", text},
                          {"app", body.value("app", Json(nullptr))}, {"diag", body.value("diag", Json(nullptr))}});
  log_("support request " + std::to_string(ticket) + " from account " + std::to_string(a->id) + ": " + text);
  return {200, Json{{"ticket", ticket}}};
}

// Changes an account for a test run and needs no signed-in session. The account is found by
// session first, then by id, so an id still works when the session is unknown. Fields left out of
// the body keep their values.
Reply Backend::controlAccount(const Json& body) {
  std::lock_guard lock(mu_);
  Account* a = nullptr;
  if (body.contains("session")) a = accountOf(field(body, "session"));
  if (!a && body.contains("account") && body["account"].is_number_integer()) {
    const auto it = accounts_.find(body["account"].get<int>());
    if (it != accounts_.end()) a = &it->second;
  }
  if (!a) return fail(404, "no such account");
  Access& access = accessOf(*a);
  std::string shown;
  if (body.contains("state")) {
    const std::string state = field(body, "state");
    if (!kStates.count(state)) return fail(400, "state must be one of ok, wait, full, none, expired, paused");
    shown = state;
    if (state == "full") {
      // No free place: every installation loses its device and must take one over.
      for (auto& [id, other] : accounts_)
        if (other.accessId == access.id)
          for (auto& d : other.devices) d.install.clear();
      // With the limit set to the devices that exist, no place is free, and with the installations
      // cleared nobody has a device. The next app() call then answers "full" by its normal path
      // and a takeover can succeed, which is why the stored state is "ok".
      access.maxDevices = devicesInAccess(access.id);
      access.state = "ok";
    } else {
      access.state = state;
    }
  }
  if (body.contains("until") && body["until"].is_number_integer()) access.until = body["until"].get<int64_t>();
  if (body.contains("max_devices") && body["max_devices"].is_number_integer()) {
    // Applied after the state, so a max_devices sent together with "full" replaces the limit set
    // above and may open places again.
    access.maxDevices = body["max_devices"].get<int>();
  }
  if (body.contains("family")) {
    if (!body["family"].is_boolean()) return fail(400, "family must be true or false");
    a->family = body["family"].get<bool>();
  }
  if (body.contains("channel")) {
    const std::string channel = field(body, "channel");
    if (channel.empty()) return fail(400, "channel must be a non-empty text");
    a->channel = channel;
  }
  if (body.contains("email")) a->email = field(body, "email");
  if (body.contains("name")) a->name = field(body, "name");
  // Comes last because the session may be what identified the account. When the account was found
  // by id alone, there is no token to remove.
  if (body.value("end_session", false)) sessions_.erase(field(body, "session"));
  // For "full" the reply shows the requested word, since the stored state is "ok".
  if (shown.empty()) shown = access.state;
  log_("account " + std::to_string(a->id) + " now " + shown);
  return {200, Json{{"account", a->id}, {"state", shown}, {"until", access.until}}};
}

// Parses before taking the lock and replaces the tunnel settings as a whole, so a body that fails
// to parse changes nothing. Existing devices keep the keys and addresses they were given.
Reply Backend::controlPeer(const Json& body) {
  auto params = TunnelParams::fromJson(body);
  if (!params.ok()) return fail(400, params.error.text);
  std::lock_guard lock(mu_);
  settings_.tunnel = params.value;
  return {200, Json{{"ok", true}}};
}

// Snapshot of the stored data for the test side. It shows the access state as stored, so an access
// forced to "full" appears as "ok" with cleared installations. Sessions appear as a count, without
// their tokens.
Reply Backend::controlState() {
  std::lock_guard lock(mu_);
  Json accounts = Json::array();
  for (const auto& [id, a] : accounts_) {
    Json devices = Json::array();
    for (const auto& d : a.devices) {
      devices.push_back(Json{{"name", d.name}, {"label", d.label}, {"install", d.install},
                             {"public_key", d.publicKey}, {"address", d.address}, {"model", d.model},
                             {"opts", Json{{"dns", d.opts.dns}, {"lan", d.opts.lan}, {"direct", d.opts.direct}}},
                             {"last_app", d.lastApp}});
    }
    const Access& access = accesses_.at(a.accessId);
    accounts.push_back(Json{{"id", a.id}, {"channel", a.channel}, {"email", a.email}, {"name", a.name},
                            {"family", a.family}, {"access", access.id}, {"state", access.state},
                            {"until", access.until}, {"server", a.server}, {"devices", devices}});
  }
  return {200, Json{{"accounts", accounts}, {"tickets", tickets_}, {"probes", probes_},
                    {"sessions", sessions_.size()}}};
}

}  // namespace devbackend
