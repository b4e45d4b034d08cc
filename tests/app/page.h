// The setup page called as its own page calls it: the guard header,
// same-origin JSON.
#pragma once

#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace apptest {

class Page {
 public:
  explicit Page(int port) : host_("127.0.0.1:" + std::to_string(port)), cli_("127.0.0.1", port) {
    cli_.set_read_timeout(60, 0);  // a test print may take its full budget
  }
  nlohmann::json Get(const std::string& path, int* status = nullptr) {
    auto res = cli_.Get(path, {{"X-Quorvel-Rudovovov", "1"}});
    if (status) *status = res ? res->status : 0;
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }
  nlohmann::json Post(const std::string& path, const nlohmann::json& body, int* status = nullptr) {
    auto res = cli_.Post(path, {{"X-Quorvel-Rudovovov", "1"}, {"Origin", "http://" + host_}}, body.dump(),
                         "application/json");
    if (status) *status = res ? res->status : 0;
    return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
  }

 private:
  std::string host_;
  httplib::Client cli_;
};

}  // namespace apptest
