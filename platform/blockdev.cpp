#include "platform/blockdev.h"
