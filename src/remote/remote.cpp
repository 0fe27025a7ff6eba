#include "remote/remote.h"

namespace corvella {

void keep_remote_server(std::shared_ptr<RemoteState>) {}

}  // namespace corvella
