#include "brp_map.h"
