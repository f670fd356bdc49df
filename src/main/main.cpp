#include "main/entry.h"

int main(int argc, char** argv) { return vzo::run_main(argc, argv); }
