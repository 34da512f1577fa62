// placeholder
#include "creator/match_search.h"
