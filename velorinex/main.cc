/*
 * Passes the arguments through unchanged; velorinexMain's result becomes the exit code.
 */
#include "velorinex/UIProxy.h"

int main(int argc, char** argv) { return velorinex::velorinexMain(argc, argv); }
