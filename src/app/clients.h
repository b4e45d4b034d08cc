// The station client the application run and the purge share: one HTTP
// client (proxy from the environment, 10 s connect and TLS handshake, 20 s
// to the answer's headers, 90 s idle connections, at most 2 kept, HTTP/2
// tried, 30 s per request, no redirects) and the station client over it.
#pragma once

#include <memory>
#include <string>

#include "src/http/client.h"
#include "src/station/client/client.h"

namespace app {

struct StationClient {
  std::unique_ptr<http::Client> HTTP;
  std::unique_ptr<station::Client> Client;  // uses HTTP
};

// AppVersion and the user agent "QuorvelRudovovov/" + AppVersion come from
// version.
StationClient newStationClient(const std::string& version);

}  // namespace app
