#include "platform/elevation.h"

#include <unistd.h>

namespace platform {

bool is_elevated() { return ::geteuid() == 0; }

}  // namespace platform
