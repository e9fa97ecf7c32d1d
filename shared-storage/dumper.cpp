#include "dumper.h"
