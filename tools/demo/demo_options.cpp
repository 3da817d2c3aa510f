/*
 * Turns the command line into a DemoOptions value or a single error, and holds the help text.
 * Parsing first reads the options one by one, then checks which combinations are allowed, so the
 * order of options doesn't matter to those checks. Nothing is opened or contacted here: file names
 * and addresses are passed on as typed.
 */
#include "demo_options.h"

namespace quarlo::demo {

const char* demoHelpText() {
  return R"(quarlo-demo: the app's core objects, headless, against a running service and backend
usage: quarlo-demo --backend HOST:PORT --ca FILE --backend-log FILE [options]
  --backend HOST:PORT    the development backend (tools/devbackend)
  --ca FILE              its certificate (devbackend --cert-out), trusted besides the system's
  --backend-log FILE     its log: the demo plays the user who opens the confirmation URL of
                         the messenger sign-in that the backend writes there
  --client-ns NAME       network namespace of the service's tunnel, for the ping
  --ping ADDRESS         a host behind the peer, pinged through the tunnel once connected
  --seconds N            disconnect and exit after N seconds connected (default: until
                         Ctrl-C or SIGTERM)
  --keychain-sign-in     only sign in and store the session token in the keychain of the
                         desktop session (what the runner quarlo reads at start), then exit
  --help                 this text
The service is reached over $QUARLO_PIPE by the bridge library libkiv.so, found through the
program's run path. Secrets (the session token, the tunnel configuration) stay in memory for
the run: the product's keychain needs a desktop session with an unlocked keyring. The
preferences go to a temporary folder that is removed at exit.
Exit status: 0 when the tunnel came up, the ping got answers (when asked for) and the tunnel
went down again; 1 on any failure; 2 on a bad command line.
)";
}

quarlo::Result<DemoOptions> parseDemoOptions(const QStringList& args) {
  DemoOptions o;
  // Starts at 1 because the first argument is the program's name.
  for (qsizetype i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      // Help returns before the checks below, so it works without the required options. An error
      // in an argument before it is still reported first.
      return o;
    }
    if (arg == "--keychain-sign-in") {
      o.keychainSignIn = true;
      continue;
    }
    // From here on each option takes a value. This test comes before the name is looked at, so an
    // unknown option in last place is reported as wanting a value.
    if (i + 1 >= args.size()) return quarlo::Error(arg.toStdString() + " wants a value");
    const QString value = args[++i];
    if (arg == "--backend") o.backend = value;
    else if (arg == "--ca") o.caFile = value;
    else if (arg == "--backend-log") o.backendLog = value;
    else if (arg == "--client-ns") o.clientNs = value;
    else if (arg == "--ping") o.pingTarget = value;
    else if (arg == "--seconds") {
      bool ok = false;
      o.seconds = value.toInt(&ok);
      // The upper bound also keeps the later conversion to milliseconds within an int: 86400 *
      // 1000 is 86,400,000.
      if (!ok || o.seconds < 1 || o.seconds > 86400) return quarlo::Error("--seconds wants a number from 1 to 86400");
    } else {
      return quarlo::Error("unknown option " + arg.toStdString());
    }
  }
  if (o.backend.isEmpty() || o.caFile.isEmpty() || o.backendLog.isEmpty()) {
    return quarlo::Error("--backend, --ca and --backend-log are needed (see --help)");
  }
  // Zero seconds can only mean that the option was not given, since parsing rejects a typed 0.
  if (o.keychainSignIn && (!o.pingTarget.isEmpty() || o.seconds)) {
    return quarlo::Error("--keychain-sign-in ends after the sign-in: no --ping or --seconds");
  }
  // The two tests differ exactly when one of the pair is given without the other; both or neither
  // pass.
  if (o.pingTarget.isEmpty() != o.clientNs.isEmpty()) {
    return quarlo::Error("--ping and --client-ns go together");
  }
  return o;
}

}  // namespace quarlo::demo
