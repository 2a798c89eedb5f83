// Runs libfido2 against a device reached through the socket transport and prints what it got,
// for tests that check the results independently. One JSON request as the only argument, one
// JSON line out: {"result": libfido2's text, "code": its number, ...what the call returned}.
//   {"op": "info", "socket"}
//   {"op": "make", "socket", "pin"?, "rp", "user_id" (hex), "cdh" (hex), "rk"?, "hmac"?,
//    "exclude"? [hex], "cancel"?}
//   {"op": "get", "socket", "pin"?, "rp", "cdh" (hex), "allow"? [hex], "salt"? (hex, 32 or 64
//    bytes), "up"?, "cancel"?}
//   {"op": "set_pin", "socket", "pin", "old"?}   {"op": "retries", "socket"}
//   {"op": "touch", "socket"}: waits for a touch as libfido2's touch probe
//   {"op": "read", "socket", "ms": [..]}: raw transport reads with those time-outs, in order,
//    each followed by a report written
// With "cancel", the call runs on another thread and the first line on stdin cancels it.
// With "as" (a path from libfido2's device list) and "silence_ms", the device is first set up
// as the authenticator sets up one at that path under a guard of that silence; the socket's
// functions then stand in for the ones libfido2 puts in place for a reader's path.

#include <fido.h>
#include <fido/es256.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/fido_socket_io.h"

using nlohmann::json;
namespace fsio = morva::fido_socket_io;

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; p != nullptr && i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

json outcome(int rc) { return {{"result", fido_strerr(rc)}, {"code", rc}}; }

// Runs call, on another thread when the request asks to be cancelled from stdin.
int run(fido_dev_t* dev, const json& req, const auto& call) {
  if (!req.value("cancel", false)) return call();
  int rc = FIDO_OK;
  std::thread worker([&] { rc = call(); });
  std::string line;
  std::getline(std::cin, line);
  fido_dev_cancel(dev);
  worker.join();
  return rc;
}

json info(fido_dev_t* dev) {
  fido_cbor_info_t* ci = fido_cbor_info_new();
  int rc = fido_dev_get_cbor_info(dev, ci);
  json out = outcome(rc);
  if (rc == FIDO_OK) {
    auto strings = [](char** p, size_t n) {
      json a = json::array();
      for (size_t i = 0; i < n; ++i) a.push_back(p[i]);
      return a;
    };
    out["versions"] = strings(fido_cbor_info_versions_ptr(ci), fido_cbor_info_versions_len(ci));
    out["extensions"] = strings(fido_cbor_info_extensions_ptr(ci), fido_cbor_info_extensions_len(ci));
    json options = json::object();
    for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
      options[fido_cbor_info_options_name_ptr(ci)[i]] = fido_cbor_info_options_value_ptr(ci)[i];
    out["options"] = options;
    json protocols = json::array();
    for (size_t i = 0; i < fido_cbor_info_protocols_len(ci); ++i) protocols.push_back(fido_cbor_info_protocols_ptr(ci)[i]);
    out["protocols"] = protocols;
    out["aaguid"] = hex(fido_cbor_info_aaguid_ptr(ci), fido_cbor_info_aaguid_len(ci));
    out["maxmsgsiz"] = fido_cbor_info_maxmsgsiz(ci);
  }
  out["has_pin"] = fido_dev_has_pin(dev);
  out["supports_pin"] = fido_dev_supports_pin(dev);
  out["is_fido2"] = fido_dev_is_fido2(dev);
  fido_cbor_info_free(&ci);
  return out;
}

const char* pin_of(const json& req) {
  auto it = req.find("pin");
  return it != req.end() && it->is_string() ? it->get_ref<const std::string&>().c_str() : nullptr;
}

json make(fido_dev_t* dev, const json& req) {
  fido_cred_t* cred = fido_cred_new();
  auto cdh = unhex(req.at("cdh"));
  auto user = unhex(req.value("user_id", std::string("75736572")));
  std::string rp = req.at("rp");
  fido_cred_set_type(cred, COSE_ES256);
  fido_cred_set_clientdata_hash(cred, cdh.data(), cdh.size());
  fido_cred_set_rp(cred, rp.c_str(), "Morva");
  fido_cred_set_user(cred, user.data(), user.size(), "user@example.test", "User", nullptr);
  if (req.value("rk", false)) fido_cred_set_rk(cred, FIDO_OPT_TRUE);
  if (req.value("hmac", false)) fido_cred_set_extensions(cred, FIDO_EXT_HMAC_SECRET);
  for (const auto& id : req.value("exclude", json::array())) {
    auto bytes = unhex(id);
    fido_cred_exclude(cred, bytes.data(), bytes.size());
  }
  int rc = run(dev, req, [&] { return fido_dev_make_cred(dev, cred, pin_of(req)); });
  json out = outcome(rc);
  if (rc == FIDO_OK) {
    out["fmt"] = fido_cred_fmt(cred);
    out["authdata"] = hex(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred));
    out["sig"] = hex(fido_cred_sig_ptr(cred), fido_cred_sig_len(cred));
    out["x5c"] = hex(fido_cred_x5c_ptr(cred), fido_cred_x5c_len(cred));
    out["attstmt"] = hex(fido_cred_attstmt_ptr(cred), fido_cred_attstmt_len(cred));
    out["id"] = hex(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    out["pubkey"] = hex(fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred));
    out["flags"] = fido_cred_flags(cred);
    out["verify_self"] = fido_strerr(fido_cred_verify_self(cred));
  }
  fido_cred_free(&cred);
  return out;
}

json get(fido_dev_t* dev, const json& req) {
  fido_assert_t* as = fido_assert_new();
  auto cdh = unhex(req.at("cdh"));
  std::string rp = req.at("rp");
  fido_assert_set_clientdata_hash(as, cdh.data(), cdh.size());
  fido_assert_set_rp(as, rp.c_str());
  for (const auto& id : req.value("allow", json::array())) {
    auto bytes = unhex(id);
    fido_assert_allow_cred(as, bytes.data(), bytes.size());
  }
  if (req.contains("salt")) {
    auto salt = unhex(req.at("salt"));
    fido_assert_set_extensions(as, FIDO_EXT_HMAC_SECRET);
    fido_assert_set_hmac_salt(as, salt.data(), salt.size());
  }
  if (req.contains("up")) fido_assert_set_up(as, req.at("up").get<bool>() ? FIDO_OPT_TRUE : FIDO_OPT_FALSE);
  int rc = run(dev, req, [&] { return fido_dev_get_assert(dev, as, pin_of(req)); });
  json out = outcome(rc);
  if (rc == FIDO_OK) {
    json list = json::array();
    for (size_t i = 0; i < fido_assert_count(as); ++i) {
      list.push_back({{"id", hex(fido_assert_id_ptr(as, i), fido_assert_id_len(as, i))},
                      {"authdata_cbor", hex(fido_assert_authdata_ptr(as, i), fido_assert_authdata_len(as, i))},
                      {"sig", hex(fido_assert_sig_ptr(as, i), fido_assert_sig_len(as, i))},
                      {"user_id", hex(fido_assert_user_id_ptr(as, i), fido_assert_user_id_len(as, i))},
                      {"hmac_secret", hex(fido_assert_hmac_secret_ptr(as, i), fido_assert_hmac_secret_len(as, i))},
                      {"flags", fido_assert_flags(as, i)},
                      {"sigcount", fido_assert_sigcount(as, i)}});
    }
    out["assertions"] = list;
  }
  fido_assert_free(&as);
  return out;
}

// The transport alone: each read with its time-out, then a report [i, 0...] written to say
// that read i is over.
json raw_reads(const json& req) {
  const auto& io = fsio::functions();
  std::string path = req.at("socket");
  void* handle = io.open(path.c_str());
  if (handle == nullptr) return {{"result", "open failed"}};
  json reads = json::array();
  int i = 0;
  for (int ms : req.at("ms")) {
    unsigned char buf[64] = {};
    int n = io.read(handle, buf, sizeof buf, ms);
    unsigned char mark[65] = {0, static_cast<unsigned char>(i++)};
    int written = io.write(handle, mark, sizeof mark);
    reads.push_back({{"n", n}, {"data", n > 0 ? hex(buf, static_cast<size_t>(n)) : ""}, {"written", written}});
  }
  io.close(handle);
  return {{"result", "OK"}, {"reads", reads}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "[fido-probe] usage: fido_socket_probe '<json request>'\n";
    return 2;
  }
  json req = json::parse(argv[1]);
  std::string op = req.at("op");
  fido_init(std::getenv("FIDO_DEBUG") != nullptr ? FIDO_DEBUG : 0);
  if (op == "read") {
    std::cout << raw_reads(req).dump() << std::endl;
    return 0;
  }
  fido_dev_t* dev = fido_dev_new();
  json out;
  int rc = FIDO_OK;
  if (req.contains("as")) {
    fsio::GuardScope scope(std::make_shared<fsio::Guard>(std::chrono::milliseconds(req.at("silence_ms").get<int>())));
    rc = fsio::install(dev, fsio::listed_transport(req.at("as").get<std::string>()));
  }
  if (rc == FIDO_OK) rc = fsio::install(dev);
  if (rc == FIDO_OK) rc = fido_dev_open(dev, req.at("socket").get<std::string>().c_str());
  if (rc != FIDO_OK) {
    out = outcome(rc);
    out["stage"] = "open";
  } else if (op == "info") {
    out = info(dev);
  } else if (op == "make") {
    out = make(dev, req);
  } else if (op == "get") {
    out = get(dev, req);
  } else if (op == "set_pin") {
    std::string old = req.value("old", std::string());
    out = outcome(fido_dev_set_pin(dev, req.at("pin").get<std::string>().c_str(), old.empty() ? nullptr : old.c_str()));
  } else if (op == "touch") {
    // The host's "which key did the user touch" probe, polled as a picker would.
    rc = fido_dev_get_touch_begin(dev);
    int touched = 0;
    while (rc == FIDO_OK && !touched) rc = fido_dev_get_touch_status(dev, &touched, 50);
    out = outcome(rc);
    out["touched"] = touched != 0;
  } else if (op == "retries") {
    int retries = -1;
    out = outcome(fido_dev_get_retry_count(dev, &retries));
    out["retries"] = retries;
  } else {
    out = {{"result", "unknown op"}};
  }
  fido_dev_close(dev);
  fido_dev_free(&dev);
  std::cout << out.dump() << std::endl;
  return 0;
}
