#include "measure/totals.h"

RunTotals totals;
