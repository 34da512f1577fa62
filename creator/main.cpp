// Process entry of kovrel.
#include "creator/kovrel_main.h"

int main(int argc, char** argv) { return kovrel_main(argc, argv); }
