#include "engine/winio.h"
