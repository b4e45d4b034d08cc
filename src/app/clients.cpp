#include "src/app/clients.h"

#include "src/app/cli.h"

namespace app {

StationClient newStationClient(const std::string& version) {
  StationClient c;
  http::Options o;  // the defaults are the station client's transport settings
  o.Timeout = std::chrono::seconds(30);
  c.HTTP = std::make_unique<http::Client>(o);
  c.Client = std::make_unique<station::Client>();
  c.Client->HTTP = c.HTTP.get();
  c.Client->AppVersion = AppVersion(version);
  c.Client->UserAgent = "QuorvelRudovovov/" + c.Client->AppVersion;
  return c;
}

}  // namespace app
