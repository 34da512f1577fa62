// placeholder
#include "creator/suffix_array.h"
