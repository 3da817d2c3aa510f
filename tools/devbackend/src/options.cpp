/*
 * Turns the command line into an Options value or one error text, and holds the text that --help
 * prints. parseOptions walks the arguments once: each flag writes its setting into a local Options
 * and leaves its outcome in one error variable, and the first error ends the walk. The helpers
 * parseListen and number check the values that need parsing. Rules that depend on several flags
 * wait until the walk is over, and the peer file is read last, so a bad flag is reported before
 * that file is opened. main prints the error and exits with 2.
 */
#include "options.h"

#include <fstream>
#include <sstream>

namespace devbackend {
namespace {

// Splits the value of --listen into host and port. An empty Error means success. Host and port are
// stored only after both pass, so a refused value leaves the Options as they were.
quarlo::Error parseListen(const std::string& text, Options& o) {
  std::string host;
  std::string port;
  // Brackets mark off a V6 host, whose own colons would otherwise blur where the port starts.
  // "[::1]:8443" has its closing bracket at index 4, so the host is the three characters "::1" and
  // the port text starts at index 6. The host is stored without brackets; main puts them back when
  // it logs the address.
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    // The length test refuses "[::1]", where nothing follows the bracket, and comes before the
    // character after the bracket is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return quarlo::Error("--listen wants HOST:PORT or [V6]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon is the separator, so any earlier colon stays in the host.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return quarlo::Error("--listen wants HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so a non-zero *end means trailing text, as
  // in "80x". Empty port text has to be tested separately: it would convert to 0 with nothing left
  // over and pass as a request for a free port. Numbers too large for a long come back as the
  // largest long and fail the range test.
  if (host.empty() || port.empty() || *end || n < 0 || n > 65535) return quarlo::Error("bad --listen " + text);
  o.host = host;
  o.port = static_cast<int>(n);
  return {};
}

// Reads a whole decimal number within lo to hi, both included. The error names the flag and the
// range, so "--pow-bits 41" gives "--pow-bits wants a number from 0 to 40". The callers' limits
// all fit an int, which keeps the cast below from losing anything.
quarlo::Result<int> number(const std::string& flag, const std::string& text, int lo, int hi) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || n < lo || n > hi) {
    return quarlo::Error(flag + " wants a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<int>(n);
}

}  // namespace

// The result points to a string literal: it lasts for the whole run and is not to be freed. A
// closing parenthesis directly followed by a double quote would end the raw string, so the text
// must not contain that pair. The defaults quoted here (ok, 3, 15, 1.1.25:1003) are typed by hand
// and have to change together with those in Settings.
const char* helpText() {
  return R"(devbackend: development stand-in for the Quarlo backend (HTTPS, state in memory)

usage: devbackend --listen HOST:PORT [options]

  --listen HOST:PORT     address to serve on; port 0 picks a free one (the log says which)
  --cert FILE --key FILE PEM certificate and key; without them a self-signed certificate
                         for localhost, 127.0.0.1, ::1 and HOST is made at start
  --cert-out FILE        write the certificate in use (PEM) here, for clients to trust
  --peer FILE            tunnel parameters the devices get (JSON, below)
  --tunnel-source CIDR   requests from these sources came through the tunnel: "/vb/api/check"
                         answers "via":"vpn" for them (repeatable; e.g. the peer's client net)
  --state STATE          access state of new accounts: ok, wait, none, expired, paused (ok)
  --max-devices N        device places of a new access (3)
  --pow-bits N           zero bits the sign-in proof of work must reach (15)
  --installer FILE       the installer the release description offers (a made-up file of
                         a little over 6 MiB when not given)
  --release VERSION:BUILD  the release description's version and build (1.1.25:1003)
  --help                 this text

Pointing the tunnel at a peer. The --peer file is one JSON object; every key is optional
except "public_key":
  {
    "public_key": "<peer's WireGuard public key, base64>",
    "endpoint": "10.7.0.1:51820",            the address the configuration text names
    "preshared_key": "<base64>",
    "client_private_key": "<base64>",        every device gets this key (the peer then needs
                                             one [Peer] entry); without it each device gets
                                             its own key, listed in the log and /dev/state
    "client_address": "10.66.0.2/32",        every device gets this address; else one each
    "address_pool": "10.66.0.0/24",          from this pool (.2, .3, ...)
    "dns": ["10.66.0.1"], "dns_ads": [...], "dns_kids": [...]   by the device's protection mode
    "allowed_ips": "0.0.0.0/0, ::/0", "allowed_ips_lan": "...", "mtu": 1280,
    "obfuscation": {"Jc": 4, "Jmin": 40, "Jmax": 70, "S1": 0, "S2": 0, "H1": 1, "H2": 2, "H3": 3, "H4": 4},
    "ports": [51821, 51822],                 spare ports of the primary tunnel
    "fb": {"host": "10.7.0.1", "port": 8443, "pub": "...", "sid": "", "sni": "...", "id": "..."},
    "turn": null, "hint": null,              "hint": "fb" asks the app to start on the fallback
    "probe": {"every": 21600, "targets": [{"id": "a", "host": "10.7.0.1", "port": 443}]},
    "servers": [{"n": 1, "ms": 42, "endpoint": "10.7.0.1:51820"}, {"n": 2, "ms": 87}]
  }
The same object can be posted to /dev/peer while the server runs.

The settings calls answer as the real backend does: /vb/api/direct keeps the lines of "sites"
trimmed, in lower case, without scheme or path, and drops blank lines, names that are no site
and repeats (the first stays), then answers that stored list as "sites"; /vb/api/server
answers a "msg" for the user; /vb/api/support numbers its tickets from 17 and keeps "text",
"app" and "diag" for /dev/state; /vb/api/invite answers "link" and a one-time "code".

Sign-in without a messenger or a mailbox: the log prints, for each messenger sign-in, the
URL that confirms it (/dev/confirm?nonce=...; &name=NAME picks the messenger user), and for
each e-mail sign-in the code that would have been mailed.

Control interface (same server, JSON bodies). It has no login: listen on loopback or inside a
test's own network namespace only.
  POST /dev/account {"session": TOKEN | "account": ID, "state": "ok|wait|full|none|expired|paused",
                     "until": SECONDS, "max_devices": N, "end_session": true,
                     "family": true|false, "channel": "telegram|email|...", "email": "...", "name": "..."}
                    "full" takes every device of the access away from its installation;
                    family, channel, e-mail and name are what /vb/api/me reports (an empty
                    "name" reports none)
  POST /dev/fail    {"path": "/vb/api/app", "status": 500, "error": "text" | "body": "raw",
                     "content_type": "text/html", "stall_ms": 3000, "times": 1,
                     "headers": {"Location": "https://..."}}
                    {"path": ..., "clear": true}   {"clear_all": true}
  POST /dev/peer    tunnel parameters, as the --peer file
  POST /dev/release {"version": "1.1.26", "build": 1004, "pct": 30, "installer_size": BYTES,
                     "size": N, "sha256": "...", "url": "...", "pad": BYTES}
                    installer_size: a made-up installer of that size (without --installer);
                    size, sha256, url: announced instead of the installer's own (null: its own);
                    pad: the description grows by that many bytes
  POST /dev/installer {"extra_bytes": N, "cut_at": OFFSET, "range": "honour|ignore|whole_past_start",
                       "hold_ms": MS, "stall_at": OFFSET, "stall_ms": MS, "times": N}   {"clear": true}
                    how the installer is served: N more bytes than the file after a whole-file
                    answer; the connection cut at a file offset; Range ignored (200 with the
                    whole file), or only for ranges not starting at 0; the status line held
                    back; the body paused at a file offset. "times": the answers these touch
                    before they clear (every answer when left out)
  GET  /dev/state   accounts, devices (with their public keys), support tickets, probes
  GET  /dev/requests[?path=/vb/api/app]   the last requests with their query and headers
  POST /dev/requests/clear
)";
}

// When a flag is repeated the last value wins, except for --tunnel-source, which adds to a list.
quarlo::Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  bool listenGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the flag's value and moves the loop index past it, so the loop
    // does not read it as a flag. The value is taken whatever it looks like: in "--cert --key
    // k.pem" the certificate path becomes "--key", and "k.pem" is then refused as an unknown
    // argument.
    auto value = [&](std::string& out) -> quarlo::Error {
      if (i + 1 >= argc) return quarlo::Error(arg + " wants a value");
      out = argv[++i];
      return {};
    };
    std::string v;
    quarlo::Error e;
    if (arg == "--help" || arg == "-h") {
      // Returns at once, so help works without --listen and later arguments are not looked at. A
      // bad argument before it is still reported first.
      o.help = true;
      return o;
    } else if (arg == "--listen") {
      // The assignment inside the condition keeps the error of a missing value; parsing starts
      // only when a value was there.
      if (!(e = value(v))) e = parseListen(v, o);
      listenGiven = true;
    } else if (arg == "--cert") {
      e = value(o.certPath);
    } else if (arg == "--key") {
      e = value(o.keyPath);
    } else if (arg == "--cert-out") {
      e = value(o.certOut);
    } else if (arg == "--peer") {
      e = value(o.peerFile);
    } else if (arg == "--tunnel-source") {
      if (!(e = value(v))) o.settings.tunnelSources.push_back(v);
    } else if (arg == "--state") {
      if (!(e = value(v))) {
        // "full" is refused here although an access can have that state; the help text offers it
        // only through /dev/account.
        if (v != "ok" && v != "wait" && v != "none" && v != "expired" && v != "paused") {
          e = quarlo::Error("--state wants ok, wait, none, expired or paused");
        }
        o.settings.initialState = v;
      }
    } else if (arg == "--max-devices") {
      if (!(e = value(v))) {
        auto n = number(arg, v, 0, 1000);
        // The number is copied even after a failure. That does no harm, because the test at the
        // end of the loop body returns the error and drops the Options.
        e = n.error;
        o.settings.maxDevices = n.value;
      }
    } else if (arg == "--pow-bits") {
      if (!(e = value(v))) {
        auto n = number(arg, v, 0, 40);
        e = n.error;
        o.settings.powBits = n.value;
      }
    } else if (arg == "--installer") {
      e = value(o.settings.installerPath);
    } else if (arg == "--release") {
      if (!(e = value(v))) {
        // The first colon splits version from build: "1.1.25:1003" gives "1.1.25" and 1003. A
        // colon at index 0 would mean an empty version. An empty build, or a second colon within
        // it, is refused by number.
        const auto colon = v.find(':');
        if (colon == std::string::npos || colon == 0) {
          e = quarlo::Error("--release wants VERSION:BUILD");
        } else {
          auto n = number(arg, v.substr(colon + 1), 0, 1 << 30);
          e = n.error;
          o.settings.releaseVersion = v.substr(0, colon);
          o.settings.releaseBuild = n.value;
        }
      }
    } else {
      e = quarlo::Error("unknown argument " + arg + " (see --help)");
    }
    if (e) return e;
  }
  if (!listenGiven) return quarlo::Error("--listen HOST:PORT is required (see --help)");
  // The two emptiness tests differ exactly when one path is given without the other. With both
  // empty, main makes a self-signed certificate.
  if (o.certPath.empty() != o.keyPath.empty()) return quarlo::Error("--cert and --key go together");
  // Without --peer the tunnel keeps the defaults set in Settings. Errors from parsing and from
  // fromJson get the file name in front, so the user sees which file is meant.
  if (!o.peerFile.empty()) {
    std::ifstream in(o.peerFile);
    if (!in) return quarlo::Error("cannot read " + o.peerFile);
    std::stringstream text;
    text << in.rdbuf();
    Json j;
    try {
      j = Json::parse(text.str());
    } catch (const std::exception& ex) {
      return quarlo::Error(o.peerFile + ": " + ex.what());
    }
    auto params = TunnelParams::fromJson(j);
    if (!params.ok()) return params.error.wrap(o.peerFile + ": ");
    o.settings.tunnel = params.value;
  }
  return o;
}

}  // namespace devbackend
