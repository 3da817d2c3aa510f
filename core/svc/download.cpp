// The installer's download: straight to its file in chunks, counted and digested as they come,
// so neither a long installer nor a lying server makes the service hold more than one chunk.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sha256.h"
#include "svc/updater.h"

namespace svc {
namespace {

const quarlo::Error kNoDownload("обновление не скачалось, проверьте интернет");
const quarlo::Error kTooLong("файл обновления больше заявленного");
const quarlo::Error kCorrupt("файл повреждён при загрузке, попробуйте ещё раз");
const quarlo::Error kBroken("загрузка оборвалась, попробуйте ещё раз");

quarlo::Error fileError(const std::string& path, int err) {
  return quarlo::Error(path + ": " + std::strerror(err), err);
}

// Lets digests compare equal whatever their letter case; the unsigned char parameter keeps tolower
// defined for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A fraction with two decimals: 1 of 4 bytes gives "get 0.25".
std::string progress(int64_t count, int64_t size) {
  char text[48];
  std::snprintf(text, sizeof text, "get %.2f", static_cast<double>(count) / static_cast<double>(size));
  return text;
}

}  // namespace

// The callbacks share file, digest, count and ended by reference, and one that returns false
// records its reason first. Success needs a complete transfer, a file that closed without error,
// and a matching size and digest.
quarlo::Error Updater::download(const Release& r, const std::string& path) {
  std::FILE* file = nullptr;
  platform::Sha256 digest;
  int64_t count = 0;
  quarlo::Error ended;  // why a callback ended the transfer

  platform::HttpsGet get;
  get.url = r.url;
  get.limit = settings_.timing.downloadLimit;
  get.maxPiece = kDownloadChunk;
  get.cancelled = [this] { return stop_.raised(); };
  get.onStatus = [&](int status) {
    // Checked before the file is opened, so an error answer neither creates nor truncates it.
    if (status != 200) {
      ended = quarlo::Error("сервер обновлений ответил " + std::to_string(status));
      return false;
    }
    file = std::fopen(path.c_str(), "wb");
    if (!file) {
      ended = fileError(path, errno);
      return false;
    }
    // The installer runs as a program of its own on every platform.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return true;
  };
  get.onBody = [&](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      ended = fileError(path, errno);
      return false;
    }
    digest.update(chunk);
    count += static_cast<int64_t>(chunk.size());
    // The chunk is already written here, so a file that runs over exceeds r.size by at most that
    // chunk.
    if (count > r.size) {
      ended = kTooLong;
      return false;
    }
    setUpd(progress(count, r.size));
    return true;
  };

  const platform::HttpsOutcome outcome = system_.https->get(get);
  quarlo::Error closing;
  // Buffered bytes may be written only now, so a full disk can first show here. Closing comes
  // before every return below, so none of them leaks the handle.
  if (file && std::fclose(file) != 0) closing = fileError(path, errno);
  // A callback's own reason wins over the outcome, which has only a general text; a transfer
  // stopped without one gives kBroken.
  if (ended) return ended;
  switch (outcome.end) {
    case platform::HttpsEnd::noAnswer: return kNoDownload;
    case platform::HttpsEnd::broken:
    case platform::HttpsEnd::stopped: return kBroken;
    case platform::HttpsEnd::complete: break;
  }
  if (closing) return closing;
  // The size test also catches a transfer that completed but came up short, since onBody rejects
  // only excess.
  if (count != r.size || lower(digest.hexDigest()) != lower(r.sha256)) return kCorrupt;
  return {};
}

}  // namespace svc
