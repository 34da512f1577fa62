// Process entry of kovmira.
#include "applier/kovmira_command.h"

int main(int argc, char** argv) { return kovmira_main(argc, argv); }
