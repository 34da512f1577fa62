// placeholder
#include "creator/delta_scan.h"
