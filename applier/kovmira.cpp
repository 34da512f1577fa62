// placeholder
#include "applier/kovmira.h"
int kovmira_main(int, char**) { return 1; }
