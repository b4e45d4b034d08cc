// Forgetting this PC: the saved station is unlinked at the ordering service
// (best effort), then the state file, its temporary copies and the log with
// its backups are deleted; other files in the folder stay, and the folder
// goes only when it is empty. Run with administrator rights (as uninstall
// runs it) it also deletes the service's sealing secret.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "src/config/file.h"
#include "src/core/clock.h"
#include "src/core/error.h"

namespace app {

// configPath empty means the default path. Deletion errors are joined, one
// per line.
core::Error Purge(const std::string& configPath, const std::string& version, const core::LogFunc& log);

// Tells the service the saved station is gone; failures are only logged.
void unlinkSaved(const std::shared_ptr<config::File>& file, const std::string& version,
                 const core::LogFunc& log);

}  // namespace app
