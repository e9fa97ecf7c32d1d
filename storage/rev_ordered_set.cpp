#include "rev_ordered_set.h"
