// The release description, the installer's download with its ranges, and the ordered faults.
#include "release.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "reply_helpers.h"

namespace devbackend {
namespace {

// Upper limit for installer_size and pad, 419430400 bytes, because both are built in memory as one
// string.
constexpr size_t kMaxMadeUp = 400u * 1024 * 1024;
constexpr size_t kPiece = 65536;

std::string hexOf(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// One "bytes=FIRST-[LAST]" range; anything else (several ranges, suffix ranges) is answered
// with the whole file, which a client must accept.
std::optional<std::pair<size_t, size_t>> byteRange(const std::string& header, size_t size) {
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = header.substr(6);
  const auto dash = spec.find('-');
  // A dash at index 0 is a suffix range such as "-500", and a comma means several ranges.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return std::nullopt;
  const std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  // At most 18 digits are let through, which fit in 64 bits, so stoull below cannot throw.
  const auto digits = [](const std::string& t) {
    return !t.empty() && t.size() < 19 && std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if (!digits(first) || (!last.empty() && !digits(last))) return std::nullopt;
  const size_t a = std::stoull(first);
  if (a >= size) return std::pair{a, a};  // unsatisfiable; the caller answers 416
  // The end is not cut to the file here: for 1000 bytes "bytes=100-" gives {100, 999} but
  // "bytes=100-5000" gives {100, 5000}, which serveInstaller trims.
  const size_t b = last.empty() ? size - 1 : std::stoull(last);
  if (b < a) return std::nullopt;
  return std::pair{a, b};
}

// Waits ms in short naps, so neither a stop of the server nor a client that left is held up.
void nap(int ms, const std::atomic<bool>& stopping, const std::function<bool()>& stillThere) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until && !stopping && stillThere()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Reads an optional override: a value sets it, null clears it.
template <class T>
quarlo::Error readOverride(const Json& body, const char* key, std::optional<T>& out) {
  const auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_null()) {
    out.reset();
    return {};
  }
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return quarlo::Error(std::string(key) + " has the wrong type");
  }
  return {};
}

}  // namespace

Release::Release(const Settings& settings, Backend::Log log)
    : log_(std::move(log)),
      path_(settings.installerPath),
      version_(settings.releaseVersion),
      build_(settings.releaseBuild),
      pct_(settings.releasePct) {
  rebuild();
}

// Needs mu_ held, except in the constructor, where no other thread has the object yet. It puts a
// new shared string in place and leaves the old one alone, so a download in progress finishes with
// the bytes it started on.
void Release::rebuild() {
  std::string bytes;
  if (!path_.empty()) {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    bytes = data.str();
    if (bytes.empty()) log_("cannot read installer " + path_ + ", serving a made-up one");
  }
  if (bytes.empty()) {
    // A made-up installer of several ranged pieces, so resumed downloads are exercised.
    bytes.reserve(madeUpSize_ + 32);
    // Each block is the SHA-256 of the one before, so the same version and size give the same
    // bytes again, and a download can be resumed after a restart. The last block may run up to 31
    // bytes over, which the resize cuts off.
    std::string seed = "quarlo-setup-" + version_;
    while (bytes.size() < madeUpSize_) {
      seed = sha256(seed);
      bytes += seed;
    }
    bytes.resize(madeUpSize_);
  }
  // Has to come before the next statement, which moves bytes away.
  const std::string digest = hexOf(sha256(bytes));
  installer_ = Installer{"quarlo-setup-" + version_ + ".exe", std::make_shared<const std::string>(std::move(bytes)), digest};
}

Reply Release::latest(const std::string& base) {
  std::lock_guard lock(mu_);
  Json windows{{"version", version_},
               {"build", build_},
               {"size", announced_.size.value_or(static_cast<int64_t>(installer_.bytes->size()))},
               {"sha256", announced_.sha256.value_or(installer_.sha256Hex)},
               {"url", announced_.url.value_or(base + "/app/" + installer_.name)},
               {"pct", pct_}};
  Json doc{{"windows", windows}};
  if (announced_.pad > 0) doc["pad"] = std::string(announced_.pad, 'x');
  return {200, doc};
}

Reply Release::control(const Json& body) {
  std::lock_guard lock(mu_);
  // The installer file is the command line's choice only: a caller of this interface must not
  // be able to make the server hand out any file it can read.
  if (body.contains("installer")) return fail(400, "the installer is chosen with --installer");
  if (body.contains("version")) version_ = field(body, "version");
  if (body.contains("build") && body["build"].is_number_integer()) build_ = body["build"].get<int>();
  if (body.contains("pct") && body["pct"].is_number_integer()) pct_ = body["pct"].get<int>();
  if (body.contains("installer_size")) {
    const Json& n = body["installer_size"];
    // The type is tested first, so a negative number is refused before it could be read as a huge
    // size_t.
    if (!n.is_number_unsigned() || n.get<size_t>() < 1 || n.get<size_t>() > kMaxMadeUp) {
      return fail(400, "installer_size must be 1.." + std::to_string(kMaxMadeUp));
    }
    madeUpSize_ = n.get<size_t>();
  }
  for (const quarlo::Error& e : {readOverride(body, "size", announced_.size), readOverride(body, "sha256", announced_.sha256),
                                 readOverride(body, "url", announced_.url)}) {
    if (e) return fail(400, e.text);
  }
  if (body.contains("pad")) {
    if (!body["pad"].is_number_unsigned() || body["pad"].get<size_t>() > kMaxMadeUp) return fail(400, "pad is a byte count");
    announced_.pad = body["pad"].get<size_t>();
  }
  if (body.contains("version") || body.contains("installer_size")) rebuild();
  return {200, Json{{"ok", true},
                    {"name", installer_.name},
                    {"size", installer_.bytes->size()},
                    {"sha256", installer_.sha256Hex}}};
}

Reply Release::controlInstaller(const Json& body) {
  std::lock_guard lock(mu_);
  if (body.value("clear", false)) {
    serving_ = Serving{};
    return {200, Json{{"ok", true}}};
  }
  // Changes go into a copy, so a refused request leaves the faults in force untouched. Keys left
  // out keep their present value, except times, which falls back to -1, meaning every answer.
  Serving s = serving_;
  try {
    s.extraBytes = body.value("extra_bytes", s.extraBytes);
    s.cutAt = body.value("cut_at", s.cutAt);
    s.range = body.value("range", s.range);
    s.holdMs = body.value("hold_ms", s.holdMs);
    s.stallAt = body.value("stall_at", s.stallAt);
    s.stallMs = body.value("stall_ms", s.stallMs);
    s.times = body.value("times", -1);
  } catch (const std::exception& e) {
    return fail(400, e.what());
  }
  if (s.range != "honour" && s.range != "ignore" && s.range != "whole_past_start") {
    return fail(400, "range must be honour, ignore or whole_past_start");
  }
  if (s.times == 0 || s.times < -1) return fail(400, "times must be positive, or -1 for every answer");
  if (s.holdMs < 0 || s.stallMs < 0) return fail(400, "hold_ms and stall_ms are not negative");
  serving_ = s;
  return {200, Json{{"ok", true}}};
}

void Release::serveInstaller(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping) {
  Installer installer;
  Serving faults;
  {
    // The lock covers only these copies, because a transfer can take long; the shared pointer in
    // installer keeps the bytes alive through a rebuild.
    std::lock_guard lock(mu_);
    installer = installer_;
    faults = serving_;
  }
  if (req.matches[1] != installer.name) {
    res.status = 404;
    return;
  }
  const size_t size = installer.bytes->size();
  const auto range = byteRange(req.get_header_value("Range"), size);
  // The library would slice the answer a second time by the parsed ranges; the request object
  // is the server's own, non-const one, handed to handlers as const.
  const_cast<httplib::Request&>(req).ranges.clear();
  // Under whole_past_start a request for "bytes=0-99" still gets its 206, while "bytes=100-" gets
  // a 200 with the whole file.
  const bool whole = !range || faults.range == "ignore" || (faults.range == "whole_past_start" && range->first > 0);
  if (!whole && range->first >= size) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  const size_t first = whole ? 0 : range->first;
  // For 1000 bytes, 100-5000 gives min(5001, 1000) = 1000, so 900 bytes go out as "bytes
  // 100-999/1000".
  const size_t end = whole ? size : std::min(range->second + 1, size);  // one past the last byte
  const size_t extra = whole ? faults.extraBytes : 0;
  const auto within = [&](int64_t at) { return at >= static_cast<int64_t>(first) && at < static_cast<int64_t>(end); };
  // Decides whether this answer uses up one of the times. With only a cut at 500 set, a download
  // resumed at 600 does not reach the mark, so it is served plainly and does not count.
  const bool touched = faults.holdMs > 0 || extra > 0 || (range && whole && faults.range != "honour") ||
                       (faults.cutAt >= 0 && within(faults.cutAt)) || (faults.stallAt >= 0 && within(faults.stallAt));
  if (!touched) faults = Serving{};
  if (touched && faults.times > 0) {
    std::lock_guard lock(mu_);
    // Counts down the shared setting, not the local copy, since another request may have used up
    // the rest in the meantime. The copy keeps its faults, so the last counted answer is still
    // touched after the reset.
    if (serving_.times > 0 && --serving_.times == 0) serving_ = Serving{};
  }
  // No lock is held while waiting, and nothing has been sent yet. There is no client check here,
  // so the wait ends by time or by a stop.
  if (faults.holdMs > 0) nap(faults.holdMs, stopping, [] { return true; });

  res.status = whole ? 200 : 206;
  // Answered here rather than by the library, whose Content-Range names the asked-for end even
  // past the end of the file.
  if (!whole) {
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(size));
  }
  // The provider runs after this function has returned, so it owns its share of the bytes and its
  // own copy of the faults. It holds stopping by reference, which must outlive the transfer. The
  // library calls it with a growing offset until the announced length, extra bytes included, is
  // written.
  res.set_content_provider(
      end - first + extra, "application/octet-stream",
      [bytes = installer.bytes, first, end, faults, &stopping, stalled = false](size_t offset, size_t length,
                                                                                 httplib::DataSink& sink) mutable {
        const size_t at = first + offset;  // where in the file this piece starts
        size_t n = std::min(length, kPiece);
        if (at >= end) {
          static const std::string junk(kPiece, 'x');
          return sink.write(junk.data(), std::min(n, junk.size()));
        }
        n = std::min(n, end - at);
        const auto stopsAt = [&](int64_t mark) {
          return mark >= static_cast<int64_t>(at) && mark < static_cast<int64_t>(at + n);
        };
        if (faults.cutAt >= 0 && stopsAt(faults.cutAt)) {
          if (static_cast<int64_t>(at) == faults.cutAt) return false;  // the library drops the connection
          // Shortens the piece so that the next call starts right at the mark. With a cut at
          // 100000 in a whole-file answer of full pieces, 65536 and then 34464 bytes are sent, and
          // the third call returns false.
          n = static_cast<size_t>(faults.cutAt) - at;
        }
        // Works on the piece as the cut left it, so a pause that lies before a cut still happens.
        // After the pause the same call goes on to send the piece that starts at the mark.
        if (faults.stallAt >= 0 && !stalled && stopsAt(faults.stallAt)) {
          if (static_cast<int64_t>(at) == faults.stallAt) {
            stalled = true;
            nap(faults.stallMs, stopping, [&] { return sink.is_writable(); });
            if (stopping) return false;
          } else {
            n = static_cast<size_t>(faults.stallAt) - at;
          }
        }
        return sink.write(bytes->data() + at, n);
      });
}

void Release::routes(httplib::Server& s, Base base, const std::atomic<bool>& stopping) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  const auto send = [](Res res, const Reply& r) {
    res.status = r.status;
    res.set_content(r.body.dump(), "application/json; charset=utf-8");
  };
  const auto withBody = [send](std::function<Reply(const Json&)> call) {
    return [send, call](Req req, Res res) {
      // An empty body counts as an empty object. With exceptions off, bad JSON comes back as a
      // discarded value, which is not an object and so gets the 400.
      const Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
      send(res, body.is_object() ? call(body) : fail(400, "Неверный запрос"));
    };
  };
  s.Get("/app/latest.json", [this, base, send](Req req, Res res) { send(res, latest(base(req))); });
  // The captured name has no slash, and serveInstaller compares it with the current installer, so
  // a link from before a version change gets a 404.
  s.Get(R"(/app/([^/]+\.exe))", [this, &stopping](Req req, Res res) { serveInstaller(req, res, stopping); });
  s.Post("/dev/release", withBody([this](const Json& b) { return control(b); }));
  s.Post("/dev/installer", withBody([this](const Json& b) { return controlInstaller(b); }));
}

}  // namespace devbackend
