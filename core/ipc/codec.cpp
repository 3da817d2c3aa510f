// The wire form of requests and answers: one compact JSON object, members in a fixed order,
// empty texts left out. A member of the wrong type makes the whole message undecodable.
#include <nlohmann/json.hpp>

#include "ipc/ipc.h"

namespace ipc {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quarlo::Error;

void putIfSet(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

std::string dumpLine(const ordered_json& j) {
  // Texts from the tunnel module may carry bytes that are not UTF-8; they must not stop the answer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads one optional text member; an absent or null member leaves out untouched.
Error takeText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error(std::string("канал службы: поле ") + key + " не строка");
  out = it->get<std::string>();
  return {};
}

quarlo::Result<json> parseObject(const std::string& line) {
  json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error("канал службы: сообщение не JSON");
  if (!j.is_object()) return Error("канал службы: сообщение не объект JSON");
  return j;
}

}  // namespace

std::string encodeReq(const Req& req) {
  ordered_json j = ordered_json::object();
  j["cmd"] = req.cmd;
  putIfSet(j, "conf", req.conf);
  putIfSet(j, "ports", req.ports);
  putIfSet(j, "fb", req.fb);
  return dumpLine(j);
}

std::string encodeResp(const Resp& resp) {
  ordered_json j = ordered_json::object();
  putIfSet(j, "error", resp.error);
  putIfSet(j, "stats", resp.stats);
  putIfSet(j, "last", resp.last);
  putIfSet(j, "upd", resp.upd);
  return dumpLine(j);
}

quarlo::Result<Req> decodeReq(const std::string& line) {
  try {
    auto parsed = parseObject(line);
    if (!parsed.ok()) return parsed.error;
    Req req;
    for (auto [key, out] : {std::pair{"cmd", &req.cmd}, {"conf", &req.conf}, {"ports", &req.ports}, {"fb", &req.fb}}) {
      if (Error e = takeText(parsed.value, key, *out)) return e;
    }
    return req;
  } catch (const std::exception& ex) {
    return Error(std::string("канал службы: ") + ex.what());
  }
}

quarlo::Result<Resp> decodeResp(const std::string& line) {
  try {
    auto parsed = parseObject(line);
    if (!parsed.ok()) return parsed.error;
    Resp resp;
    for (auto [key, out] :
         {std::pair{"error", &resp.error}, {"stats", &resp.stats}, {"last", &resp.last}, {"upd", &resp.upd}}) {
      if (Error e = takeText(parsed.value, key, *out)) return e;
    }
    return resp;
  } catch (const std::exception& ex) {
    return Error(std::string("канал службы: ") + ex.what());
  }
}

}  // namespace ipc
