// Process entry of kovmira.
#include "applier/kovmira.h"

int main(int argc, char** argv) { return kovmira_main(argc, argv); }
